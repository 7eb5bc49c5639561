/*
 * Builds the parts of the WebSocket link that callers reach through the header alone: error
 * values, two upgrade instantiations and the Link factories. Plain and Tls each move the stream
 * and the early bytes into a LinkImpl for that stream type and return it as a Link, so the stream
 * type stays hidden from the caller. The detail helpers work on handshake strings and keep no
 * state; the error category is the one object shared by all links.
 */
#include "internal/wslink/wslink.h"

#include <openssl/evp.h>

#include "internal/wslink/link_impl.h"

namespace pelora::wslink {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::LinkImpl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A plain connection's sends go out from the sender's thread; TLS writes
// on the executor.
static_assert(detail::TakesWritesAtOnce<beast::tcp_stream>);
static_assert(!detail::TakesWritesAtOnce<TlsStream>);

class ErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::kClosed:
        return "the peer closed the WebSocket";
      case Error::kProtocol:
        return "WebSocket protocol violation";
      case Error::kTooBig:
        return "WebSocket message too big";
      case Error::kBadText:
        return "WebSocket text message is not UTF-8";
      case Error::kEnded:
        return "WebSocket link ended";
    }
    // Reached for a number outside the enum, such as 0.
    return "WebSocket error";
  }
};

}  // namespace

namespace detail {

std::string acceptFor(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty string; otherwise n is 20 and the result has 28 characters.
  if (!EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr)) return {};
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t c = value.find(',');
    // Without a comma c is npos, and substr takes the whole rest. "keep-alive, Upgrade" is tried
    // as "keep-alive", then as "Upgrade" with its leading space trimmed.
    if (base::EqualFold(base::TrimSpace(value.substr(0, c)), token)) return true;
    if (c == std::string_view::npos) break;
    value.remove_prefix(c + 1);
  }
  return false;
}

bool headerSafe(std::string_view s) {
  // The cast keeps bytes from 0x80 up out of the control range where char is signed. Space, CR and
  // LF fail; an empty string passes.
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7f; });
}

}  // namespace detail

// The header only declares the template, so callers that include nothing else link against these
// two.
template asio::awaitable<Upgrade> ClientUpgrade(beast::tcp_stream&, std::string, std::string);
template asio::awaitable<Upgrade> ClientUpgrade(beast::ssl_stream<beast::tcp_stream>&, std::string,
                                                std::string);

const boost::system::error_category& Category() {
  // Error codes hold a pointer to their category and compare it by address, so there must be a
  // single instance.
  static const ErrorCategory c;
  return c;
}
boost::system::error_code MakeError(Error e) { return {static_cast<int>(e), Category()}; }

std::shared_ptr<Link> Link::Plain(beast::tcp_stream s, Options o, std::string early) {
  return std::make_shared<LinkImpl<beast::tcp_stream>>(std::move(s), o, std::move(early));
}
std::shared_ptr<Link> Link::Tls(beast::ssl_stream<beast::tcp_stream> s, Options o,
                                std::string early) {
  return std::make_shared<LinkImpl<beast::ssl_stream<beast::tcp_stream>>>(std::move(s), o,
                                                                          std::move(early));
}

}  // namespace pelora::wslink
