// Signs in to an application through the gateway in headless Chromium and
// goes through its session: a CSRF-protected form, a post without the token,
// the page's own AJAX post with the token in a header, signing out. Prints
// what the browser saw as one JSON line.
//   node drive_login.mjs BASE_URL USER PASSWORD
import { launchChromium } from "../browser/launch.mjs";

const [, , base, user, password] = process.argv;
const browser = await launchChromium();

async function submit(page, button) {
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: "load", timeout: 15000 }),
    page.click(button),
  ]);
  return response.status();
}

const seen = {};
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(base + "/account/", { waitUntil: "load", timeout: 15000 });
  seen.anonymousUrl = page.url();

  await page.fill("[name=username]", user);
  await page.fill("[name=password]", "wrong-" + password);
  await submit(page, "#signin");
  seen.wrongPassword = await page.locator("#error").count();

  await page.fill("[name=username]", user);
  await page.fill("[name=password]", password);
  seen.signInStatus = await submit(page, "#signin");
  seen.signedInUrl = page.url();
  seen.user = await page.textContent("#user");
  seen.sessionCookies = (await context.cookies()).map((c) => ({ name: c.name, httpOnly: c.httpOnly }));

  await page.fill("[name=note]", "Hello & welcome \u2713");
  seen.noteStatus = await submit(page, "#add");
  seen.notes = await page.locator("#notes li").allTextContents();

  // A post from the session without the form's token: the application refuses it.
  seen.withoutToken = await page.evaluate(async () => {
    const reply = await fetch("/account/", {
      method: "POST", credentials: "same-origin", body: new URLSearchParams({ note: "forged" }),
    });
    return reply.status;
  });
  seen.ajax = await page.evaluate(() => window.postNote("by script"));

  seen.signOutStatus = await submit(page, "#logout");
  await page.goto(base + "/account/", { waitUntil: "load", timeout: 15000 });
  seen.afterSignOutUrl = page.url();
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
