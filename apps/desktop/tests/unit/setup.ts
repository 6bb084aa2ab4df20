import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeHost } from "./fakeHost";

// jsdom lays nothing out and has no scrolling; the meeting card brings its status line into view (checked in the
// browser tests).
Element.prototype.scrollIntoView ??= function scrollIntoView() {};

afterEach(() => {
  cleanup();
  removeHost();
});
