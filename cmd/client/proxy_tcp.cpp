// tcp-proxy: standard input and output (pipe mode), or each connection to
// a listening port on 127.0.0.1 (bridge mode), joined to the service's
// plain-TCP entry.
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "cmd/client/proxy.h"
#include "cmd/client/proxy_args.h"
#include "cmd/client/proxy_platform.h"
#include "cmd/client/proxy_stream.h"
#include "internal/base/format.h"
#include "internal/client/console.h"
#include "internal/client/timescale.h"

namespace pelora::clientcmd {
namespace {

using namespace proxy;
using asio::as_tuple;
using asio::use_awaitable;
using client::Err;
using client::Errf;
using client::Scaled;

constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr auto kReplyLimit = std::chrono::seconds(10);
// The entry answers with one short line ("OK\r\n" or a refusal); anything
// longer without a line end is not an answer.
constexpr size_t kReplyMax = 64;
// How long one direction may go on once the other has ended: a reply still
// on its way after the request side finished.
constexpr auto kDrainLimit = std::chrono::seconds(30);

std::string errorText(const error_code& ec) {
  return ec == asio::error::eof ? "EOF" : ec.message();
}

// The label the entry routes by: the host name up to its first ".", or all
// of it when it has no "." or starts with one.
std::string subdomainLabel(std::string_view host) {
  size_t dot = host.find('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? host : host.substr(0, dot));
}

// Connects to the plain-TCP entry and greets it. The reply is read up to its
// line end, across as many reads as it takes; bytes after "OK\r\n" are the
// start of the relayed stream and stay in the returned stream.
asio::awaitable<base::Result<std::shared_ptr<TcpStream>>> openKavioPlainConn(
    const std::string& host, int port) {
  if (host.empty()) {
    co_return base::Fail(fmt::format("cannot extract subdomain from {}", base::Quote(host)));
  }
  auto sock = co_await DialTCP(host, std::to_string(port), Scaled(kDialLimit));
  if (!sock) co_return base::Fail(base::Wrapf(sock.error(), "dial {}:{} failed", host, port));
  TuneSocket(*sock);

  std::string line = fmt::format("KAVIO/1 {} {}\r\n", subdomainLabel(host), port);
  auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(line), as_tuple(use_awaitable));
  if (wec) co_return base::Fail("handshake write failed: " + errorText(wec));

  std::string reply;
  size_t end = std::string::npos;
  auto deadline = Clock::now() + Scaled(kReplyLimit);
  while ((end = reply.find("\r\n")) == std::string::npos && reply.size() < kReplyMax) {
    char buf[kReplyMax];
    auto r =
        co_await Before(deadline, sock->async_read_some(asio::buffer(buf, kReplyMax - reply.size()),
                                                        as_tuple(use_awaitable)));
    if (!r) co_return base::Fail("handshake read failed: i/o timeout");
    auto [ec, n] = *r;
    if (ec == asio::error::eof && !reply.empty()) break;  // a refusal without its line end
    if (ec) co_return base::Fail("handshake read failed: " + errorText(ec));
    reply.append(buf, n);
  }
  if (end != std::string::npos && std::string_view(reply).substr(0, end) == "OK") {
    co_return std::make_shared<TcpStream>(std::move(*sock), reply.substr(end + 2));
  }
  std::string_view shown = std::string_view(reply).substr(0, end);
  while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.remove_suffix(1);
  co_return base::Fail("handshake rejected by server: " + base::Quote(shown));
}

asio::awaitable<int> runTCPProxyPipe(std::string host, int port) {
  auto conn = co_await openKavioPlainConn(host, port);
  if (!conn) {
    Errf("tcp-proxy: {}\n", conn.error());
    co_return 1;
  }
  // At the end of standard input the connection is half-closed and its
  // reply still read; the end of the connection ends everything at once.
  co_await Splice(std::make_shared<StdioStream>(), *conn, Scaled(kDrainLimit),
                  std::chrono::nanoseconds(0));
  co_return 0;
}

asio::awaitable<void> bridgeOne(tcp::socket local, std::string host, int port) {
  auto remote = co_await openKavioPlainConn(host, port);
  if (!remote) {
    Errf("tcp-proxy: connect failed: {}\n", remote.error());
    co_return;  // local closes with the frame
  }
  TuneSocket(local);
  co_await Splice(std::make_shared<TcpStream>(std::move(local)), *remote, Scaled(kDrainLimit),
                  Scaled(kDrainLimit));
}

asio::awaitable<int> runTCPProxyBridge(std::string host, int remotePort, int localPort) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  BindListener(acceptor, {asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(localPort)},
               ec);
  if (ec) {
    Errf("tcp-proxy: failed to listen on 127.0.0.1:{}: {}\n", localPort, ec.message());
    co_return 1;
  }
  Errf("kavio tcp-proxy: listening on 127.0.0.1:{} -> {}:{}\n", localPort, host, remotePort);
  Err("  (Ctrl-C to stop)\n\n");
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (aec) break;
    asio::co_spawn(ex, bridgeOne(std::move(sock), host, remotePort), asio::detached);
  }
  acceptor.close(ec);
  co_return 0;
}

[[noreturn]] void usage() {
  std::string host = ExampleHost();
  Err("Usage: kavio tcp-proxy [-l LOCAL_PORT] <hostname> <port>\n");
  Err("\nProxyCommand mode (pipe stdin/stdout):\n");
  Errf("  kavio tcp-proxy {} 3389\n", host);
  Err("\nLocal bridge mode (listen on a local port):\n");
  Errf("  kavio tcp-proxy -l 13389 {} 3389\n", host);
  Err("  Then connect mstsc.exe / your client to 127.0.0.1:13389\n");
  std::_Exit(1);
}

}  // namespace

void RunTCPProxy(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  int localPort = 0;
  if (args.size() >= 2 && args[0] == "-l") {
    if (!ParsePort(args[1], &localPort)) {
      Errf("tcp-proxy: invalid -l port {}\n", base::Quote(args[1]));
      std::_Exit(1);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) usage();
  int port = 0;
  if (!ParsePort(args[1], &port)) {
    Errf("tcp-proxy: invalid port {}\n", base::Quote(args[1]));
    std::_Exit(1);
  }
  if (localPort == 0) RunToEnd([&] { return runTCPProxyPipe(args[0], port); });
  RunToEnd([&] { return runTCPProxyBridge(args[0], port, localPort); });
}

}  // namespace pelora::clientcmd
