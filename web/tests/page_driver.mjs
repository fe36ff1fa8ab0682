// Drives the page in Debian's chromium through playwright-core, as a user would: for the
// page's tests and its benchmark.
import { accessSync, constants, readFileSync } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

// The chromium on PATH (REGEN_CHROMIUM names another).
export function findChromium() {
  if (process.env.REGEN_CHROMIUM) {
    return process.env.REGEN_CHROMIUM;
  }
  for (const folder of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const path = join(folder, name);
      try {
        accessSync(path, constants.X_OK);
        return path;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("no chromium on PATH (tools/install-deps installs Debian's)");
}

// Headless, with nothing of its own going to the network (which this machine does not have).
export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// A new page on the served page, ready for files. Every request it makes is kept in
// `requests` (URLs).
export async function openPage(browser, origin, { language = "en-US" } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale: language });
  const page = await context.newPage();
  const requests = [];
  context.on("request", (request) => requests.push(request.url()));
  await page.goto(origin + "/");
  await page.waitForSelector("body[data-ready=yes]");
  return { context, page, requests };
}

// Gives the page files as the file picker would; waits until it has made out the package
// (or said why not).
export async function giveFiles(page, paths) {
  await page.setInputFiles("#pick", paths);
  await page.waitForFunction(() =>
    !document.getElementById("package").hidden || !document.getElementById("failure").hidden ||
    /None of these files/.test(document.getElementById("status").textContent));
}

// Presses Regenerate and answers every question from `answers` ("yes", "no" or "enter"; when
// they run out, yes and Enter). Returns the answers' kinds as the page asked them.
export async function regenerate(page, answers = []) {
  const asked = [];
  await page.click("#run");
  for (;;) {
    await page.waitForFunction(() => document.body.dataset.busy === "no" && (
      !document.getElementById("question").hidden || !document.getElementById("result").hidden ||
      !document.getElementById("failure").hidden));
    if (await page.isHidden("#question")) {
      return asked;
    }
    const yesNo = await page.isVisible("#yes");
    asked.push(yesNo ? "question" : "prompt");
    const answer = answers.length > 0 ? answers.shift() : yesNo ? "yes" : "enter";
    await page.click("#" + answer);
  }
}

// The bytes the page offers behind a download button.
export async function download(page, button) {
  const [offered] = await Promise.all([page.waitForEvent("download"), page.click(button)]);
  return readFileSync(await offered.path());
}
