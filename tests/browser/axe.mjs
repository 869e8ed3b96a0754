// axe-core run in a page of the browser tests.
import { createRequire } from "node:module";

import { importDependency } from "./harness.mjs";

await importDependency("axe-core");
const kAxeScript = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// The page's accessibility faults as axe-core reports them, one line each.
export async function axeViolations(page) {
  // Without motion no colour is caught halfway through a transition.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.addScriptTag({ path: kAxeScript });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`);
}
