// Starts Debian's headless Chromium through playwright-core (no browser
// download): CHROMIUM names the binary, else the one on PATH.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

export function launchChromium() {
  const executablePath =
    process.env.CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}
