#pragma once
// The rules a visitor's HTTP exchange passes through on its way across a
// tunnel: where a free tunnel's path code ends and the forwarded URL starts,
// which of the visitor's headers travel in a `request` message and how, and
// which of the client's reply headers reach the visitor. The visitor entry
// (visitor.cpp) calls them; they only compute.
//
// Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

// Header fields in order, as (name, value); names may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The connection the visitor's request came on, for the X-Forwarded-* headers.
struct ForwardedFor {
  std::string client_ip;  // appended to X-Forwarded-For
  std::string proto;      // "http" or "https": X-Forwarded-Proto
  std::string host;       // the visitor's Host: X-Forwarded-Host
};

// The `headers` of a request message. Names are canonical; a repeated name
// is joined into one value with ", " (Cookie with "; ", the way one Cookie
// header carries several). Hop-by-hop fields stay with the visitor's
// connection: Connection and the fields it names, Keep-Alive,
// Transfer-Encoding, Upgrade, TE, Expect (the relay has read the body
// already) and every Proxy-* field. X-Forwarded-For gets the visitor's
// address appended; X-Forwarded-Proto and X-Forwarded-Host are the relay's
// own view, replacing what the visitor claimed.
wire::Headers RequestHeaders(const HeaderList& fields, const ForwardedFor& fwd);

// The visitor's reply headers from the client's header object. Dropped: the
// fields that frame or hold the client's own connection (Connection,
// Keep-Alive, Transfer-Encoding, Content-Length, Upgrade, Proxy-Connection,
// Trailer), since the relay frames the body itself; and any field whose
// name is not an HTTP token or whose value holds CR, LF or NUL (it would
// write lines of its own into the visitor's reply). A Set-Cookie value that
// joins several cookies is split back into one field per cookie.
HeaderList ReplyHeaders(const wire::Headers& headers);

// Splits a Set-Cookie value that several cookies were joined into with ", ".
// A split happens only where the text after ", " begins with a cookie name
// and "=": the ", " inside an Expires date ("Wed, 21 Oct 2026 07:28:00 GMT")
// is followed by a day number and a space, and stays.
std::vector<std::string> SplitSetCookie(std::string_view joined);

// A free tunnel's address on the shared host: "/<code>/rest?q" serves
// "/rest?q" of the tunnel <code>; "/<code>?q" (no slash after the code) is
// redirected to "/<code>/?q". Codes are 1 to 64 of A-Z a-z 0-9 '_' '-';
// anything else (the root, a target that is not a path) is nothing.
struct PathCode {
  std::string code;
  std::string url;       // the forwarded path and query; empty when redirecting
  std::string redirect;  // the Location of the redirect, when one is needed
};
std::optional<PathCode> SplitPathCode(std::string_view target);

// A status a visitor can be given as the final answer: 200 to 599. The 1xx
// codes are interim answers: a visitor given one keeps waiting for the real
// one, so they count as invalid too.
bool FinalStatus(int64_t status);

}  // namespace pelora::kaviorelay
