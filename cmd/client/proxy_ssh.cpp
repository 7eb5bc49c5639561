// ssh-proxy: an SSH ProxyCommand that carries standard input and output over
// TLS to the service's TLS entry, which picks the tunnel by the server name.
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "cmd/client/proxy.h"
#include "cmd/client/proxy_stream.h"
#include "internal/base/tls_trust.h"
#include "internal/client/console.h"
#include "internal/client/timescale.h"
#include "internal/wire/endpoints.h"

namespace pelora::clientcmd {
namespace {

using namespace proxy;
namespace ssl = asio::ssl;
using asio::as_tuple;
using asio::use_awaitable;
using client::Err;
using client::Errf;
using client::Scaled;

constexpr int kAttempts = 3;
// For the TCP connection and the TLS handshake together.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(1);
// How long the other direction may go on once one has ended.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// TLS over TCP: one read and one write may be pending at a time, both on
// the io_context's thread. Half-closing would end the whole session, so
// there is no CloseWrite.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::unique_ptr<ssl::stream<tcp::socket>> s) : tls_(std::move(s)) {}
  asio::awaitable<std::pair<error_code, size_t>> Read(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await tls_->async_read_some(buf, as_tuple(use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> Write(asio::const_buffer data) override {
    auto [ec, n] = co_await asio::async_write(*tls_, data, as_tuple(use_awaitable));
    co_return ec;
  }
  void Close() override {
    error_code ignored;
    tls_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

// TLS 1.2 or later, peers checked against the system's trusted roots
// (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR replace).
ssl::context makeContext() {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  base::UseSystemTrust(ctx.native_handle());
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<base::Result<std::shared_ptr<TlsStream>>> dialTLS(ssl::context& ctx,
                                                                  const std::string& host,
                                                                  const std::string& port) {
  auto deadline = Clock::now() + Scaled(kConnectLimit);
  auto sock = co_await DialTCP(host, port, Scaled(kConnectLimit));
  if (!sock) co_return base::Fail(base::Wrapf(sock.error(), "dial {}:{}", host, port));
  TuneSocket(*sock);
  auto tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*sock), ctx);
  SSL* s = tls->native_handle();
  // The certificate must name the host we asked for; a server name is sent
  // only for names (never for an address).
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  bool named = notAddress ? SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
                                SSL_set1_host(s, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  if (!named) co_return base::Fail(fmt::format("cannot use {} as the server name", host));
  auto done = co_await Before(
      deadline, tls->async_handshake(ssl::stream_base::client, as_tuple(use_awaitable)));
  if (!done) co_return base::Fail("TLS handshake: i/o timeout");
  if (auto [ec] = *done; ec) {
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) {
      co_return base::Fail(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    co_return base::Fail("TLS handshake: " + ec.message());
  }
  co_return std::make_shared<TlsStream>(std::move(tls));
}

asio::awaitable<int> runSSHProxy(std::string host, std::string port) {
  static ssl::context ctx = makeContext();  // outlives every stream: the process ends first
  std::string addr = host + ":" + port;
  std::shared_ptr<TlsStream> conn;
  base::Error last;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= kAttempts && !conn; attempt++) {
    if (attempt > 1) {
      pause.expires_after(Scaled(kRetryPause));
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
    auto c = co_await dialTLS(ctx, host, port);
    if (c) {
      conn = *c;
    } else {
      last = c.error();
      Errf("ssh-proxy: TLS connection to {} failed (attempt {}/{}): {}\n", addr, attempt, kAttempts,
           last);
    }
  }
  if (!conn) {
    Errf("ssh-proxy: TLS connection to {} failed after {} attempts: {}\n", addr, kAttempts, last);
    co_return 1;
  }
  co_await Splice(std::make_shared<StdioStream>(), conn, Scaled(kDrainLimit), Scaled(kDrainLimit));
  co_return 0;
}

}  // namespace

void RunSSHProxy(const std::vector<std::string>& args) {
  if (args.empty()) {
    Err("Usage: kavio ssh-proxy <hostname> [port]\n");
    Err("\nThis command is used as an SSH ProxyCommand.\n");
    Err("Add to ~/.ssh/config:\n");
    Errf("  Host *.{}\n", wire::CurrentEndpoints().domain_base);
    Err("      ProxyCommand kavio ssh-proxy %h %p\n");
    std::_Exit(1);
  }
  std::string port = args.size() > 1 && !args[1].empty() ? args[1] : "22";
  RunToEnd([&] { return runSSHProxy(args[0], port); });
}

}  // namespace pelora::clientcmd
