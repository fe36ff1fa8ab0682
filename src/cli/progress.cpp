// The progress line.
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

namespace regen {

namespace {

constexpr auto kFirstAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// A byte count as a person reads it: 512 bytes, 12.3 MiB, 1.1 GiB.
std::string bytesText(std::uint64_t bytes) {
    // Each unit starts at its full size: 1023 stays "1023 bytes", 1024 becomes "1.0 KiB" and 1536
    // "1.5 KiB".
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else if (bytes < 1024ULL * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB",
                      static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    }
    return text;
}

}  // namespace

ProgressLine startProgress(Host& host, bool quiet, bool dosConsole, std::string what,
                           std::uint64_t total, std::uint64_t totalBytes) {
    ProgressLine line;
    // The host pointer doubles as the switch: left null, it makes showProgress and clearProgress
    // return at once, so callers need no test of their own. The host must outlive the line.
    if (!quiet && !dosConsole && host.isTerminal(HostStream::Error)) {
        line.host = &host;
    }
    line.started = std::chrono::steady_clock::now();
    line.what = std::move(what);
    line.total = total;
    line.totalBytes = totalBytes;
    return line;
}

void showProgress(ProgressLine& line, std::uint64_t done, std::uint64_t bytes) {
    if (line.host == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // `drawn` counts only while a line is shown, so after clearProgress the next call draws
    // without waiting for the redraw interval.
    if (now - line.started < kFirstAfter || (line.shown && now - line.drawn < kRedrawEvery)) {
        return;
    }
    std::string text = "\r";
    if (line.totalBytes > 0) {
        // Room for "100% " and its terminator; the cap at totalBytes keeps the figure from passing
        // 100. With 50 of 200 bytes done it reads " 25% ".
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3u%% ",
                      static_cast<unsigned>(std::min<std::uint64_t>(bytes, line.totalBytes) * 100 /
                                            line.totalBytes));
        text += percent;
    }
    text += std::to_string(done);
    if (line.total > 0) {
        text += '/';
        text += std::to_string(line.total);
    }
    text += ' ';
    // "1 file" where no total follows; "1/3 files" reads as a share of them.
    text += done == 1 && line.total == 0 ? line.what.substr(0, line.what.size() - 1) : line.what;
    text += ", ";
    text += bytesText(bytes);
    if (line.totalBytes > 0) {
        text += " of ";
        text += bytesText(line.totalBytes);
    }
    // Taken before the padding, and counts the leading carriage return. If the last width was 30
    // and this one is 27, three spaces wipe the old tail and three backspaces bring the cursor
    // back to the end of the text.
    const std::size_t width = text.size();
    if (width < line.width) {
        // Spaces over the rest of an earlier, longer line, and back.
        text.resize(line.width, ' ');
        text.resize(line.width + (line.width - width), '\b');
    }
    line.width = width;
    (void)line.host->writeStream(HostStream::Error, text, true);
    line.shown = true;
    line.drawn = now;
}

void clearProgress(ProgressLine& line) {
    if (line.host == nullptr || !line.shown) {
        return;
    }
    std::string blank = "\r";
    blank.resize(line.width + 1, ' ');
    blank += '\r';
    (void)line.host->writeStream(HostStream::Error, blank, true);
    // With the width at 0 the next line is not padded against text already wiped. `started` stays,
    // so the first second is not waited for again.
    line.shown = false;
    line.width = 0;
}

}  // namespace regen
