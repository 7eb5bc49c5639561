#include "internal/server/internal.h"

namespace pelora::server {

namespace {
// Characters per Type call: small enough that a stop is seen within a few
// key events, large enough that the injector's per-call work (a keyboard
// map refresh) stays rare.
constexpr size_t kPieceChars = 16;
}  // namespace

base::Status typeInPieces(input::Injector& inj, std::string_view text,
                          const std::function<bool()>& stopped) {
  size_t start = 0;
  while (start < text.size()) {
    if (stopped && stopped()) return base::Fail("typing stopped");
    // Cut after kPieceChars characters: a UTF-8 character starts at every
    // byte that is not a continuation byte (10xxxxxx).
    size_t end = start, chars = 0;
    while (end < text.size()) {
      if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
        if (chars == kPieceChars) break;
        chars++;
      }
      end++;
    }
    if (auto st = inj.Type(text.substr(start, end - start)); !st) return st;
    start = end;
  }
  return {};
}

}  // namespace pelora::server
