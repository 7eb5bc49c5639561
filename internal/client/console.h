#pragma once
// The client's console: the lines users (and pelora-server, which reads the
// "[OK] Proxy URL:" and "[OK] Subdomain mode:" lines) see. Each call writes
// its text with one write(2) so that lines of different tasks never mix and
// nothing waits in a stdio buffer when the output is a pipe.
//
// Any thread. Also the one place where secrets are shortened for display.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelora::client {

void Out(std::string_view text);  // standard output
void Err(std::string_view text);  // standard error

template <class... A>
void Outf(fmt::format_string<A...> f, A&&... a) {
  Out(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errf(fmt::format_string<A...> f, A&&... a) {
  Err(fmt::format(f, std::forward<A>(a)...));
}

// A key, auth token or client id as shown anywhere: at most its first 8
// bytes (never more than half of it) followed by "...", so a console, log
// or screenshot never carries enough of a secret to use it.
std::string MaskSecret(std::string_view secret);

}  // namespace pelora::client
