import { configure, getConfig } from "@testing-library/dom";
import { cleanup } from "@testing-library/react";
import { afterEach, aroundEach } from "vitest";
import { removeHost } from "./fakeHost";
import { runInTestScope, stopIfAbandoned, tracked, waitsEnded } from "./testScope";

// jsdom lays nothing out and has no scrolling; the meeting card brings its status line into view (checked in the
// browser tests).
Element.prototype.scrollIntoView ??= function scrollIntoView() {};

// User actions of a test that has been given up stop at their next event instead of acting on the next test's
// page, and the clean-up waits for an action in progress to end (the wrapper switches React's act environment
// off and back on).
const { asyncWrapper, eventWrapper } = getConfig();
configure({
  asyncWrapper: (action) => tracked(() => asyncWrapper(action)),
  eventWrapper: (dispatch) => {
    stopIfAbandoned();
    return eventWrapper(dispatch);
  },
});

aroundEach(async (runTest, { signal }) => {
  await runInTestScope(signal, runTest);
});

afterEach(async () => {
  await waitsEnded();
  cleanup();
  removeHost();
});
