import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeHost } from "./fakeHost";

afterEach(() => {
  cleanup();
  removeHost();
});
