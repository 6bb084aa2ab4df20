// Shown when the program was built without the page (no npm, or the page build failed).
const root = document.getElementById("root");
if (root) {
  root.textContent = "Tarnel for Tovani: this build carries no page. Build the page with `npm run build` and rebuild.";
}
