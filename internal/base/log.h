#pragma once
// Process log: every line goes to standard error as
//   "2026/12/16 07:11:20.123456 <message>\n"
// (local date, local time with microseconds). Safe to call from any thread;
// each line is written with one write so lines never interleave. Control
// characters inside a message (a line break from a client's text) are
// written escaped ("\n", "\x1b"): one call is always one line.
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelora::base {

void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  LogLine(fmt::format(f, std::forward<A>(a)...));
}

// Writes the line and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  FatalLine(fmt::format(f, std::forward<A>(a)...));
}

// The prefix of a log line for the current local time, e.g. "2026/12/16 07:11:20.123456 ".
std::string LogTimestamp();

// Tests may capture the log; pass nullptr to restore standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace pelora::base
