#include "internal/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace pelora::base {
namespace {

std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogTimestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // One call is one line, whatever it carries: a line break or a terminal
  // control sequence inside a text from a client is written escaped, so no
  // one can forge a log line or rewrite the console.
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      line.push_back(c);
    } else if (c == '\t') {
      line.push_back('\t');
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += fmt::format("\\x{:02x}", u);
    }
  }
  line.push_back('\n');
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  writeAll(2, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace pelora::base
