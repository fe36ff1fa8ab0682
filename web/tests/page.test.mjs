// The page in a real browser (Debian's chromium, headless, driven by playwright-core) against
// a static server on 127.0.0.1: packages made by the native regen-pack go in as a user gives
// them, and what the page offers (its ZIP, its diskette image, its failure lines) is compared
// with what the native regen makes of the same packages. A screenshot of each state is kept.
//
//   REGEN_PAGE=build-wasm/web REGEN_NATIVE=build REGEN_ARTEFACTS=DIR node --test web/tests/
//
// REGEN_NATIVE is a native build tree (its src/cli/regen and src/pack/regen-pack are used).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
         statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { download, giveFiles, launchBrowser, openPage, regenerate } from "./page_driver.mjs";
import { serveFolder } from "./static_server.mjs";

const source = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const pageFolder = resolve(process.env.REGEN_PAGE || join(source, "build-wasm/web"));
const native = resolve(process.env.REGEN_NATIVE || join(source, "build"));
const regenBinary = join(native, "src/cli/regen");
const packBinary = join(native, "src/pack/regen-pack");
const artefacts = resolve(process.env.REGEN_ARTEFACTS || join(source, "build-wasm/page-test"));

let work;
let server;
let browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "regen-page-"));
  mkdirSync(artefacts, { recursive: true });
  server = await serveFolder(pageFolder);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});

// --- Packages, and the native results ---

function pack(...args) {
  execFileSync(packBinary, args, { stdio: ["ignore", "ignore", "inherit"] });
}

// The native regen; its local time is UTC, so that the times it gives files are the DOS
// times themselves.
function nativeRegen(args, { input = "", cwd = work } = {}) {
  return spawnSync(regenBinary, args, { input, cwd, encoding: "utf8",
                                        env: { ...process.env, TZ: "UTC" } });
}

function folder(name) {
  const path = join(work, name);
  mkdirSync(path, { recursive: true });
  return path;
}

// A tree of files with DOS dates (in local time, as regen-pack reads them).
function writeTree(root, files) {
  for (const { path, bytes, date, readOnly } of files) {
    const file = join(root, path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, bytes);
    utimesSync(file, date, date);
    if (readOnly) {
      chmodSync(file, 0o444);
    }
  }
}

function examplePackage() {
  const root = folder("example");
  execFileSync("bash", [join(source, "examples/prepare-tree.sh"), join(source, "examples/driver-disk"),
                        join(root, "tree")]);
  pack("--tree", join(root, "tree"), "--script", join(source, "examples/driver-disk.script"),
       "--volume-size", "10k", join(root, "package/DRIVER.EXE"));
  return join(root, "package");
}

// The entries of a ZIP as Python's zipfile reads them (a reader of its own, not ours): name,
// date and time, the system it was made by, the external attributes' low byte, the bytes.
function zipEntries(zipPath) {
  const script = `
import json, sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as archive:
    print(json.dumps([{"name": i.filename, "date": list(i.date_time), "system": i.create_system,
                       "attributes": i.external_attr & 0xFF, "size": i.file_size,
                       "sha256": hashlib.sha256(archive.read(i)).hexdigest()}
                      for i in archive.infolist()]))`;
  return JSON.parse(execFileSync("python3", ["-c", script, zipPath], { encoding: "utf8" }));
}

// The same of the files the native regen wrote under `root` (its --extract): their DOS date
// and time from their modification time, their attribute byte from user.DOSATTRIB.
function nativeEntries(root, below = "") {
  const entries = [];
  for (const name of readdirSync(join(root, below)).sort()) {
    const relative = below + name;
    const path = join(root, relative);
    const status = statSync(path);
    if (status.isDirectory()) {
      entries.push({ name: relative + "/" }, ...nativeEntries(root, relative + "/"));
      continue;
    }
    const kept = spawnSync("getfattr", ["--only-values", "-n", "user.DOSATTRIB", path],
                           { encoding: "utf8" });
    const when = status.mtime;
    const bytes = readFileSync(path);
    entries.push({
      name: relative,
      date: [when.getUTCFullYear(), when.getUTCMonth() + 1, when.getUTCDate(), when.getUTCHours(),
             when.getUTCMinutes(), when.getUTCSeconds()],
      system: 11,
      attributes: kept.status === 0 ? parseInt(kept.stdout, 16) : (status.mode & 0o200 ? 0x20 : 0x21),
      size: bytes.length,
      sha256: createHash("sha256").update(bytes).digest("hex"),
    });
  }
  return entries;
}

// Files' entries compared whole; a directory's by its name (its time and attributes are the
// run's, not the package's).
function comparable(entries) {
  return entries.map((entry) => (entry.name.endsWith("/") ? { name: entry.name } : entry))
    .sort((a, b) => a.name.localeCompare(b.name));
}

// The page's ZIP holds what the native regen extracts from the package.
function assertZipHoldsTheNativeFiles(zipPath, program) {
  const extracted = join(work, "native-" + Math.random().toString(16).slice(2));
  const run = nativeRegen(["--extract", extracted, program]);
  assert.equal(run.status, 0, run.stderr);
  const entries = zipEntries(zipPath);
  assert.deepEqual(comparable(entries), comparable(nativeEntries(extracted)));
  return entries;
}

async function screenshot(page, name) {
  await page.screenshot({ path: join(artefacts, name + ".png"), fullPage: true });
}

async function failureText(page) {
  await page.waitForSelector("#failure:not([hidden])");
  return page.textContent("#failure");
}

// Closes a page's context once every request it made is known to have been for the page's own
// files.
async function closeChecked(context, requests) {
  assert.ok(requests.length > 0);
  for (const url of requests) {
    assert.equal(new URL(url).origin, server.origin, `a request beyond the page: ${url}`);
  }
  await context.close();
}

// The English line a failing native run writes to standard error.
function errorLine(stderr) {
  return stderr.split("\n").find((line) => line.startsWith("regen: "));
}

// --- The cases ---

describe("the page", () => {
  test("regenerates the bundled example offline, and its ZIP holds what the native build writes",
       async () => {
    const packageDir = examplePackage();
    const { page, context, requests } = await openPage(browser, server.origin);
    await context.setOffline(true);  // everything it needs came with the page
    await screenshot(page, "01-example-loaded");
    await giveFiles(page, [join(packageDir, "DRIVER.EXE"), join(packageDir, "DRIVER1.DAT")]);
    assert.match(await page.textContent("#given-files"), /program file of a package of 2 volumes/);
    assert.match(await page.textContent("#package-files"), /DRIVER\.SYS/);
    await screenshot(page, "02-example-identified");
    await page.click("#run");
    await page.waitForSelector("#question:not([hidden])");
    await screenshot(page, "03-example-question");
    await page.click("#yes");
    await page.waitForSelector("#result:not([hidden])");
    await screenshot(page, "04-example-result");
    const zipPath = join(work, "example-page.zip");
    writeFileSync(zipPath, await download(page, "#download-zip"));

    const pageEntries = assertZipHoldsTheNativeFiles(zipPath, join(packageDir, "DRIVER.EXE"));
    const driver = pageEntries.find((entry) => entry.name === "DRIVER.SYS");
    assert.deepEqual(driver.date, [1996, 3, 9, 14, 7, 30]);
    assert.equal(driver.attributes, 0x21);

    await closeChecked(context, requests);
  });

  test("gives back a 4-volume diskette image byte for byte", async () => {
    const root = folder("diskette");
    const image = join(root, "original.img");
    execFileSync("mkfs.fat", ["-C", "-n", "DRIVERS", "-i", "600DD15C", image, "1440"],
                 { stdio: "ignore" });
    writeFileSync(join(root, "BIG.BIN"), Buffer.from(Array.from({ length: 700000 },
                                                                (_, k) => (k * 7919) % 251)));
    writeFileSync(join(root, "README.TXT"), "Driver diskette\r\n");
    execFileSync("mcopy", ["-i", image, "-m", join(root, "BIG.BIN"), join(root, "README.TXT"),
                           "::"]);
    pack("--image", image, "--prolog", "Driver diskette 2.1", "--volume-size", "200k",
         join(root, "package/DISK.EXE"));
    const volumes = ["DISK.EXE", "DISK1.DAT", "DISK2.DAT", "DISK3.DAT"];
    const { page, context, requests } = await openPage(browser, server.origin);
    await giveFiles(page, volumes.map((name) => join(root, "package", name)));
    assert.match(await page.textContent("#given-files"), /package of 4 volumes, a diskette image/);
    await screenshot(page, "05-diskette-identified");
    const asked = await regenerate(page);
    assert.ok(asked.includes("prompt") && asked.includes("question"), asked.join(", "));
    await screenshot(page, "06-diskette-result");
    const offered = await download(page, "#download-image");
    assert.ok(offered.equals(readFileSync(image)), "the page's image is not the original");

    const nativeImage = join(root, "native.img");
    const run = nativeRegen(["--yes", "--diskette", "A:=" + nativeImage, "DISK.EXE", "a:"],
                            { cwd: join(root, "package") });
    assert.equal(run.status, 0, run.stderr);
    assert.ok(offered.equals(readFileSync(nativeImage)), "the page's image is not the native one");
    await closeChecked(context, requests);
  });

  test("shows a Japanese file set readably and zips it as the native build does", async () => {
    const root = folder("japanese");
    writeTree(join(root, "tree"), [
      { path: "説明書.TXT", bytes: "読んでください\r\n", date: new Date(1995, 6, 14, 10, 30, 0) },
      { path: "ソフト/表.DAT", bytes: Buffer.alloc(3000, 0x5c), date: new Date(1994, 0, 2, 3, 4, 6) },
      { path: "ソフト/設定.INI", bytes: "[設定]\r\n", date: new Date(1999, 11, 31, 23, 59, 58),
        readOnly: true },
      // beyond what a 32-bit time_t holds, which the WebAssembly build's C library has
      { path: "未来.TXT", bytes: "2050\r\n", date: new Date(2050, 5, 1, 12, 0, 0) },
    ]);
    writeFileSync(join(root, "script"), "PROLOG 日本語のソフトウェア　第二版\nEPILOG 完了しました。\n");
    pack("--tree", join(root, "tree"), "--script", join(root, "script"), join(root, "package/SOFT.EXE"));
    const { page, context, requests } = await openPage(browser, server.origin, { language: "ja-JP" });
    await giveFiles(page, [join(root, "package/SOFT.EXE")]);
    assert.equal(await page.inputValue("#language"), "ja");
    assert.match(await page.textContent("#package-script"), /日本語のソフトウェア　第二版/);
    assert.match(await page.textContent("#package-files"), /ソフト\\表\.DAT/);
    await regenerate(page);
    assert.match(await page.textContent("#transcript"), /処理を続けますか/);
    assert.match(await page.textContent("#transcript"), /完了しました。/);
    await screenshot(page, "07-japanese-result");
    const zipPath = join(work, "japanese-page.zip");
    writeFileSync(zipPath, await download(page, "#download-zip"));
    const entries = assertZipHoldsTheNativeFiles(zipPath, join(root, "package/SOFT.EXE"));
    assert.deepEqual(entries.find((entry) => entry.name === "未来.TXT").date, [2050, 6, 1, 12, 0, 0]);
    await closeChecked(context, requests);
  });

  test("says of a damaged or missing companion what the command line says", async () => {
    const packageDir = join(folder("damaged"), "package");
    mkdirSync(packageDir, { recursive: true });
    const example = examplePackage();
    copyFileSync(join(example, "DRIVER.EXE"), join(packageDir, "DRIVER.EXE"));
    const companion = readFileSync(join(example, "DRIVER1.DAT"));
    companion.write("damage", 1000);
    writeFileSync(join(packageDir, "DRIVER1.DAT"), companion);
    const expected = errorLine(nativeRegen(["--yes", "DRIVER.EXE", "out"], { cwd: packageDir }).stderr);
    assert.match(expected, /DRIVER1\.DAT/);

    const { page, context, requests } = await openPage(browser, server.origin);
    await giveFiles(page, [join(packageDir, "DRIVER.EXE"), join(packageDir, "DRIVER1.DAT")]);
    if (await page.isVisible("#run")) {
      await regenerate(page);
    }
    assert.ok((await failureText(page)).includes(expected), await page.textContent("#failure"));
    await screenshot(page, "08-damaged-companion");

    await page.click("#clear");
    const alone = folder("missing-companion");
    copyFileSync(join(example, "DRIVER.EXE"), join(alone, "DRIVER.EXE"));
    const missingLine = errorLine(nativeRegen(["--yes", "DRIVER.EXE", "out"], { cwd: alone }).stderr);
    assert.match(missingLine, /DRIVER1\.DAT/);
    await giveFiles(page, [join(alone, "DRIVER.EXE")]);
    if (await page.isVisible("#run")) {
      await regenerate(page);
    }
    assert.ok((await failureText(page)).includes(missingLine), await page.textContent("#failure"));
    await screenshot(page, "09-missing-companion");
    await closeChecked(context, requests);
  });

  test("stops when the question is answered no, as the command line does", async () => {
    const packageDir = examplePackage();
    const expected = errorLine(nativeRegen(["DRIVER.EXE", "out"], { input: "n\n", cwd: packageDir }).stderr);
    assert.match(expected, /answered no/);
    const { page, context, requests } = await openPage(browser, server.origin);
    await giveFiles(page, [join(packageDir, "DRIVER.EXE"), join(packageDir, "DRIVER1.DAT")]);
    await regenerate(page, ["no"]);
    assert.equal((await failureText(page)).trim(), expected);
    assert.ok(await page.isHidden("#result"));
    await screenshot(page, "10-answered-no");
    await closeChecked(context, requests);
  });

  test("runs a package that it finds on the diskette images holding it", async () => {
    const packageDir = examplePackage();
    const root = folder("images");
    const images = ["DISK1.IMG", "DISK2.IMG"].map((name) => join(root, name));
    for (const [k, name] of ["DRIVER.EXE", "DRIVER1.DAT"].entries()) {
      execFileSync("mkfs.fat", ["-C", images[k], "1440"], { stdio: "ignore" });
      execFileSync("mcopy", ["-i", images[k], "-m", join(packageDir, name), "::"]);
    }
    const { page, context, requests } = await openPage(browser, server.origin);
    await giveFiles(page, images);
    assert.match(await page.textContent("#status"), /A:\\DRIVER\.EXE/);
    assert.match(await page.textContent("#given-files"), /a diskette image that holds DRIVER\.EXE/);
    await regenerate(page);
    await screenshot(page, "11-from-images");
    const zipPath = join(work, "images-page.zip");
    writeFileSync(zipPath, await download(page, "#download-zip"));
    assertZipHoldsTheNativeFiles(zipPath, join(packageDir, "DRIVER.EXE"));
    await closeChecked(context, requests);
  });
});
