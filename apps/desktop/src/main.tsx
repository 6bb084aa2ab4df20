import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./styles.css";
import App from "./App";

const root = createRoot(document.getElementById("root") as HTMLElement);
// Rendered while this module runs, not in a later task: a synchronous render also runs the mount effects at
// once, so the page's first commands leave before the first style, layout and paint instead of after them.
flushSync(() => {
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
