// Real binaries run from the WebAssembly build's tests (which run under node, where there is
// no fork): its regen.js and regen-pack.js each in a node process of its own, other programs
// (bash, mkfs.fat) as they are.
#include <emscripten.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace regen::test {

namespace {

// Runs `script` (a .js file: through node) with the arguments (NUL-separated in `arguments`),
// standard input the `input` bytes, in `workingDir` when not empty; keeps what it wrote for
// spawned_output. The exit code, or -1 when it was killed (after `timeoutSeconds`, when not 0).
EM_JS(int, spawn_node,
      (const char* script, const char* arguments, int argumentsLength, const char* input,
       int inputLength, const char* workingDir, int timeoutSeconds),
      {
          var list = [UTF8ToString(script)];
          var joined = Buffer.from(HEAPU8.subarray(arguments, arguments + argumentsLength));
          var start = 0;
          for (var at = 0; at < joined.length; ++at) {
              if (joined[at] == 0) {
                  list.push(joined.subarray(start, at).toString("utf8"));
                  start = at + 1;
              }
          }
          var options = {
              input : Buffer.from(HEAPU8.slice(input, input + inputLength)),
              maxBuffer : 1 << 30
          };
          var directory = UTF8ToString(workingDir);
          if (directory.length > 0) {
              options.cwd = directory;
          }
          if (timeoutSeconds > 0) {
              options.timeout = timeoutSeconds * 1000;
          }
          var program = list[0].endsWith(".js") ? process.execPath : list.shift();
          var result = require("child_process").spawnSync(program, list, options);
          Module.spawnedOutput =
              [ result.stdout || Buffer.alloc(0), result.stderr || Buffer.alloc(0) ];
          return result.status == null ? -1 : result.status;
      });

EM_JS(int, spawned_length, (int stream), { return Module.spawnedOutput[stream].length; });

EM_JS(void, spawned_copy, (int stream, char* destination),
      { HEAPU8.set(Module.spawnedOutput[stream], destination); });

std::string spawnedOutput(int stream) {
    std::string bytes(static_cast<std::size_t>(spawned_length(stream)), '\0');
    spawned_copy(stream, bytes.data());
    return bytes;
}

}  // namespace

RunOutput runUnderNode(const std::string& script, const std::vector<std::string>& arguments,
                       std::string_view input, const fs::path& workingDir, int timeoutSeconds) {
    std::string joined;
    for (const std::string& argument : arguments) {
        joined += argument;
        joined += '\0';
    }
    const std::string inputBytes(input);
    RunOutput result;
    result.exitCode = spawn_node(script.c_str(), joined.data(), static_cast<int>(joined.size()),
                                 inputBytes.data(), static_cast<int>(inputBytes.size()),
                                 workingDir.string().c_str(), timeoutSeconds);
    result.out = spawnedOutput(0);
    result.err = spawnedOutput(1);
    return result;
}

}  // namespace regen::test
