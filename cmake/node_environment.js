// The environment of a program or test that emscripten builds to run under node: the node
// process's own (PATH, TMPDIR, LANG, ...) instead of emscripten's fixed one. Linked in front
// of the generated JavaScript (--pre-js).
Module["preRun"] = (Module["preRun"] || []).concat(function () {
  if (typeof ENV !== "undefined") {
    Object.assign(ENV, process.env);
  }
});
