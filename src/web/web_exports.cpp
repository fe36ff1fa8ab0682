// The functions the page's worker calls (web/regen-worker.js), over a session it holds by its
// address: plain C, strings NUL-terminated UTF-8, byte strings as an address and a length.
// Each text or byte string returned stays valid until the next call on the session.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/memory.h"
#include "web/web_session.h"

namespace {

struct PageSession {
    regen::WebSession session;
    std::string handedOut;  // the last text or bytes returned
};

const char* handOut(PageSession& page, std::string text) {
    page.handedOut = std::move(text);
    return page.handedOut.c_str();
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE PageSession* regen_session_new(int year, int month, int day, int hour,
                                                    int minute, int second) {
    auto* page = new PageSession;
    page->session.now = regen::DosDateTime{year, month, day, hour, minute, second};
    return page;
}

EMSCRIPTEN_KEEPALIVE void regen_session_delete(PageSession* page) {
    delete page;
}

// A file the user gave, `modified` in seconds since 1970.
EMSCRIPTEN_KEEPALIVE void regen_session_add_file(PageSession* page, const char* name,
                                                 const std::uint8_t* bytes, std::size_t size,
                                                 double modified) {
    regen::addWebInput(
        page->session,
        regen::WebInputFile{name, std::string(reinterpret_cast<const char*>(bytes), size),
                            static_cast<std::time_t>(modified)});
}

// Runs regen with the arguments (after the program's name), each NUL-terminated one after
// another in `arguments`, and standard input `input`; the result as JSON (webRunJson).
EMSCRIPTEN_KEEPALIVE const char* regen_session_run(PageSession* page, const char* arguments,
                                                   std::size_t argumentsSize, const char* input,
                                                   std::size_t inputSize) {
    std::vector<std::string> line{"regen"};
    for (std::size_t at = 0; at < argumentsSize;) {
        std::string argument(arguments + at);
        at += argument.size() + 1;
        line.push_back(std::move(argument));
    }
    return handOut(*page, regen::webRunJson(regen::runWebCommandLine(
                              page->session, line, std::string_view(input, inputSize))));
}

EMSCRIPTEN_KEEPALIVE const char* regen_session_tree(PageSession* page, const char* folder) {
    return handOut(*page, regen::webTreeJson(page->session, folder));
}

// A file's bytes: their address, their count in `size`.
EMSCRIPTEN_KEEPALIVE const char* regen_session_file(PageSession* page, const char* path,
                                                    std::size_t* size) {
    const char* bytes = handOut(*page, regen::webFileBytes(page->session, path));
    *size = page->handedOut.size();
    return bytes;
}

EMSCRIPTEN_KEEPALIVE const char* regen_session_image_programs(PageSession* page,
                                                              const char* imageName) {
    return handOut(*page, regen::webImageProgramsJson(page->session, imageName));
}

}  // extern "C"

int main() {
    regen::keepFreedMemory();
    return 0;
}
