// regen's page: takes the files the user gives, finds the package among them (regen
// --identify, and for diskette images the program files they hold), shows what it holds
// (--list --json), runs it in the worker with the user's answers and offers what it made.
//
// A run reads the user's answers from its standard input. The worker runs it to the end, or to
// the first read that the answers given so far do not cover; the page then shows the question
// and runs it again from the start with the answer added (every run starts from the same files,
// with the clock standing still, so it does the same up to there). Questions come before the
// work, so repeating costs little.
import { zipSync } from "./fflate.js";

const $ = (id) => document.getElementById(id);

// --- The worker ---

const worker = new Worker("regen-worker.js");
const pending = new Map();
let nextCall = 1;
let workerReady;
const ready = new Promise((resolve) => (workerReady = resolve));

worker.onmessage = ({ data }) => {
  if (data.type === "ready") {
    workerReady();
    return;
  }
  const call = pending.get(data.id);
  pending.delete(data.id);
  if (data.error !== undefined) {
    call.reject(new Error(data.error));
  } else {
    call.resolve(data.result);
  }
};

function call(type, fields = {}, transfer = []) {
  const id = nextCall++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    worker.postMessage({ id, type, ...fields }, transfer);
  });
}

const runRegen = (args, input = "") => call("run", { args, input });

// --- What the user gave ---

const state = {
  files: [],       // {name, size}, in the order given
  plan: null,      // how to run the package: see findPackage
  answers: "",     // what the run reads from standard input, so far
  echoes: [],      // each answer where the transcript reads it, as a terminal shows it
  waitingAt: 0,    // where the transcript stands at the read the run stopped at
  startedAt: 0,    // when Regenerate was pressed (performance.now())
  answeredAt: 0,   // when the last answer was given, or Regenerate pressed
};

function dosNow() {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate(), now.getHours(),
          now.getMinutes(), now.getSeconds()];
}

async function takeFiles(fileList) {
  const files = [...fileList];
  if (files.length === 0) {
    return;
  }
  setStatus(`Reading ${files.length} file${files.length === 1 ? "" : "s"}...`);
  const read = await Promise.all(files.map(async (file) => ({
    name: file.name,
    bytes: await file.arrayBuffer(),
    modified: file.lastModified,
  })));
  await ready;
  if (state.files.length === 0) {
    await call("reset", { now: dosNow() });
  }
  for (const file of read) {
    state.files = state.files.filter((given) => given.name !== file.name);
    state.files.push({ name: file.name, size: file.bytes.byteLength });
  }
  await call("addFiles", { files: read }, read.map((file) => file.bytes));
  await findPackage();
}

// Finds the program file among the files, or on the diskette images among them, and lists
// the package. state.plan: {hostOptions, program, list} (the options before PROGRAM, PROGRAM
// as regen takes it, and the package's --list --json).
async function findPackage() {
  hide("package", "console", "result", "failure");
  state.plan = null;
  const names = state.files.map((file) => file.name);
  const [lines, kinds] = await Promise.all([
    runRegen(["--identify", ...names]),
    runRegen(["--identify", "--json", ...names]),
  ]);
  const identified = JSON.parse(kinds.output);
  const words = new Map(lines.output.split("\n").filter(Boolean).map((line) => {
    const at = line.indexOf(": ");
    return [line.slice(0, at), line.slice(at + 2)];
  }));
  showGivenFiles(identified, words);

  let candidates = identified.filter((entry) => entry.kind === "program")
    .map((entry) => ({ hostOptions: [], program: entry.file }));
  if (candidates.length === 0) {
    // Diskette images: every image is one of the stack in drive A:, the program on one.
    const images = [];
    for (const entry of identified.filter((each) => each.kind === "other")) {
      const programs = await call("imagePrograms", { name: entry.file });
      if (programs.length > 0 || isImageSize(entry.file)) {
        images.push({ name: entry.file, programs });
      }
    }
    for (const image of images) {
      words.set(image.name, image.programs.length > 0
        ? "a diskette image that holds " + image.programs.join(", ")
        : "a diskette image");
    }
    showGivenFiles(identified, words);
    const stack = ["--diskette", "A:=" + images.map((image) => image.name).join(",")];
    candidates = images.flatMap((image) =>
      image.programs.map((program) => ({ hostOptions: stack, program: "A:\\" + program })));
  }
  if (candidates.length === 0) {
    setStatus("None of these files is the program file of a package, nor a diskette image " +
              "that holds one.");
    return;
  }
  let firstFailure = null;
  for (const candidate of candidates) {
    const listed = await runRegen(["--list", "--json", ...candidate.hostOptions,
                                   candidate.program]);
    // One object a PROGRAM, in an array; a failure is one with "error".
    const parsed = parsedOrNull(listed.output);
    const list = Array.isArray(parsed) ? parsed[0] : null;
    if (listed.exitCode === 0 && list && list.error === undefined) {
      state.plan = { ...candidate, list };
      break;
    }
    firstFailure = firstFailure || listed;
  }
  if (!state.plan) {
    setStatus("The package cannot be read.");
    showFailure(firstFailure.error);
    return;
  }
  setStatus(`The program file is ${state.plan.program}.`);
  showPackage(state.plan.list);
}

function parsedOrNull(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function isImageSize(name) {
  const file = state.files.find((given) => given.name === name);
  return file && [163840, 184320, 327680, 368640, 737280, 1228800, 1474560, 2949120]
    .includes(file.size);
}

// --- Running it ---

function programBase() {
  const name = state.plan.program.split(/[\\/:]/).pop();
  return name.replace(/\.[^.]*$/, "") || "PACKAGE";
}

// The command line of the run: the target a folder for a file set, for a diskette image a
// new image file in drive B: (or A: when the package is not on A:).
function runArguments() {
  const plan = state.plan;
  const args = ["--lang=" + $("language").value, ...plan.hostOptions];
  if (plan.list.mode === "diskette") {
    const drive = plan.hostOptions.length > 0 ? "B" : "A";
    args.push("--diskette", `${drive}:=/out/${programBase()}.IMG`, plan.program,
              drive.toLowerCase() + ":");
  } else {
    args.push(plan.program, "C:/out");
  }
  return args;
}

async function regenerate(answer) {
  state.answeredAt = performance.now();
  if (answer === undefined) {
    state.answers = "";
    state.echoes = [];
    state.startedAt = performance.now();
  } else {
    state.answers += answer;
    state.echoes.push({ at: state.waitingAt, text: answer });
  }
  hide("question", "result", "failure");
  show("console");
  setButtons(true);
  const run = await runRegen(runArguments(), state.answers);
  $("transcript").textContent = terminalText(withEchoes(run.output));
  $("transcript").scrollTop = $("transcript").scrollHeight;
  if (run.waiting) {
    state.waitingAt = run.output.length;
    setButtons(false);
    askUser(run.output);
    return;
  }
  if (run.exitCode !== 0) {
    showFailure(run.error);
    setStatus("The run did not complete.");
  } else {
    await showResult();
  }
  // How long the user waited, for the whole of it and after the last answer (the run that
  // the benchmark sets against the native regen's), until the result was shown.
  document.body.dataset.runMilliseconds = String(Math.round(performance.now() - state.startedAt));
  document.body.dataset.lastRunMilliseconds =
    String(Math.round(performance.now() - state.answeredAt));
  setButtons(false);
}

// A question (the program's own "(Y/N)") gets Yes and No; any other read waits for Enter.
function askUser(output) {
  const tail = output.trimEnd();
  const yesNo = /\(Y\/N\)$/.test(tail) || tail.endsWith("（Ｙ／Ｎ）");
  $("yes").hidden = !yesNo;
  $("no").hidden = !yesNo;
  $("enter").hidden = yesNo;
  show("question");
  ($("yes").hidden ? $("enter") : $("yes")).focus();
  setStatus(yesNo ? "The program asks a question." : "The program waits for Enter.");
}

// The run's output with the answers typed in where they were read, as a terminal echoes them.
function withEchoes(output) {
  let shown = "";
  let from = 0;
  for (const echo of state.echoes) {
    shown += output.slice(from, echo.at) + echo.text;
    from = echo.at;
  }
  return shown + output.slice(from);
}

// Console text as a terminal shows it: a carriage return goes back to the start of the line,
// so that progress lines overwrite themselves.
function terminalText(text) {
  return text.split("\n").map((line) => {
    let shown = "";
    for (const piece of line.split("\r")) {
      shown = piece + shown.slice(piece.length);
    }
    return shown;
  }).join("\n");
}

// --- The result ---

async function showResult() {
  const plan = state.plan;
  show("result");
  setStatus("Done.");
  const summary = $("result-summary");
  if (plan.list.mode === "diskette") {
    const image = await call("file", { path: `/out/${programBase()}.IMG` });
    state.image = image;
    const disk = plan.list.diskette;
    summary.textContent = `A diskette image of ${image.length.toLocaleString("en")} bytes` +
      (disk.fileSystem
        ? `, ${disk.fileSystem}, label ${disk.label || "(none)"}, serial ${disk.serial}` : "") +
      ". Its files:";
    fillListing("result-files", plan.list.files || []);
    $("download-image").hidden = false;
    $("download-zip").hidden = true;
  } else {
    // Each file's DOS date, time and attributes as the package's records have them (its
    // listing): the memory host keeps them too, but in the WebAssembly build its times end in
    // 2038, with the C library's 32-bit time_t.
    const recorded = new Map(plan.list.files.map((file) => [file.path.replaceAll("\\", "/"), file]));
    const entries = (await call("tree", { folder: "/out" })).map((entry) => {
      const record = entry.directory ? undefined : recorded.get(entry.path);
      return record ? { ...entry, date: record.date, time: record.time,
                        attributes: parseInt(record.attributes, 16) } : entry;
    });
    state.entries = entries;
    const files = entries.filter((entry) => !entry.directory);
    const bytes = files.reduce((sum, entry) => sum + entry.size, 0);
    summary.textContent = `${files.length} file${files.length === 1 ? "" : "s"}, ` +
      `${bytes.toLocaleString("en")} bytes:`;
    fillListing("result-files", entries.map((entry) => ({
      ...entry, path: entry.path.replaceAll("/", "\\"),
      attributes: "0x" + entry.attributes.toString(16),
    })));
    $("download-zip").hidden = false;
    $("download-image").hidden = true;
  }
}

// A ZIP of the file set: each entry's DOS date and time, and its DOS attribute byte as its
// external attributes, "made by" NTFS (11), as regen --extract writes them.
async function downloadZip() {
  const files = {};
  for (const entry of state.entries) {
    const [year, month, day] = entry.date.split("-").map(Number);
    const [hour, minute, second] = entry.time.split(":").map(Number);
    const options = {
      mtime: new Date(year, month - 1, day, hour, minute, second),
      attrs: entry.attributes,
      os: 11,
    };
    if (entry.directory) {
      files[entry.path + "/"] = [new Uint8Array(0), { ...options, level: 0 }];
    } else {
      const bytes = await call("file", { path: "/out/" + entry.path });
      files[entry.path] = [bytes, { ...options, level: bytes.length === 0 ? 0 : 6 }];
    }
  }
  offer(new Blob([zipSync(files)], { type: "application/zip" }), programBase() + ".zip");
}

function downloadImage() {
  offer(new Blob([state.image], { type: "application/octet-stream" }), programBase() + ".IMG");
}

function offer(blob, name) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// --- Showing ---

function show(...ids) { ids.forEach((id) => ($(id).hidden = false)); }
function hide(...ids) { ids.forEach((id) => ($(id).hidden = true)); }
function setStatus(text) { $("status").textContent = text; }

function setButtons(busy) {
  for (const id of ["run", "yes", "no", "enter", "clear"]) {
    $(id).disabled = busy;
  }
  document.body.dataset.busy = busy ? "yes" : "no";
}

// The English lines regen writes on standard error ("regen: error: ...").
function showFailure(errorText) {
  $("failure").textContent = errorText.trim() || "The run did not complete.";
  show("failure");
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) {
    td.className = className;
  }
  return td;
}

function showGivenFiles(identified, words) {
  const body = $("given-files").tBodies[0];
  body.replaceChildren();
  for (const entry of identified) {
    const row = body.insertRow();
    const file = state.files.find((given) => given.name === entry.file);
    cell(row, entry.file);
    cell(row, file ? file.size.toLocaleString("en") : "", "number");
    cell(row, words.get(entry.file) || entry.kind, "kind-" + entry.kind);
  }
  show("given-files", "clear");
}

// DOS attributes as listings show them: archive, read-only, hidden, system.
function attributeLetters(byte) {
  const value = typeof byte === "string" ? parseInt(byte, 16) : byte;
  return (value & 0x20 ? "A" : "-") + (value & 0x01 ? "R" : "-") + (value & 0x02 ? "H" : "-") +
    (value & 0x04 ? "S" : "-");
}

function fillListing(id, entries) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  for (const entry of entries) {
    const row = body.insertRow();
    cell(row, entry.path + (entry.directory ? "\\" : ""));
    cell(row, entry.directory ? "" : entry.size.toLocaleString("en"), "number");
    cell(row, entry.date);
    cell(row, entry.time);
    cell(row, attributeLetters(entry.attributes));
  }
}

function showPackage(list) {
  const facts = $("package-facts");
  facts.replaceChildren();
  const fact = (name, value) => {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = name;
    dd.textContent = value;
    facts.append(dt, dd);
  };
  fact("Volumes", list.volumes.map((volume) => volume.name).join(", "));
  if (list.mode === "diskette") {
    const disk = list.diskette;
    fact("Holds", `a diskette image of ${(disk.bytesPerSector * disk.totalSectors)
      .toLocaleString("en")} bytes (${disk.cylinders} cylinders, ${disk.heads} heads, ` +
      `${disk.sectorsPerTrack} sectors a track)`);
  } else {
    fact("Holds", `${list.files.length} files`);
  }
  $("package-script").textContent = list.script
    .filter((line) => line.keyword === "PROLOG" || line.keyword === "EPILOG")
    .map((line) => line.text).join("\n");
  fillListing("package-files", list.files || []);
  show("package");
  $("run").focus();
}

// --- Wiring ---

// An action of the user's whose failure (the module itself failing, which no package should
// make it do) is shown, and leaves the page usable.
function guarded(action) {
  return async (...args) => {
    try {
      await action(...args);
    } catch (error) {
      showFailure("The page failed: " + error.message);
      setButtons(false);
    }
  };
}

$("language").value = navigator.language.startsWith("ja") ? "ja" : "en";
$("pick").addEventListener("change", guarded((event) => takeFiles(event.target.files)));
const drop = $("drop");
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", guarded((event) => {
  event.preventDefault();
  drop.classList.remove("over");
  return takeFiles(event.dataTransfer.files);
}));
$("run").addEventListener("click", guarded(() => regenerate()));
$("yes").addEventListener("click", guarded(() => regenerate("y\n")));
$("no").addEventListener("click", guarded(() => regenerate("n\n")));
$("enter").addEventListener("click", guarded(() => regenerate("\n")));
$("download-zip").addEventListener("click", guarded(downloadZip));
$("download-image").addEventListener("click", downloadImage);
$("clear").addEventListener("click", async () => {
  state.files = [];
  state.plan = null;
  $("pick").value = "";
  hide("given-files", "clear", "package", "console", "result", "failure");
  setStatus("Ready: give the package's files.");
});

ready.then(() => {
  setStatus("Ready: give the package's files.");
  document.body.dataset.readyMilliseconds = String(Math.round(performance.now()));
  document.body.dataset.ready = "yes";
});
