// A command running in a real terminal: a detached tmux session on a tmux server of its own,
// typed into with send-keys and read with capture-pane.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace regen::test {

struct Terminal {
    // Runs `command` (its words quoted for the shell) in `workingDir`; "[exit N]" follows its
    // end on the screen.
    Terminal(const std::vector<std::string>& command, const fs::path& workingDir);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    RunOutput tmux(std::vector<std::string> arguments);
    // Everything the session has shown, its history included.
    std::string screen();
    // Types `keys` and Enter.
    void press(const std::string& keys);
    // Waits until the screen holds `text`; false when it has not after `seconds`.
    bool waitFor(const std::string& text, int seconds = 20);

    std::string socket;
    bool ready = false;
};

// A word quoted for the shell.
std::string shellQuoted(const std::string& text);

}  // namespace regen::test
