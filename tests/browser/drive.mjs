// Loads the demonstration page through the gateway in headless Chromium,
// checks that its stylesheet and image arrived, submits its form, and
// prints what the browser saw as one JSON line.
import { launchChromium } from "./launch.mjs";

const [, , startUrl] = process.argv;
const browser = await launchChromium();
const result = {};
try {
  const page = await browser.newPage();
  const response = await page.goto(startUrl, { waitUntil: "load", timeout: 15000 });
  result.status = response.status();
  result.title = await page.title();
  result.imageWidth = await page.$eval("#logo", (img) => img.naturalWidth);
  result.styled = await page.$eval("main", (main) => getComputedStyle(main).maxWidth);
  await page.fill("#name", "Grace");
  await page.fill("#text", "Hello & welcome");
  const [posted] = await Promise.all([
    page.waitForNavigation({ waitUntil: "load", timeout: 15000 }),
    page.click("#send"),
  ]);
  result.postedStatus = posted.status();
  result.postedUrl = page.url();
  result.heading = await page.textContent("#received");
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
