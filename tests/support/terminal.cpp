// Commands in a real terminal, through tmux.
#include "terminal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "fat_images.h"

namespace regen::test {

// Drives a command inside a detached tmux session. The constructor quotes the words into one shell
// line and starts the session, press types into it, and waitFor polls screen until a text shows or
// the time is up. Each step goes through tmux(), which names the socket the constructor chose, so
// the calls reach this object's own server and the destructor ends that one.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens
        // them again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

Terminal::Terminal(const std::vector<std::string>& command, const fs::path& workingDir) {
    static int sessions = 0;
    socket = "regen-test-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
    std::string line;
    for (const auto& word : command) {
        line += shellQuoted(word) + " ";
    }
    // The sleep keeps the session, and so its screen, there to be read after the command has
    // ended.
    line += "; echo \"[exit $?]\"; sleep 600";
    auto started = tmux({"new-session", "-d", "-s", "regen", "-x", "160", "-y", "50", "-c",
                         workingDir.string(), line});
    ready = started.exitCode == 0;
}

Terminal::~Terminal() {
    tmux({"kill-server"});
}

RunOutput Terminal::tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-L", socket, "-f", "/dev/null", "-u"});
    return runTool("tmux", arguments);
}

std::string Terminal::screen() {
    return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "regen"}).out;
}

void Terminal::press(const std::string& keys) {
    if (!keys.empty()) {
        tmux({"send-keys", "-t", "regen", "-l", keys});
    }
    tmux({"send-keys", "-t", "regen", "Enter"});
}

bool Terminal::waitFor(const std::string& text, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (screen().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace regen::test
