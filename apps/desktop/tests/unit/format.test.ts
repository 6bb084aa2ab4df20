import { describe, expect, it } from "vitest";
import { formatDuration } from "@tarnel/recording";
import { formatClipLength, formatRelative } from "../../src/format";

describe("formatDuration", () => {
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [59_999, "00:59"],
    [60_000, "01:00"],
    [61_500, "01:01"],
    [3_600_000, "60:00"],
    [6_000_000, "100:00"],
    [-5_000, "00:00"],
    [-1, "00:00"],
    [Number.NaN, "00:00"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatClipLength", () => {
  it.each([
    [0, "0.0s"],
    [950, "0.9s"],
    [1_250, "1.3s"],
    [59_950, "60.0s"],
    [59_999, "60.0s"],
    [60_000, "01:00"],
    [125_000, "02:05"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatClipLength(ms)).toBe(text);
  });
});

describe("formatRelative", () => {
  const now = Date.parse("2025-03-10T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const s = 1000;
  const m = 60 * s;
  const h = 60 * m;
  it.each([
    ["29 s", ago(29 * s), "just now"],
    ["30 s", ago(30 * s), "1m ago"],
    ["in the future", ago(-5 * h), "just now"],
    ["59 m 29 s", ago(59 * m + 29 * s), "59m ago"],
    ["59 m 30 s", ago(59 * m + 30 * s), "1h ago"],
    ["89 m", ago(89 * m), "1h ago"],
    ["90 m", ago(90 * m), "2h ago"],
    ["23 h 29 m", ago(23 * h + 29 * m), "23h ago"],
    ["23 h 30 m", ago(23 * h + 30 * m), "1d ago"],
    ["35 h", ago(35 * h), "1d ago"],
    ["36 h", ago(36 * h), "2d ago"],
    ["microsecond fraction", "2025-03-10T11:55:00.123456Z", "5m ago"],
  ])("%s ago reads as expected", (_name, iso, text) => {
    expect(formatRelative(iso, now)).toBe(text);
  });

  it("reads the wall clock by default", () => {
    expect(formatRelative(new Date(Date.now() - 3 * 60_000).toISOString())).toBe("3m ago");
  });

  it("gives an unreadable date no age rather than NaN", () => {
    expect(formatRelative("not a date", now)).toBe("");
  });
});
