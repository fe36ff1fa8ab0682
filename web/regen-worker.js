// The page's worker: regen's WebAssembly module (regen-web.js and regen-web.wasm beside this
// file) and the session of the files the user gave, so that a run never holds up the page.
// Every message is {id, type, ...} and is answered {id, result} or {id, error}.
"use strict";

importScripts("regen-web.js");

const encoder = new TextEncoder();
const loading = createRegen();
let regen = null;
let session = 0;

// Bytes copied into the module's memory for one call; freed by the caller.
function copyIn(bytes) {
  const address = regen._malloc(Math.max(bytes.length, 1));
  regen.HEAPU8.set(bytes, address);
  return address;
}

function withText(text, use) {
  const address = copyIn(encoder.encode(text + "\0"));
  try {
    return use(address);
  } finally {
    regen._free(address);
  }
}

function json(address) {
  return JSON.parse(regen.UTF8ToString(address));
}

const handlers = {
  // A new session, whose runs all see the clock stand at `now` (year, month, day, hour,
  // minute, second), so that a run repeated with one more answer does what it did before.
  reset({ now }) {
    if (session !== 0) {
      regen._regen_session_delete(session);
    }
    session = regen._regen_session_new(...now);
    return true;
  },
  addFiles({ files }) {
    for (const file of files) {
      const bytes = new Uint8Array(file.bytes);
      const address = copyIn(bytes);
      try {
        withText(file.name, (name) =>
          regen._regen_session_add_file(session, name, address, bytes.length, file.modified / 1000));
      } finally {
        regen._free(address);
      }
    }
    return true;
  },
  // regen with `args` (after its name), standard input `input`:
  // {exitCode, output, error, waiting}.
  run({ args, input }) {
    const joined = encoder.encode(args.map((argument) => argument + "\0").join(""));
    const typed = encoder.encode(input);
    const argumentsAddress = copyIn(joined);
    const inputAddress = copyIn(typed);
    try {
      return json(regen._regen_session_run(session, argumentsAddress, joined.length,
                                           inputAddress, typed.length));
    } finally {
      regen._free(argumentsAddress);
      regen._free(inputAddress);
    }
  },
  tree({ folder }) {
    return withText(folder, (address) => json(regen._regen_session_tree(session, address)));
  },
  file({ path }) {
    const sizeAddress = regen._malloc(4);
    try {
      return withText(path, (address) => {
        const bytes = regen._regen_session_file(session, address, sizeAddress);
        const size = regen.HEAPU32[sizeAddress >> 2];
        return regen.HEAPU8.slice(bytes, bytes + size);
      });
    } finally {
      regen._free(sizeAddress);
    }
  },
  imagePrograms({ name }) {
    return withText(name, (address) => json(regen._regen_session_image_programs(session, address)));
  },
};

loading.then((module) => {
  regen = module;
  postMessage({ type: "ready" });
});

onmessage = async (event) => {
  const { id, type } = event.data;
  await loading;
  try {
    const result = handlers[type](event.data);
    const transfer = result instanceof Uint8Array ? [result.buffer] : [];
    postMessage({ id, result }, transfer);
  } catch (error) {
    postMessage({ id, error: String(error && error.message ? error.message : error) });
  }
};
