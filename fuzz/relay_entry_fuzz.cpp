// Fuzz target: the first bytes a visitor sends a kavio-relay TCP entry.
// The first byte picks TLS or the plain handshake; the plain handshake's
// line (up to the first "\r\n") is parsed as the entry parses it. A parsed
// line never starts like a TLS record (the two ways in cannot be confused),
// its port is 1..65535, its label is the lowered text between the magic and
// the first space, and the line rebuilt from the result (with the label in
// any case) parses to the same label and port.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/parse.h"

namespace {

using namespace pelora;
using kaviorelay::EntryLine;
using kaviorelay::ParseEntryLine;

void checkSame(const EntryLine& a, std::string_view line) {
  auto b = ParseEntryLine(line);
  FUZZ_CHECK(b && b->label == a.label && b->port == a.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool tls = kaviorelay::IsTLSRecordStart(data[0]);
  const std::string_view line = in.substr(0, in.find("\r\n"));
  auto e = ParseEntryLine(line);
  if (!e) return 0;
  FUZZ_CHECK(!tls);
  FUZZ_CHECK(e->port >= 1 && e->port <= 65535);
  constexpr std::string_view kMagic = "KAVIO/1 ";
  FUZZ_CHECK(line.starts_with(kMagic));
  const std::string_view rest = line.substr(kMagic.size());
  FUZZ_CHECK(e->label.find(' ') == std::string::npos);
  FUZZ_CHECK(rest.size() > e->label.size() && rest[e->label.size()] == ' ');
  FUZZ_CHECK(base::ToLower(rest.substr(0, e->label.size())) == e->label);
  FUZZ_CHECK(base::ToLower(e->label) == e->label);
  const std::string port = std::to_string(e->port);
  checkSame(*e, std::string(kMagic) + e->label + " " + port);
  checkSame(*e, std::string(kMagic) + FuzzUpper(e->label) + " +" + port);
  return 0;
}
