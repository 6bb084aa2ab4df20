// The content security policy the desktop host sends with the page's start document, computed from the same
// sources the host uses: the configured policy in apps/desktop/native/src/lib/app_config.cpp and the built page.
// The host's asset table hashes every script file of the page and every inline script of the document, and the
// host appends those hashes to script-src (adding "script-src 'self'" when the policy has none).
//
// Plain JavaScript so that the native end-to-end test can run it with node and compare the result with the
// policy the real window enforces:  node policy.mjs <page output folder>

import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
export const APP_CONFIG = resolve(here, "../../native/src/lib/app_config.cpp");

/** The configured policy: the raw string literal named content_security_policy in app_config.cpp. */
export function configuredPolicy(source = readFileSync(APP_CONFIG, "utf8")) {
  const match = /\bcontent_security_policy\s*=\s*R"csp\((.*?)\)csp"\s*;/s.exec(source);
  if (!match) throw new Error(`${APP_CONFIG} has no raw string literal content_security_policy = R"csp(...)csp"`);
  return match[1];
}

function sha256(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

function files(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => "/" + relative(dir, join(entry.parentPath ?? entry.path, entry.name)).split(sep).join("/"));
}

// Byte order, as the host's table is sorted (the page's file names are ASCII).
const byKey = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

/** Hashes of the inline scripts (script elements without a src attribute) of an HTML document, in order. */
export function inlineScriptHashes(html) {
  const low = html.toLowerCase();
  const out = [];
  let pos = 0;
  while ((pos = low.indexOf("<script", pos)) !== -1) {
    const tagEnd = low.indexOf(">", pos);
    if (tagEnd === -1) break;
    const tag = low.slice(pos, tagEnd);
    const close = low.indexOf("</script", tagEnd);
    if (close === -1) break;
    if (!/[ \t\n]src=/.test(tag)) out.push(sha256(Buffer.from(html.slice(tagEnd + 1, close), "utf8")));
    pos = close;
  }
  return out;
}

/** The policy with script hashes added, as the host serves it. */
export function policyWithHashes(policy, hashes) {
  const extra = hashes.map((h) => ` ${h}`).join("");
  const directives = policy.split(";");
  const index = directives.findIndex((d) => d.trimStart().startsWith("script-src "));
  if (index !== -1) {
    directives[index] = directives[index].trimEnd() + extra + directives[index].slice(directives[index].trimEnd().length);
    return directives.join(";");
  }
  return (policy ? `${policy}; ` : "") + `script-src 'self'${extra}`;
}

/** The policy of `document` (a key such as "/index.html") of the page built into `dist`. */
export function hostPolicy(dist, document = "/index.html") {
  const keys = files(dist).filter((key) => !key.endsWith(".map")).sort(byKey);
  const scripts = keys.filter((key) => key.endsWith(".js") || key.endsWith(".mjs"));
  const hashes = scripts.map((key) => sha256(readFileSync(join(dist, key))));
  hashes.push(...inlineScriptHashes(readFileSync(join(dist, document), "utf8")));
  return policyWithHashes(configuredPolicy(), hashes);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error("usage: node policy.mjs <page output folder>");
    process.exit(2);
  }
  process.stdout.write(hostPolicy(resolve(process.argv[2])) + "\n");
}
