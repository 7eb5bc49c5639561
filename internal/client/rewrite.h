#pragma once
// Path-prefix rewriting of the local site's replies for a free tunnel.
//
// A free tunnel is reached under "/<tunnel code>/" on a shared host, but the
// local site was written for the root of its own host: its pages refer to
// "/style.css" or "/api/x", which a browser would resolve outside the tunnel.
// These functions put the path prefix ("/" + tunnel code) in front of such
// root-relative URLs: in HTML, CSS and JavaScript bodies by pattern, in
// Location and Set-Cookie headers, and by injecting into HTML pages a small
// script that prefixes the URLs the page's scripts build at run time.
//
// Callers. The request forwarding code calls them on complete, non-empty
// bodies of relay-routed requests, and only with a prefix made from a code
// for which validTunnelCode holds. Streamed replies are never rewritten. The
// functions themselves accept any prefix and insert it literally.
//
// Threads. Every function may be called from any thread, any number at once.
// The compiled patterns are built once per prefix and kind and kept in three
// small caches (at most 32 prefixes each) under one mutex; a caller holds its
// pattern list by shared ownership while it rewrites, so an eviction never
// frees a list in use. Compiled patterns are shared read-only; RE2 objects
// may be matched from many threads at once (the DFA state they build lazily
// is guarded inside RE2).
//
// Bodies are bytes: no character-set conversion, any byte may appear, and
// every call returns a new string. Matching is linear in the body's length,
// whatever the body holds (RE2; no backtracking), so a hostile local page
// cannot make a rewrite take quadratic time.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/wire/wire.h"

namespace pelora::client {

// True when code is 1 to 64 characters of [A-Za-z0-9_-]: the only tunnel
// codes that are used for rewriting.
bool validTunnelCode(std::string_view code);

// Prefixes the root-relative URLs of an HTML page (element attributes, CSS
// url() in style elements and attributes, srcset lists) and inserts the
// interceptor script before the first "</head>", else before the first
// "</html>", else at the end.
std::string rewriteHTML(std::string_view body, std::string_view prefix);

// Prefixes url(...) and @import "..." references that begin with "/".
std::string rewriteCSS(std::string_view body, std::string_view prefix);

// Prefixes string literals beginning with "/" passed to fetch(), new URL(),
// location.href =, location.assign(), location.replace() and window.open().
std::string rewriteJS(std::string_view body, std::string_view prefix);

// For a redirect status (301, 302, 303, 307, 308) whose Location begins with
// "/", puts the prefix in front of it. Other headers are returned unchanged.
wire::Headers rewriteRedirectHeaders(int status, wire::Headers headers, std::string_view prefix);

// Set-Cookie (all cookies of the reply, joined by ", "): the first "Path=/"
// becomes "Path=<prefix>/", unless the value holds the tunnel service's own
// "kavio_free_tunnel=" cookie. The test is case-sensitive.
wire::Headers rewriteCookieHeaders(wire::Headers headers, std::string_view prefix);

// The interceptor script element for a tunnel code, exactly as rewriteHTML
// inserts it. The code is placed inside a JavaScript string literal, escaped
// so that it stays one literal whatever it holds.
std::string interceptorScript(std::string_view tunnelCode);

// How many prefixes each pattern cache holds now (for tests and diagnostics).
struct PatternCacheSizes {
  std::size_t html = 0, css = 0, js = 0;
};
PatternCacheSizes patternCacheSizes();

}  // namespace pelora::client
