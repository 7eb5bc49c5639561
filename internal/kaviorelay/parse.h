#pragma once
// Decoders for what visitors and servers send the relay before anything
// about them is known: the TCP entry's first bytes and handshake line, and
// the management API's Authorization header and registration body. They are
// pure functions (any thread, no state, nothing logged), kept apart from the
// serving code so that the fuzz targets in fuzz/ can reach them; the caller
// keeps every decision that needs the registry or the store, and writes the
// replies.
//
// Each takes the outside bytes as they arrived (no prior trimming or length
// check is assumed beyond what its comment says) and returns owned strings
// or views into its argument, as stated.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::kaviorelay {

// A TCP entry's visitor speaks TLS when its first byte opens a TLS
// handshake record (0x16, as every ClientHello does); anything else must be
// the plain handshake line.
bool IsTLSRecordStart(uint8_t first);

// The plain handshake "KAVIO/1 <label> <port>", without its "\r\n". The
// label is everything between the magic and the first space after it,
// lowered; it is not checked here (a label that names no tunnel gets its
// own answer). The port is a decimal integer (sign allowed) in 1..65535.
// Nothing when the magic, the space or a valid port is missing.
struct EntryLine {
  std::string label;
  int port = 0;
};
std::optional<EntryLine> ParseEntryLine(std::string_view line);

// The token of "Bearer <token>" (scheme in any case, white space around
// either part ignored): a view into authorization, never empty, with no
// white space at either end. Nothing when the header has no bearer token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The body of POST /kavio-api/subdomain/register:
// {"name": "<label>", "domain_base": "<domain>"} with domain_base optional
// (absent, null or ""). servedBase is the relay's domain base (lower case,
// no trailing dot; empty when registration is off). The name comes back
// lowered and is a DNS label; domain_base lowered, without trailing dots,
// and either empty or servedBase. A refusal carries the HTTP status and the
// message of the reply, checked in this order: body shape (400), name (400),
// no served base (503), another base (400).
struct RegisterRequest {
  std::string name;
  std::string domain_base;
};
struct Refusal {
  int status = 400;
  std::string message;
};
std::expected<RegisterRequest, Refusal> ParseRegisterBody(std::string_view body,
                                                          std::string_view servedBase);

}  // namespace pelora::kaviorelay
