// Serves the built page to Debian's Chromium on a made-up origin, with the host's content security policy and a
// stub of the host's bridge, the way the desktop window loads it.

import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { hostPolicy } from "./policy.mjs";

export const ORIGIN = "http://tarnel.localhost";
const appRoot = resolve(import.meta.dirname, "../..");
export const DIST = join(appRoot, "dist");
export const ARTIFACTS = join(appRoot, "test-artifacts");

const contentTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".map": "application/json",
};

/** The policy the desktop host sends with the start document (see policy.mjs): one source, app_config.cpp. */
export function contentSecurityPolicy(): string {
  return hostPolicy(DIST);
}

export async function launch(): Promise<{ browser: Browser; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("build the page first: npm run build");
  // playwright-core starts Chromium with a fresh, empty --user-data-dir of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 30_000,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

export interface StubConfig {
  host: boolean;
  answers: Record<string, unknown>;
}

// Runs in the page before its scripts. Answers commands from `answers` ({__error: text} rejects with the text),
// records calls in window.__stub.calls, and lets tests deliver events with window.__stub.emit.
function installStub(config: StubConfig) {
  const w = window as unknown as Record<string, any>;
  w.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    w.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (!config.host) return;
  const calls: { cmd: string; args: unknown }[] = [];
  const callbacks = new Map<number, (record: unknown) => void>();
  const subscriptions = new Map<number, { event: string; handler: number }>();
  let next = 1;
  Object.defineProperty(window, "__TARNEL_HOST__", { value: true, writable: false, configurable: false });
  const internals = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|listen") {
        const id = next++;
        subscriptions.set(id, { event: String(args.event), handler: Number(args.handler) });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        subscriptions.delete(Number(args.eventId));
        return Promise.resolve(null);
      }
      if (cmd in config.answers) {
        const answer = config.answers[cmd] as { __error?: string } | null;
        if (answer && typeof answer === "object" && "__error" in answer) return Promise.reject(answer.__error);
        return Promise.resolve(JSON.parse(JSON.stringify(answer)));
      }
      return Promise.reject(`unknown command ${cmd}`);
    },
    transformCallback(fn: (record: unknown) => void) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    runCallback(id: number, record: unknown) {
      callbacks.get(id)?.(record);
    },
  };
  w.__TARNEL_INTERNALS__ = internals;
  w.__stub = {
    calls,
    answers: config.answers,
    emit(event: string, payload: unknown) {
      for (const [eventId, sub] of subscriptions) {
        if (sub.event === event) internals.runCallback(sub.handler, { event, id: eventId, payload });
      }
    },
  };
}

export interface PageOptions {
  width: number;
  height?: number;
  reducedMotion?: "reduce" | "no-preference";
  forcedColors?: "active" | "none";
  stub: StubConfig;
  /** Runs in the page before its scripts, after the bridge stub. */
  initScript?: string;
}

export interface Loaded {
  context: BrowserContext;
  page: Page;
  consoleCsp: string[];
  /** Requests for anything outside the page's own origin; the page must make none. */
  foreign: string[];
}

/** Opens the page at the given width, served from dist with the policy header, and waits for the first render. */
export async function openPage(browser: Browser, options: PageOptions): Promise<Loaded> {
  const context = await browser.newContext({
    viewport: { width: options.width, height: options.height ?? 820 },
    reducedMotion: options.reducedMotion ?? "no-preference",
    forcedColors: options.forcedColors ?? "none",
    deviceScaleFactor: 1,
  });
  const policy = contentSecurityPolicy();
  const foreign: string[] = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      foreign.push(url.href);
      return route.abort();
    }
    let path = decodeURIComponent(url.pathname);
    if (path === "/" || !existsSync(join(DIST, path)) || path.includes("..")) path = "/index.html";
    const headers: Record<string, string> = {
      "Content-Type": contentTypes[extname(path)] ?? "application/octet-stream",
      "X-Content-Type-Options": "nosniff",
    };
    if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    return route.fulfill({ status: 200, headers, body: readFileSync(join(DIST, path)) });
  });
  await context.addInitScript(installStub, options.stub);
  if (options.initScript) await context.addInitScript(options.initScript);
  context.setDefaultTimeout(20_000);
  const page = await context.newPage();
  const consoleCsp: string[] = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) consoleCsp.push(message.text());
  });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForSelector(".screen-tools");
  await page.waitForFunction(() => {
    const img = document.querySelector<HTMLImageElement>(".brand-mark img");
    return img !== null && img.complete;
  });
  return { context, page, consoleCsp, foreign };
}

export async function violations(loaded: Loaded): Promise<string[]> {
  const fromEvents = await loaded.page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
  return [...fromEvents, ...loaded.consoleCsp];
}

export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([name, value]) => (window as any).__stub.emit(name, value), [event, payload] as const);
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path, fullPage: true, animations: "disabled" });
  return path;
}
