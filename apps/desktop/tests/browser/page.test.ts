import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { emit, launch, openPage, screenshot, violations, type Loaded, type PageOptions } from "./harness";

const LONG_TITLE =
  "Quarterly onboarding walkthrough for the new intake team, with every screen of the client portal explained step by step";

function answers(): Record<string, unknown> {
  const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
  const project = (id: string, title: string, status: string, durationMs: number, minutes: number) => ({
    id,
    title,
    status,
    mediaPath: `/data/projects/${id}/source.mp4`,
    durationMs,
    createdAt: ago(minutes),
    updatedAt: ago(minutes),
    uploadSessionId: null,
    recordingId: null,
    completionKey: null,
    uploadedParts: [],
    failure: null,
  });
  return {
    capture_capabilities: {
      platform: "linux",
      permissionGuidance: [],
      sources: [
        { id: "monitor:0:0:0:1920:1080", name: "Screen 1 (1920×1080)", kind: "MONITOR" },
        { id: "window:42:10:10:1280:720", name: "Zoom Meeting", kind: "WINDOW" },
      ],
    },
    list_projects: [
      project("3b6f4e0e-1", LONG_TITLE, "READY", 754_000, 95),
      project("3b6f4e0e-2", "Client call", "RECOVERABLE", 41_250, 3),
      project("3b6f4e0e-3", "Demo", "UPLOADED", 950, 60 * 30),
    ],
    meeting_device: {
      serverUrl: "https://meetings.example",
      pairingKind: "client_intake",
      clientName: "Ada Lovelace",
      expiresAt: "2099-01-01T00:00:00Z",
    },
    meeting_recording: null,
    meeting_pending_link: null,
    meeting_audio_devices: {
      microphones: [{ id: "alsa_input.usb", name: "USB headset", loopback: false }],
      systemAudioAvailable: true,
      platform: "linux",
    },
    start_recording: null,
    stop_recording: null,
    pause_recording: null,
    resume_recording: null,
  };
}

let browser: Browser;
let close: () => Promise<void>;
let loaded: Loaded | undefined;

beforeAll(async () => {
  ({ browser, close } = await launch());
});

afterAll(async () => {
  await close?.();
});

afterEach(async () => {
  await loaded?.context.close();
  loaded = undefined;
});

async function open(options: Omit<PageOptions, "stub"> & { host?: boolean }): Promise<Page> {
  loaded = await openPage(browser, { ...options, stub: { host: options.host ?? true, answers: answers() } });
  await loaded.page.waitForSelector(".recording-row", { state: "attached" });
  return loaded.page;
}

const style = (page: Page, selector: string, property: string, pseudo?: string) =>
  page.$eval(
    selector,
    (el, [prop, pse]) => getComputedStyle(el, pse ?? null).getPropertyValue(prop as string),
    [property, pseudo] as const,
  );

const box = async (page: Page, selector: string) => {
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`${selector} is not visible`);
  return b;
};

async function openRecorder(page: Page) {
  await page.click(".screen-tools > summary");
  await page.waitForSelector(".screen-tools[open] .record-card");
}

const ACCENT = "rgb(157, 50, 146)";
const NAVY = "rgb(11, 25, 44)";

describe.each([1180, 700, 560])("at %d px wide", (width) => {
  it("loads under the host's policy without a violation, and is saved as a screenshot", async () => {
    const page = await open({ width });
    await emit(page, "update-available", "0.2.0");
    await openRecorder(page);
    expect(await page.$eval(".brand-mark img", (img) => (img as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);
    expect(await page.locator(".banner").first().textContent()).toBe("Tarnel 0.2.0 is available.Install and restart");
    const path = await screenshot(page, `page-${width}`);
    expect(path).toMatch(/page-\d+\.png$/);
    expect(await violations(loaded!)).toEqual([]);
    expect(loaded!.foreign).toEqual([]);
  });

  it("lays the step strip and capture modes out for the width", async () => {
    const page = await open({ width });
    const steps = await page.$$eval(".workflow li", (items) => items.map((li) => li.getBoundingClientRect().top));
    const stacked = width <= 700;
    if (stacked) {
      expect(steps[1]).toBeGreaterThan(steps[0]);
      expect(steps[2]).toBeGreaterThan(steps[1]);
      expect(await style(page, ".workflow li + li", "border-top-width")).toBe("1px");
      expect(await style(page, ".workflow li + li", "border-left-width")).toBe("0px");
    } else {
      expect(new Set(steps).size).toBe(1);
      expect(await style(page, ".workflow li + li", "border-left-width")).toBe("1px");
    }
    const modes = await page.$$eval(".capture-choice", (items) => items.map((el) => el.getBoundingClientRect().top));
    expect(modes[1] > modes[0]).toBe(stacked);
    expect(await style(page, ".main", "padding")).toBe(width <= 560 ? "16px 14px 28px" : "32px 28px 48px");
    expect(await style(page, ".card", "padding")).toBe(width <= 560 ? "16px" : "24px");
  });

  it("cuts a long recording title with an ellipsis on one line", async () => {
    const page = await open({ width });
    await openRecorder(page);
    const title = page.locator(".recording-title", { hasText: "Quarterly onboarding" });
    const metrics = await title.evaluate((el) => ({
      overflow: getComputedStyle(el).textOverflow,
      wrap: getComputedStyle(el).whiteSpace,
      clipped: el.scrollWidth > el.clientWidth,
      height: el.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(el).fontSize) * 1.5,
    }));
    expect(metrics).toMatchObject({ overflow: "ellipsis", wrap: "nowrap", clipped: true });
    expect(metrics.height).toBeLessThan(metrics.lineHeight * 1.5);
  });
});

describe("narrow window (560 px)", () => {
  it("gives the recorder's buttons equal shares of the footer and puts row actions on their own line", async () => {
    const page = await open({ width: 560 });
    await emit(page, "recording-started", null);
    await page.waitForSelector(".screen-tools[open] .timer");
    const footer = await box(page, ".record-actions");
    const buttons = await page.$$eval(".record-actions .btn", (els) => els.map((el) => el.getBoundingClientRect()));
    expect(buttons).toHaveLength(3);
    for (const b of buttons) expect(Math.abs(b.width - buttons[0].width)).toBeLessThan(1);
    expect(buttons[2].right).toBeCloseTo(footer.x + footer.width, 0);
    expect(buttons[0].left).toBeCloseTo(footer.x, 0);
    const row = page.locator(".recording-row").first();
    const info = await row.locator(".recording-info").boundingBox();
    const actions = await row.locator(".recording-actions").boundingBox();
    const rowBox = await row.boundingBox();
    expect(actions!.y).toBeGreaterThanOrEqual(info!.y + info!.height);
    expect(actions!.x + actions!.width).toBeCloseTo(rowBox!.x + rowBox!.width - 17, 0);
    await screenshot(page, "recording-560");
  });
});

describe("controls", () => {
  it("draws keyboard focus as a border: navy on a primary button, accent elsewhere, an outline on checkboxes", async () => {
    // Reduced motion: the border transition would otherwise still be under way when the colour is read.
    const page = await open({ width: 1180, reducedMotion: "reduce" });
    await page.click("input[aria-label='Meeting window to watch']");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Start taking notes");
    expect(await style(page, ":focus", "border-top-color")).toBe(NAVY);
    expect(await style(page, ":focus", "outline-style")).toBe("none");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Disconnect");
    expect(await style(page, ":focus", "border-top-color")).toBe(ACCENT);
    expect(await style(page, ":focus", "border-top-left-radius")).toBe("7px");
    await page.click("input[aria-label='Meeting window to watch']");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).type)).toBe("checkbox");
    expect(await style(page, ":focus", "outline")).toBe(`${ACCENT} solid 1px`);
    expect(await style(page, ":focus", "outline-offset")).toBe("0px");
    await screenshot(page, "focus-1180");
  });

  it("in forced colours draws a 1px system-highlight outline around the focused element", async () => {
    const page = await open({ width: 1180, forcedColors: "active", reducedMotion: "reduce" });
    const highlight = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.color = "Highlight";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    await page.click("input[aria-label='Meeting window to watch']");
    await page.keyboard.press("Tab");
    expect(await style(page, ":focus", "outline")).toBe(`${highlight} solid 1px`);
    expect(await style(page, ":focus", "outline-offset")).toBe("0px");
    await page.click("input[aria-label='Meeting window to watch']");
    await page.keyboard.press("Shift+Tab");
    expect(await style(page, ":focus", "outline")).toBe(`${highlight} solid 1px`);
    await screenshot(page, "forced-colours-1180");
    expect(await violations(loaded!)).toEqual([]);
  });

  it("draws a disabled switch at half opacity and its label does not toggle it", async () => {
    const page = await open({ width: 1180 });
    await openRecorder(page);
    const systemAudio = page.locator("label.switch", { hasText: "System audio" });
    expect(await systemAudio.evaluate((el) => getComputedStyle(el).opacity)).toBe("1");
    await emit(page, "recording-started", null);
    await page.waitForSelector(".timer");
    const look = await systemAudio.evaluate((el) => ({
      opacity: getComputedStyle(el).opacity,
      cursor: getComputedStyle(el).cursor,
    }));
    expect(look).toEqual({ opacity: "0.5", cursor: "not-allowed" });
    await systemAudio.click({ force: true });
    expect(await systemAudio.locator("input").isChecked()).toBe(true);
    expect(await systemAudio.locator("input").isDisabled()).toBe(true);
  });

  it("shows + on the closed disclosure and the minus sign when open, without the platform marker", async () => {
    const page = await open({ width: 1180 });
    expect(await style(page, ".screen-tools > summary", "content", "::after")).toBe('"+"');
    expect(await style(page, ".screen-tools > summary", "display")).toBe("flex");
    await openRecorder(page);
    expect(await style(page, ".screen-tools > summary", "content", "::after")).toBe('"\u2212"');
    await page.click(".screen-tools > summary");
    expect(await style(page, ".screen-tools > summary", "content", "::after")).toBe('"+"');
  });

  it.each([
    ["no-preference", "0.18s", "1.6s"],
    ["reduce", "1e-06s", "1e-06s"],
  ] as const)("with motion preference %s a banner rises in %s", async (reducedMotion, rise, pulse) => {
    const page = await open({ width: 1180, reducedMotion });
    await emit(page, "update-available", "0.2.0");
    await emit(page, "recording-started", null);
    await page.waitForSelector(".timer .rec-dot");
    expect(await style(page, ".banner", "animation-duration")).toBe(rise);
    expect(await style(page, ".rec-dot", "animation-duration")).toBe(pulse);
    expect(await style(page, ".btn", "transition-duration")).toBe(reducedMotion === "reduce" ? "1e-06s" : "0.14s, 0.14s, 0.08s, 0.14s");
  });
});

describe("frames and labels", () => {
  async function openWith(changes: Record<string, unknown>): Promise<Page> {
    loaded = await openPage(browser, { width: 1180, stub: { host: true, answers: { ...answers(), ...changes } } });
    await loaded.page.waitForSelector(".recording-row", { state: "attached" });
    return loaded.page;
  }

  it("keeps the recorder frame's rounded border whole at its bottom corners", async () => {
    const page = await open({ width: 1180 });
    await openRecorder(page);
    // The middle of the 1px border on each bottom corner's arc (radius 12px): the frame itself must be what is
    // there, not a card's square corner painted over it.
    const hits = await page.$eval(".screen-tools", (frame) => {
      frame.scrollIntoView({ block: "end" });
      const b = frame.getBoundingClientRect();
      const d = 12 - 11.5 * Math.SQRT1_2;
      return [
        [b.left + d, b.bottom - d],
        [b.right - d, b.bottom - d],
      ].map(([x, y]) => document.elementFromPoint(x, y) === frame);
    });
    expect(hits).toEqual([true, true]);
  });

  it("keeps the Connect button apart from the recording line while a meeting runs without a pairing", async () => {
    const page = await openWith({ meeting_device: null, meeting_recording: "m-1" });
    const line = page.locator(".meeting-card p", { hasText: "Recording for" });
    await line.waitFor();
    const connect = await box(page, ".meeting-card button:has-text('Connect')");
    const recording = await line.boundingBox();
    expect(recording!.y - (connect.y + connect.height)).toBeGreaterThanOrEqual(16);
  });

  it("draws the cards' shadow, except on the sections inside the recorder's frame", async () => {
    const page = await open({ width: 1180 });
    await openRecorder(page);
    expect(await style(page, ".meeting-card", "box-shadow")).toBe("rgba(11, 25, 44, 0.035) 0px 2px 8px 0px");
    expect(await page.$$eval(".screen-tools .card", (cards) => cards.map((c) => getComputedStyle(c).boxShadow))).toEqual([
      "none",
      "none",
    ]);
  });

  it("writes the computer-sound label like the card's other text and dims it while disabled", async () => {
    const label = (page: Page) => page.locator(".meeting-body label", { hasText: "Include other people's audio" });
    let page = await open({ width: 1180 });
    await label(page).waitFor();
    expect(await label(page).evaluate((el) => getComputedStyle(el).fontSize)).toBe("13px");
    expect(await label(page).evaluate((el) => getComputedStyle(el).opacity)).toBe("1");
    await loaded!.context.close();
    page = await openWith({
      meeting_audio_devices: {
        microphones: [{ id: "alsa_input.usb", name: "USB headset", loopback: false }],
        systemAudioAvailable: false,
        platform: "linux",
      },
    });
    await page.waitForSelector(".meeting-body input[type=checkbox]:disabled");
    const look = await label(page).evaluate((el) => ({
      fontSize: getComputedStyle(el).fontSize,
      opacity: getComputedStyle(el).opacity,
      cursor: getComputedStyle(el).cursor,
    }));
    expect(look).toEqual({ fontSize: "13px", opacity: "0.5", cursor: "not-allowed" });
  });
});

// Holds every answer of the back end until the test lets them go, as a busy back end may: the page is on screen
// and its handlers are attached, but nothing it asked for at start has come back.
const HOLD_ANSWERS = `(() => {
  const internals = window.__TARNEL_INTERNALS__;
  const invoke = internals.invoke.bind(internals);
  const held = [];
  let hold = true;
  internals.invoke = (cmd, args) => {
    const answer = invoke(cmd, args);
    if (!hold) return answer;
    return new Promise((resolve, reject) => held.push(() => answer.then(resolve, reject)));
  };
  window.__release = () => {
    hold = false;
    for (const go of held.splice(0)) go();
  };
})();`;

describe("early clicks", () => {
  it("keeps the screen recorder open when it is opened before the first answers arrive", async () => {
    loaded = await openPage(browser, {
      width: 1180,
      stub: { host: true, answers: answers() },
      initScript: HOLD_ANSWERS,
    });
    const { page } = loaded;
    await page.evaluate(() => {
      document.querySelector(".screen-tools")!.addEventListener("toggle", () => ((window as any).__toggled = true));
    });
    await page.click(".screen-tools > summary");
    await page.waitForFunction(() => (window as any).__toggled === true);
    await page.evaluate(() => (window as any).__release());
    await page.waitForSelector(".recording-row", { state: "attached" });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    expect(await page.$eval(".screen-tools", (el) => (el as HTMLDetailsElement).open)).toBe(true);
  });
});

describe("host and policy", () => {
  it("the policy is really enforced: an inline script is refused and reported", async () => {
    const page = await open({ width: 1180 });
    // DevTools evaluation itself is exempt from the policy, so probe with an inline script element.
    const ran = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return (window as any).__inlineRan === true;
    });
    expect(ran).toBe(false);
    await page.waitForFunction(() => (window as any).__cspViolations.length > 0);
    expect((await violations(loaded!)).join("\n")).toMatch(/script-src/);
  });

  it("without a host shows the missing-host banner and disables Start and Connect", async () => {
    loaded = await openPage(browser, { width: 1180, stub: { host: false, answers: {} } });
    const { page } = loaded;
    await page.waitForSelector(".banner");
    expect(await page.locator(".banner").textContent()).toBe(
      "Open this page inside the Tarnel desktop app to record — recording controls need the native app shell.",
    );
    expect(await page.getByRole("button", { name: "Connect" }).isDisabled()).toBe(true);
    await openRecorder(page);
    expect(await page.getByRole("button", { name: "Start recording" }).isDisabled()).toBe(true);
    expect(await violations(loaded)).toEqual([]);
    await screenshot(page, "no-host-1180");
  });

  it("starts and stops a screen recording through the bridge", async () => {
    const page = await open({ width: 1180 });
    await openRecorder(page);
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.waitForSelector(".timer");
    await page.getByRole("button", { name: "Stop" }).click();
    // Going idle closes the section again.
    await page.getByRole("button", { name: "Start recording", includeHidden: true }).waitFor({ state: "attached" });
    expect(await page.$eval(".screen-tools", (el) => (el as HTMLDetailsElement).open)).toBe(false);
    const calls = await page.evaluate(() =>
      (window as any).__stub.calls.map((c: { cmd: string; args: unknown }) => [c.cmd, JSON.stringify(c.args)]),
    );
    expect(calls.filter(([cmd]: string[]) => /^(start|stop)_recording$/.test(cmd))).toEqual([
      [
        "start_recording",
        JSON.stringify({
          options: {
            title: "New recording",
            videoSourceId: "monitor:0:0:0:1920:1080",
            systemAudio: true,
            width: 1920,
            height: 1080,
            frameRate: 30,
            quality: 23,
            cursor: true,
          },
        }),
      ],
      ["stop_recording", "{}"],
    ]);
    expect(await violations(loaded!)).toEqual([]);
  });
});

// In the window's own size, every result the meeting card reports must be on screen when it arrives: after a
// stop the short recording view gives way to the tall set-up view, and the status line under it is what the
// user is waiting to read.
describe("meeting results in the 1180×820 window", () => {
  const UPLOAD_FAILED = "Tarnel server: finalizing the meeting returned 503 service_unavailable";
  const NO_COMPUTER_SOUND = {
    microphones: [{ id: "alsa_input.usb", name: "USB headset", loopback: false }],
    systemAudioAvailable: false,
    platform: "linux",
  };

  async function openWith(changes: Record<string, unknown>): Promise<Page> {
    loaded = await openPage(browser, {
      width: 1180,
      height: 820,
      stub: { host: true, answers: { ...answers(), ...changes } },
    });
    await loaded.page.waitForSelector(".recording-row", { state: "attached" });
    return loaded.page;
  }

  const where = (page: Page) =>
    page.evaluate(() => {
      const status = document.querySelector(".meeting-status");
      const b = status?.getBoundingClientRect();
      return {
        text: status?.textContent ?? null,
        // Within a pixel: the layout is in fractions of one, the scroll position in whole ones.
        inView: b !== undefined && b.top >= -1 && b.bottom <= window.innerHeight + 1,
        top: b?.top,
        bottom: b?.bottom,
        scrollY: window.scrollY,
      };
    });

  /** Waits until the status line reads `text` and lies wholly inside the window; answers where it is. */
  async function resultInView(page: Page, text: string) {
    await expect.poll(() => where(page), { timeout: 5_000 }).toMatchObject({ text, inView: true });
    return where(page);
  }

  const stopped = { kind: "stopped", meeting_id: "m-1", reason: "user_stopped" };
  const finalized = { kind: "finalized", meeting_id: "m-1" };
  const failed = { kind: "failed", message: UPLOAD_FAILED, reauthorize: false };
  const STOPPED_TEXT = "You stopped the recording. Uploading to Tarnel…";
  const FINALIZED_TEXT = "Uploaded to Tarnel. The transcript is being made and then sent to Tovani.";
  const FAILED_TEXT = `Upload paused: ${UPLOAD_FAILED}. Tarnel will retry the next time it opens.`;

  it("after an audio meeting each result fits under the set-up view without moving the page", async () => {
    const page = await openWith({ meeting_recording: "m-1" });
    await page.getByRole("button", { name: "Stop and upload" }).waitFor();
    await emit(page, "meeting-event", stopped);
    expect(await resultInView(page, STOPPED_TEXT)).toMatchObject({ scrollY: 0 });
    await emit(page, "meeting-event", finalized);
    expect(await resultInView(page, FINALIZED_TEXT)).toMatchObject({ scrollY: 0 });
    await emit(page, "meeting-event", failed);
    await resultInView(page, FAILED_TEXT);
  });

  it("after a video meeting without computer sound, under the update banner, each result is brought into view", async () => {
    const page = await openWith({
      meeting_recording: null,
      meeting_audio_devices: NO_COMPUTER_SOUND,
      meeting_start: "m-1",
    });
    await emit(page, "update-available", "0.2.0");
    await page.getByText("Video and notes").click();
    await page.getByRole("button", { name: "Start taking notes" }).click();
    await page.getByRole("button", { name: "Stop and upload" }).waitFor();
    for (const [event, text] of [
      [stopped, STOPPED_TEXT],
      [failed, FAILED_TEXT],
      [finalized, FINALIZED_TEXT],
    ] as const) {
      await emit(page, "meeting-event", event);
      await resultInView(page, text);
    }
    // The set-up view came back in video mode with the note on computer sound: the tallest it gets.
    expect(await page.getByRole("combobox", { name: "Screen" }).isVisible()).toBe(true);
    await screenshot(page, "meeting-result-1180");
  });

  it("a refused start and a refused pairing show their text in view", async () => {
    const EARLY_STOP =
      "Recording stopped as it began because the audio device stopped. What was captured will still be sent.";
    let page = await openWith({ meeting_recording: null, meeting_start: { __error: EARLY_STOP } });
    await emit(page, "update-available", "0.2.0");
    await page.getByRole("button", { name: "Start taking notes" }).click();
    await resultInView(page, EARLY_STOP);
    await loaded!.context.close();

    page = await openWith({
      meeting_device: null,
      meeting_pair: { __error: "That code is wrong, already used or expired." },
    });
    await page.getByRole("button", { name: "Connect" }).click();
    expect(await resultInView(page, "That code is wrong, already used or expired.")).toMatchObject({ scrollY: 0 });
  });
});

describe("type", () => {
  const STACK = 'Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';
  const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

  it.each([
    ["Linux", LINUX_UA],
    ["Windows", WINDOWS_UA],
  ])("draws the page and every control in the one font stack on %s, marking nothing on the root", async (_, ua) => {
    loaded = await openPage(browser, {
      width: 1180,
      stub: { host: true, answers: answers() },
      initScript: `Object.defineProperty(navigator, "userAgent", { get: () => ${JSON.stringify(ua)} });`,
    });
    const page = loaded.page;
    await page.waitForSelector(".recording-row", { state: "attached" });
    await openRecorder(page);
    expect(await page.evaluate(() => Object.keys(document.documentElement.dataset))).toEqual([]);
    for (const selector of [":root", "body", ".btn", ".control", "kbd", ".card-title"]) {
      expect(await style(page, selector, "font-family"), selector).toBe(STACK);
    }
  });
});
