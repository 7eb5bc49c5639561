#include "internal/client/console.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace pelora::client {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console loses the line, never the program
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) { writeAll(1, text); }
void Err(std::string_view text) { writeAll(2, text); }

std::string MaskSecret(std::string_view secret) {
  size_t keep = std::min<size_t>(8, secret.size() / 2);
  return std::string(secret.substr(0, keep)) + "...";
}

}  // namespace pelora::client
