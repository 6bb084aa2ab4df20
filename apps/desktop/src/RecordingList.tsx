// The screen recorder's list of local recordings: one row a recording, built in batches, with ages that follow
// a clock of the list's own.

import { memo, useEffect, useMemo, useState, type ReactNode } from "react";
import type { Project, ProjectStatus } from "./api";
import { formatClipLength, formatRelative } from "./format";
import { FilmIcon, FolderIcon, TrashIcon } from "./icons";

export const statusBadge: Record<ProjectStatus, { label: string; className: string }> = {
  RECORDING: { label: "Recording", className: "badge-recording" },
  RECOVERABLE: { label: "Recoverable", className: "badge-recoverable" },
  READY: { label: "Ready", className: "badge-ready" },
  UPLOADING: { label: "Uploading", className: "badge-uploading" },
  UPLOADED: { label: "Uploaded", className: "badge-uploaded" },
  FAILED: { label: "Failed", className: "badge-failed" },
};

export interface RowActions {
  reveal: (projectId: string) => void;
  remove: (projectId: string) => void;
}

// A row's icon button: its label is its tooltip and its accessible name.
function IconButton({
  label,
  tone,
  onClick,
  children,
}: {
  label: string;
  tone: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" className={`btn btn-icon ${tone}`} title={label} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

// A row is built again only when its recording or its shown age changes: a tick of the list's clock leaves most
// ages as they were, and rebuilding thousands of unchanged rows on each tick would load the recording machine.
const RecordingRow = memo(function RecordingRow({
  project,
  actions,
  age,
}: {
  project: Project;
  actions: RowActions;
  age: string;
}) {
  const badge = statusBadge[project.status] ?? { label: project.status, className: "" };
  return (
    <div className="recording-row">
      <span className="recording-thumb">
        <FilmIcon className="icon" />
      </span>
      <div className="recording-info">
        <span className="recording-title">{project.title}</span>
        <span className="recording-meta">
          <span className={`badge ${badge.className}`}>
            <span className="status-dot" />
            {badge.label}
          </span>
          <span>{formatClipLength(project.durationMs)}</span>
          <span>{age}</span>
        </span>
      </div>
      <div className="recording-actions">
        <IconButton label="Show file" tone="btn-ghost" onClick={() => actions.reveal(project.id)}>
          <FolderIcon className="icon" />
        </IconButton>
        <IconButton label="Delete" tone="btn-danger" onClick={() => actions.remove(project.id)}>
          <TrashIcon className="icon" />
        </IconButton>
      </div>
    </div>
  );
});

type RowsProps = { projects: Project[]; actions: RowActions };

// A batch of rows renders again only when its own slice or the list's clock changes: adding the next batch
// leaves the rows already built alone.
const RowBatch = memo(function RowBatch({ projects, actions, now }: RowsProps & { now: number }) {
  return projects.map((project) => (
    <RecordingRow key={project.id} project={project} actions={actions} age={formatRelative(project.createdAt, now)} />
  ));
});

// Ages are shown in whole minutes: a tick every half minute keeps them at most that late, whatever else the page
// is doing.
const AGE_TICK_MS = 30_000;

/** How many rows the first paint builds; a longer list follows in tasks of its own, from the top. */
export const ROW_BATCH = 200;

// Thousands of recordings would hold the page's first paint (and the window) until every row is built: they
// come in batches instead, the first with the data, then twice as many batches in each further task.
function RecordingList({ projects, actions }: RowsProps) {
  const batches = useMemo(() => {
    const out: Project[][] = [];
    for (let i = 0; i < projects.length; i += ROW_BATCH) out.push(projects.slice(i, i + ROW_BATCH));
    return out;
  }, [projects]);
  const [shown, setShown] = useState(1);
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), AGE_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (shown >= batches.length) return;
    // Doubling: each step lays out the list again once it is open, so a few large steps beat many small ones.
    const next = setTimeout(() => setShown((count) => count * 2), 0);
    return () => clearTimeout(next);
  }, [shown, batches]);
  return (
    <div className="recordings">
      {batches.slice(0, shown).map((batch, index) => (
        <RowBatch key={index} projects={batch} actions={actions} now={now} />
      ))}
    </div>
  );
}

/** The "Local recordings" card: a count, the list, or the empty state. */
export function LocalRecordings({ projects, actions }: RowsProps) {
  return (
    <section className="card">
      <div className="card-header">
        <h2 className="card-title">
          <FolderIcon className="icon" />
          Local recordings
        </h2>
        {projects.length > 0 && (
          <span className="card-subtitle">
            {projects.length} recording{projects.length === 1 ? "" : "s"}
          </span>
        )}
      </div>
      {projects.length === 0 ? (
        <div className="empty">
          <FilmIcon className="icon" />
          <span className="empty-title">No recordings yet</span>
          <span className="empty-hint">
            Recordings are saved to this device first, even offline, and stay here until you delete them.
          </span>
        </div>
      ) : (
        <RecordingList projects={projects} actions={actions} />
      )}
    </section>
  );
}
