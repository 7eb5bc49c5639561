// Start-up and orderly stop of the relay.
#include <ctime>

#include <openssl/ssl.h>
#include <boost/asio/ip/v6_only.hpp>

#include "internal/base/format.h"
#include "internal/base/host_port.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/paths.h"

namespace pelora::kaviorelay {

base::Result<std::unique_ptr<tcp::acceptor>> BindListener(asio::io_context& ioc,
                                                          const std::string& addr) {
  // Port 0 asks for any free one; no host means every interface.
  auto hp = base::SplitHostPort(
      addr,
      {.defaultPort = "", .emptyHost = true, .port = base::HostPortRules::Port::kNumberOrZero});
  if (!hp && hp.error().Is(base::kErrMissingPort)) {
    return base::Fail(base::Errorf("listen address {} has no port (like :6639)", addr));
  }
  if (!hp) return base::Fail(base::Errorf("listen address {}: bad port", addr));
  const std::string& host = hp->host;
  const std::string& portText = hp->port;
  const int port = hp->number;
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)),
                  tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port))};
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates = {tcp::endpoint(ip, static_cast<uint16_t>(port))};
  } else {
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(host, portText, ec);
    if (ec) return base::Fail(base::Errorf("listen address {}: {}", addr, ec.message()));
    for (const auto& e : found) candidates.push_back(e.endpoint());
  }
  std::string last = "no address";
  for (const auto& ep : candidates) {
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acc;
    last = ec.message();
  }
  return base::Fail(base::Errorf("listen on {}: {}", addr, last));
}

std::string EndpointText(const tcp::acceptor& acc) {
  boost::system::error_code ec;
  auto ep = acc.local_endpoint(ec);
  if (ec) return "";
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

// TLS 1.2 and later, with the certificate chain and key of these files.
base::Result<std::unique_ptr<asio::ssl::context>> tlsContext(const std::string& cert,
                                                             const std::string& key) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert, ec);
  if (ec) return base::Fail(base::Errorf("TLS certificate {}: {}", cert, ec.message()));
  ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return base::Fail(base::Errorf("TLS key {}: {}", key, ec.message()));
  return ctx;
}

}  // namespace

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { Shutdown(std::chrono::seconds(5)); }

base::Result<std::unique_ptr<Relay>> Relay::Start(Options opts) {
  if (auto st = Finish(opts); !st) return std::unexpected(st.error());
  auto impl = std::make_unique<Impl>(std::move(opts));
  const Options& o = impl->opts;
  if (auto st = EnsureDataDir(o.data_dir); !st) return std::unexpected(st.error());
  auto store = OpenSqliteStore(DatabasePath(o.data_dir));
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);
  // The control and free hosts' labels are never subdomains; one that an
  // agent registered before would hand that agent the relay's own traffic
  // if it were routed as before, and is now unreachable: say so and stop.
  for (const std::string& host : {o.free_host, o.control_host}) {
    std::string label = LabelUnder(o.domain_base, host);
    if (label.empty()) continue;
    auto held = impl->store->FindSubdomainByName(label);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      return base::Fail(base::Errorf(
          "host {} is the registered subdomain {}; give the relay another host, or release the "
          "name (agent revoke) first",
          base::Quote(host), base::Quote(label)));
    }
  }
  auto key = LoadOrCreateKey(o.data_dir);
  if (!key) return std::unexpected(key.error());
  impl->key = std::move(*key);
  if (auto n = impl->store->PurgeExpired(std::time(nullptr)); !n) {
    return std::unexpected(n.error());
  }

  if (!o.tls_listen.empty()) {
    auto ctx = tlsContext(o.tls_cert, o.tls_key);
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls = std::move(*ctx);
  }
  // The TLS entry: its own wildcard certificate, or the HTTPS one.
  std::string entryCert = o.tcp_tls_cert.empty() ? o.tls_cert : o.tcp_tls_cert;
  std::string entryKey = o.tcp_tls_cert.empty() ? o.tls_key : o.tcp_tls_key;
  if (!o.tcp_entry.empty() && !entryCert.empty() && !entryKey.empty()) {
    auto ctx = tlsContext(entryCert, entryKey);
    if (!ctx) return std::unexpected(ctx.error());
    impl->entryTls = std::move(*ctx);
  }
  impl->portRange = ParsePortRange(o.tcp_port_range);  // checked by Finish
  for (std::string_view rest = o.tcp_entry; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string addr(base::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (addr.empty()) continue;
    auto acc = BindListener(impl->mainIoc(), addr);
    if (!acc) return std::unexpected(base::Wrapf(acc.error(), "TCP entry"));
    Impl::Entry e;
    e.acc = std::move(*acc);
    e.addr = EndpointText(*e.acc);
    boost::system::error_code ec;
    e.port = e.acc->local_endpoint(ec).port();
    impl->entries.push_back(std::move(e));
  }
  if (!o.listen.empty()) {
    auto acc = BindListener(impl->mainIoc(), o.listen);
    if (!acc) return std::unexpected(acc.error());
    impl->plain = std::move(*acc);
    impl->httpAddr = EndpointText(*impl->plain);
  }
  if (!o.tls_listen.empty()) {
    auto acc = BindListener(impl->mainIoc(), o.tls_listen);
    if (!acc) return std::unexpected(acc.error());
    impl->secure = std::move(*acc);
    impl->tlsAddr = EndpointText(*impl->secure);
  }

  impl->startServing();
  for (auto& io : impl->iocs) impl->threads.emplace_back([io = io.get()] { io->run(); });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::string Relay::HttpAddress() const { return impl_->httpAddr; }
std::string Relay::TlsAddress() const { return impl_->tlsAddr; }
std::vector<std::string> Relay::TcpEntryAddresses() const {
  std::vector<std::string> out;
  for (const auto& e : impl_->entries) out.push_back(e.addr);
  return out;
}

void Relay::Shutdown(std::chrono::milliseconds limit) {
  if (impl_->stopping.exchange(true)) return;
  impl_->beginShutdown();
  {
    std::unique_lock lock(impl_->liveMu);
    impl_->liveCv.wait_for(lock, limit, [&] { return impl_->live == 0; });
  }
  for (auto& io : impl_->iocs) io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->storePool.join();
  impl_->maintPool.join();
  // What is still pending (connections that did not finish in time) is
  // destroyed here, before the state it refers to.
  impl_->plain.reset();
  impl_->secure.reset();
  impl_->entries.clear();
  impl_->exclusive.clear();
  impl_->acceptorStrand.reset();
  impl_->keepRunning.clear();
  impl_->iocs.clear();
}

}  // namespace pelora::kaviorelay
