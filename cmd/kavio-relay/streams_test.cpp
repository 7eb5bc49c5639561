// kavio-relay's stream side as a program: TCP services registered by a
// tunnel client, the shared TCP entry (plain handshake and TLS by server
// name), exclusive ports, visitors' WebSockets and the flow-control
// extension. First against a scripted client (Peer), then with the real
// kavio-client in front of real services: Redis through tcp-proxy, and
// OpenSSH's sshd through ssh-proxy and the TLS entry.
//
// Test host names under relay.test exist nowhere: programs that must
// resolve them (kavio-client's proxies, ssh) run in a mount namespace of
// their own whose /etc/hosts maps them to 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pwd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "cmd/kavio-relay/test_peers.h"
#include "internal/base/text.h"

namespace {

using namespace relaytest;

std::string clientBin() {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/kavio-client";
}

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A received TCP frame, owning its bytes.
struct Frame {
  std::string id, payload;
};
std::optional<Frame> nextFrame(Peer& p) {
  auto raw = p.Frame();
  auto f = raw ? wire::ParseFrame(*raw) : std::nullopt;
  if (!f) return std::nullopt;
  return Frame{std::string(f->stream_id), std::string(f->payload)};
}

std::string frameOf(const std::string& id, std::string_view payload) {
  std::string f;
  EXPECT_TRUE(wire::AppendFrame(f, id, payload));
  return f;
}

// ---- visitors ----

// A loopback TCP connection whose reads and writes give up after 15 s.
class Conn {
 public:
  // rcvbuf > 0 fixes the receive buffer (no auto-tuning), so that a visitor
  // that does not read soon stops taking data.
  explicit Conn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // n bytes, or fewer when the connection ends (or the limit passes).
  std::string Recv(size_t n, size_t chunk = 64 * 1024) {
    std::string out;
    std::string buf(chunk, '\0');
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf.data(), std::min(chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
  }
  // Up to and including "\r\n"; at most 256 bytes.
  std::string Line() {
    std::string line;
    char c;
    while (line.size() < 256 && !line.ends_with("\r\n") && ::recv(fd_, &c, 1, 0) == 1) line += c;
    return line;
  }
  // What comes until the end of the stream; *broke tells a reset (or the
  // limit) from an orderly end.
  std::string RecvToEnd(bool* broke = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        if (broke) *broke = got < 0;
        return out;
      }
      out.append(buf, static_cast<size_t>(got));
    }
  }
  int fd() const { return fd_; }
  bool connected = false;

 private:
  int fd_ = -1;
};

// A TLS visitor that sends a server name and checks the certificate
// against the test CA.
class TlsConn {
 public:
  TlsConn(int port, const std::string& serverName, const std::string& caFile) : tcp_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_.fd());
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
    ok = tcp_.connected && SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Send(std::string_view s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // n bytes, or fewer when the session ends.
  std::string Recv(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Whether the session ends with the peer's close_notify (and not a
  // reset, or the time limit) before any more data.
  bool EndsCleanly() {
    char c;
    return SSL_read(ssl_, &c, 1) <= 0 && SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
  }
  bool ok = false;

 private:
  Conn tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A WebSocket visitor of the relay's HTTP entry (Beast). The opening
// handshake starts at once and completes only when the relay answers; every
// wait after that is bounded.
class WsVisitor {
 public:
  WsVisitor(int port, const std::string& host, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}, int rcvbuf = 0)
      : ws_(ioc_) {
    auto& lower = beast::get_lowest_layer(ws_);
    lower.socket().open(tcp::v4());
    if (rcvbuf > 0) lower.socket().set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    lower.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    lower.expires_after(30s);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.async_handshake(res_, host, target, [this](beast::error_code) { answered_ = true; });
  }
  // Whether the relay has answered the handshake, without waiting for it.
  bool Answered() {
    ioc_.poll();
    return answered_;
  }
  // Waits for the answer: its status (101 when upgraded).
  int Status() {
    run([&] { return answered_; });
    return res_.result_int();
  }
  const websocket::response_type& response() const { return res_; }

  void Send(bool text, const std::string& data) {
    bool sent = false;
    ws_.text(text);
    ws_.async_write(asio::buffer(data), [&](beast::error_code, size_t) { sent = true; });
    run([&] { return sent; });
  }
  struct Msg {
    bool closed = false;
    uint16_t code = 0;  // the close code, when closed
    bool text = false;
    std::string data;
  };
  Msg Read() {
    beast::flat_buffer buf;
    bool got = false;
    beast::error_code ec;
    ws_.async_read(buf, [&](beast::error_code e, size_t) {
      got = true;
      ec = e;
    });
    run([&] { return got; });
    Msg m;
    if (ec) {
      m.closed = true;
      m.code = static_cast<uint16_t>(ws_.reason().code);
      return m;
    }
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  void Close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run([&] { return done; });
  }

 private:
  template <class Done>
  void run(Done done) {
    beast::get_lowest_layer(ws_).expires_after(15s);
    ioc_.restart();
    while (!done() && ioc_.run_one() > 0) {
    }
  }
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type res_;
  bool answered_ = false;
};

// ---- set-up ----

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// n ports on 127.0.0.1 that nothing uses right now (below the ephemeral
// range, so that outgoing connections do not take them meanwhile): the
// -tcp-port-range value and the first port.
std::pair<std::string, int> freeRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; attempt++) {
    int lo = 20000 + static_cast<int>(rng() % 10000);
    bool ok = true;
    for (int p = lo; p < lo + n && ok; p++) ok = canBind(p);
    if (ok) return {"127.0.0.1:" + std::to_string(lo) + "-" + std::to_string(lo + n - 1), lo};
  }
  throw std::runtime_error("no free port range");
}

// A registered subdomain's tunnel token, through the management API.
std::string registerSubdomain(const Relay& relay, const std::string& dataDir,
                              const std::string& name) {
  static int agents = 0;
  std::string agent = addAgent(dataDir, "agent-" + std::to_string(++agents));
  auto reg = curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody(name), agent);
  if (reg.status != 200) throw std::runtime_error("register " + name + ": " + reg.body);
  return std::string(subdomainOf(reg).at("token").as_string());
}

// A scripted client holding the tunnel of subdomain `name`.
std::unique_ptr<Peer> subdomainPeer(const Relay& relay, const std::string& dataDir,
                                    const std::string& name) {
  auto p = std::make_unique<Peer>(
      relay.port, "key=" + registerSubdomain(relay, dataDir, name) + "&client_id=pc-" + name);
  if (!p->Next<wire::Connected>()) throw std::runtime_error("no connected for " + name);
  return p;
}

wire::TcpRegistered registerPorts(Peer& p, const std::vector<wire::TcpRegisterService>& services) {
  p.Reply(wire::TcpRegister{services});
  auto r = p.Next<wire::TcpRegistered>();
  EXPECT_TRUE(r);
  return r.value_or(wire::TcpRegistered{});
}

// A visitor through the plain entry, answered OK: the stream the client
// is asked to open for it.
wire::TcpOpen openPlain(Conn& v, Peer& client, const std::string& label, int port) {
  v.Send("KAVIO/1 " + label + " " + std::to_string(port) + "\r\n");
  EXPECT_EQ(v.Line(), "OK\r\n");
  auto open = client.Next<wire::TcpOpen>();
  EXPECT_TRUE(open);
  return open.value_or(wire::TcpOpen{});
}

// Whether the relay sent a frame before this point: a ping round trip
// reads everything it sent before its pong. (The relay must ping a quiet
// client often, -ping-interval 100ms: its pings are the messages that
// carry the read past the pong.)
bool sentAFrame(Peer& p, const std::string& tag) {
  p.Ping(tag);
  EXPECT_TRUE(p.AwaitPong(tag));
  return p.FrameStashed();
}

// A throwaway CA and a wildcard certificate for *.relay.test, made with
// the openssl program: ca.pem, wild.pem and wild.key in dir.
void makeCerts(const std::string& dir) {
  Child c({"/bin/sh", "-c",
           "cd \"$0\" && "
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
           "-out ca.pem -days 1 -subj /CN=kavio-test-ca -addext basicConstraints=critical,CA:TRUE "
           "-addext keyUsage=critical,keyCertSign,cRLSign && "
           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wild.key "
           "-out wild.csr -subj '/CN=*.relay.test' && "
           "printf 'subjectAltName=DNS:*.relay.test\\nbasicConstraints=critical,CA:FALSE\\n' > "
           "ext.cnf && "
           "openssl x509 -req -in wild.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
           "-extfile ext.cnf -out wild.pem",
           dir});
  ASSERT_EQ(c.Wait(60s), 0) << c.Output();
}

// argv with /etc/hosts replaced by `hosts` (names of the test mapped to
// 127.0.0.1), in a mount namespace of its own: nothing outside sees it.
std::vector<std::string> withHosts(const std::string& hosts, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"/usr/bin/unshare",
                                  ::geteuid() == 0 ? "-m" : "-rm",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                  hosts};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Why the tests cannot make such a namespace here; empty when they can.
std::string namespaceProblem() {
  if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare (util-linux) is not installed";
  Child probe(withHosts("/etc/hosts", {"/bin/true"}));
  return probe.Wait(15s) == 0 ? "" : "cannot make a mount namespace: " + probe.Output();
}

std::unique_ptr<Child> startClient(const std::string& home, int relayPort,
                                   std::vector<std::string> args) {
  std::vector<std::string> argv = {clientBin(), "-s", "127.0.0.1:" + std::to_string(relayPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(
      argv, std::vector<std::string>{"HOME=" + home, "TMPDIR=" + home, "KORVA_DAEMON"});
}

// ---- with a scripted client ----

TEST(Streams, RegistrationPlacesServicesOnEntriesOrExclusivePorts) {
  TempDir d;
  auto [range, lo] = freeRange(3);
  Relay relay(d.path,
              {"-tcp-entry", "127.0.0.1:0,127.0.0.1:0", "-tcp-port-range", range, "-verbose"});
  ASSERT_EQ(relay.entryPorts.size(), 2u) << relay.child->Output();
  const int64_t e1 = relay.entryPorts[0], e2 = relay.entryPorts[1];
  auto web = subdomainPeer(relay, d.path, "web");

  // The entry with the service's own port, else the first entry; a public
  // port this tunnel already uses falls back to an exclusive port; what is
  // not a port is left out.
  auto reg = registerPorts(
      *web, {{e2, "tcp-e2"}, {5432, "postgresql"}, {6379, "redis"}, {70000, "tcp-70000"}});
  EXPECT_EQ(reg.subdomain_host, "web.relay.test") << relay.child->Output();
  EXPECT_EQ(reg.services, (std::vector<wire::TcpService>{{"tcp-e2", e2, e2, "subdomain"},
                                                         {"postgresql", 5432, e1, "subdomain"},
                                                         {"redis", 6379, lo, "port"}}));
  EXPECT_TRUE(relay.child->WaitLine("local port 70000 is not a port"));

  // A registration replaces the last one; its exclusive port is free again.
  auto again = registerPorts(*web, {{6379, "redis"}});
  EXPECT_EQ(again.services, (std::vector<wire::TcpService>{{"redis", 6379, e1, "subdomain"}}));

  // A free tunnel gets exclusive ports only, while the range lasts.
  Peer free(relay.port, "client_id=free-1");
  auto hello = free.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  auto fr = registerPorts(free, {{22, "ssh"}, {80, "tcp-80"}, {81, "tcp-81"}, {82, "tcp-82"}});
  EXPECT_EQ(fr.subdomain_host, "");
  EXPECT_EQ(fr.services, (std::vector<wire::TcpService>{{"ssh", 22, lo, "port"},
                                                        {"tcp-80", 80, lo + 1, "port"},
                                                        {"tcp-81", 81, lo + 2, "port"}}));
  EXPECT_TRUE(relay.child->WaitLine("local port 82 left out: no free port in"));

  // An exclusive port's visitor becomes a stream of its service at once.
  {
    Conn v(lo + 1);
    auto open = free.Next<wire::TcpOpen>();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->local_port, 80);
    EXPECT_EQ(open->window, 0);
  }
  // The tunnel's end closes its exclusive ports (soon after; no event to wait for).
  free.Close();
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !closed && std::chrono::steady_clock::now() < until;) {
    closed = !Conn(lo).connected;
  }
  EXPECT_TRUE(closed);
}

TEST(Streams, PlainEntryAnswersOKOrOneRefusalLine) {
  TempDir d;
  Relay relay(d.path, {"-tcp-entry", "127.0.0.1:0", "-verbose"});
  const int e = relay.entryPort;
  const std::string ep = std::to_string(e);
  auto web = subdomainPeer(relay, d.path, "web");
  registerPorts(*web, {{5432, "postgresql"}});
  struct {
    const char* name;
    std::string send, answer;
  } cases[] = {
      {"no such tunnel", "KAVIO/1 nosuch " + ep + "\r\n", "ERR no such tunnel\r\n"},
      {"not a name", "KAVIO/1 we_b " + ep + "\r\n", "ERR no such tunnel\r\n"},
      {"no service on the port", "KAVIO/1 web 1\r\n", "ERR no such service\r\n"},
      {"no port", "KAVIO/1 web\r\n", "ERR bad handshake\r\n"},
      {"another protocol", "GET / HTTP/1.1\r\nHost: web\r\n\r\n", "ERR bad handshake\r\n"},
      {"no line end in 80 bytes", std::string(200, 'K'), "ERR bad handshake\r\n"},
  };
  for (const auto& c : cases) {
    Conn v(e);
    v.Send(c.send);
    EXPECT_EQ(v.Line(), c.answer) << c.name;
    bool broke = true;
    EXPECT_EQ(v.RecvToEnd(&broke), "") << c.name;  // and nothing else
    EXPECT_FALSE(broke) << c.name;
  }

  // Labels in any case, up to the longest a name has (63 bytes). A client
  // that cannot reach its service closes the stream before opening it: the
  // visitor, told OK already, gets nothing more.
  std::string longName(63, 'n');
  auto longPeer = subdomainPeer(relay, d.path, longName);
  registerPorts(*longPeer, {{5432, "postgresql"}});
  for (auto [label, peer] : {std::pair<std::string, Peer*>{"WEB", web.get()},
                             std::pair<std::string, Peer*>{longName, longPeer.get()}}) {
    Conn v(e);
    auto open = openPlain(v, *peer, label, e);
    EXPECT_EQ(open.local_port, 5432) << label;
    peer->Reply(wire::TcpClose{open.stream_id});
    bool broke = true;
    EXPECT_EQ(v.RecvToEnd(&broke), "") << label;
    EXPECT_FALSE(broke) << label;
  }
}

TEST(Streams, BytesWaitForTcpOpenedThenFlowBothWays) {
  TempDir d;
  auto [range, lo] = freeRange(1);
  Relay relay(d.path,
              {"-tcp-entry", "127.0.0.1:0", "-tcp-port-range", range, "-ping-interval", "100ms"});
  const int e = relay.entryPort;
  auto web = subdomainPeer(relay, d.path, "web");
  auto reg = registerPorts(*web, {{5432, "postgresql"}, {22, "ssh"}});  // ssh falls back to lo

  // Client-first bytes, sent with the handshake line itself, wait for tcp_opened.
  Conn v(e);
  v.Send("KAVIO/1 web " + std::to_string(e) + "\r\nclient speaks first");
  EXPECT_EQ(v.Line(), "OK\r\n");
  auto open = web->Next<wire::TcpOpen>();
  ASSERT_TRUE(open);
  const std::string id = open->stream_id;
  EXPECT_EQ(open->local_port, 5432);
  EXPECT_EQ(open->window, 0);  // no flow control offered
  EXPECT_FALSE(sentAFrame(*web, "before-opened"));
  web->Reply(wire::TcpOpened{id});
  auto first = nextFrame(*web);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->payload, "client speaks first");

  // 3 MB each way, intact, in frames of at most 256 KiB.
  const std::string up = randomBytes(3'000'000, 1), down = randomBytes(3'000'000, 2);
  std::thread sender([&] { v.Send(up); });
  std::string got;
  while (got.size() < up.size()) {
    auto f = nextFrame(*web);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->id, id);
    ASSERT_LE(f->payload.size(), wire::kMaxFramePayload);
    got += f->payload;
  }
  sender.join();
  EXPECT_TRUE(got == up);
  for (size_t off = 0; off < down.size(); off += wire::kMaxFramePayload) {
    web->SendBinary(frameOf(id, std::string_view(down).substr(off, wire::kMaxFramePayload)));
  }
  EXPECT_TRUE(v.Recv(down.size()) == down);

  // The client's tcp_close: what it sent before still arrives, then an orderly end.
  web->SendBinary(frameOf(id, "last words"));
  web->Reply(wire::TcpClose{id});
  bool broke = true;
  EXPECT_EQ(v.RecvToEnd(&broke), "last words");
  EXPECT_FALSE(broke);

  // A server-first service on an exclusive port: no handshake, the banner
  // comes first.
  ASSERT_EQ(reg.services.size(), 2u);
  ASSERT_EQ(reg.services[1].public_port, lo);
  {
    Conn x(lo);
    auto o = web->Next<wire::TcpOpen>();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->local_port, 22);
    EXPECT_NE(o->stream_id, id);
    web->Reply(wire::TcpOpened{o->stream_id});
    web->SendBinary(frameOf(o->stream_id, "SSH-2.0-test\r\n"));
    EXPECT_EQ(x.Line(), "SSH-2.0-test\r\n");
    x.Send("SSH-2.0-visitor\r\n");
    auto f = nextFrame(*web);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "SSH-2.0-visitor\r\n");
    // The visitor's end reaches the client as tcp_close for that stream.
  }
  auto o = web->Next<wire::TcpClose>();
  ASSERT_TRUE(o);

  // A visitor that half-closes after its request still gets the answer.
  Conn h(lo);
  auto ho = web->Next<wire::TcpOpen>();
  ASSERT_TRUE(ho);
  web->Reply(wire::TcpOpened{ho->stream_id});
  h.Send("PING\r\n");
  ::shutdown(h.fd(), SHUT_WR);
  auto ping = nextFrame(*web);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, "PING\r\n");
  web->SendBinary(frameOf(ho->stream_id, "+PONG\r\n"));
  EXPECT_EQ(h.RecvToEnd(&broke), "+PONG\r\n");
  EXPECT_FALSE(broke);
  auto hc = web->Next<wire::TcpClose>();
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->stream_id, ho->stream_id);
}

TEST(Streams, TLSEntryPicksTheSubdomainByServerName) {
  TempDir d;
  makeCerts(d.path);
  const std::string ca = d.path + "/ca.pem";
  Relay relay(d.path + "/data", {"-tcp-entry", "127.0.0.1:0", "-tcp-tls-cert", d.path + "/wild.pem",
                                 "-tcp-tls-key", d.path + "/wild.key"});
  const int e = relay.entryPort;
  auto web = subdomainPeer(relay, d.path + "/data", "web");
  auto db = subdomainPeer(relay, d.path + "/data", "db");
  registerPorts(*web, {{22, "ssh"}});
  registerPorts(*db, {{22, "ssh"}});

  TlsConn v(e, "db.relay.test", ca);
  ASSERT_TRUE(v.ok);
  auto open = db->Next<wire::TcpOpen>();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->local_port, 22);
  db->Reply(wire::TcpOpened{open->stream_id});
  db->SendBinary(frameOf(open->stream_id, "SSH-2.0-db\r\n"));
  EXPECT_EQ(v.Recv(12), "SSH-2.0-db\r\n");
  v.Send("hello db");
  auto f = nextFrame(*db);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "hello db");

  // The client's close ends the session while the visitor is idle.
  db->Reply(wire::TcpClose{open->stream_id});
  EXPECT_TRUE(v.EndsCleanly());

  // A name without a tunnel: the session ends without a stream.
  TlsConn none(e, "nosuch.relay.test", ca);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.EndsCleanly());
  // The plain handshake on the same port, for the other tunnel.
  Conn plain(e);
  EXPECT_EQ(openPlain(plain, *web, "web", e).local_port, 22);
  EXPECT_FALSE(db->Stashed<wire::TcpOpen>());
}

TEST(Streams, VisitorWebSocketsThroughTheTunnel) {
  TempDir d;
  Relay relay(d.path, {"-ping-interval", "100ms"});
  auto web = subdomainPeer(relay, d.path, "web");

  WsVisitor v(relay.port, "web.relay.test", "/chat?room=1",
              {{"Origin", "http://web.relay.test"}, {"X-Custom", "yes"}});
  auto up = web->Next<wire::WsUpgrade>();
  ASSERT_TRUE(up);
  const std::string id = up->stream_id;
  EXPECT_EQ(up->url, "/chat?room=1");
  EXPECT_EQ(up->method, "GET");
  EXPECT_EQ(up->host, "web.relay.test");
  EXPECT_EQ(up->headers["Origin"], "http://web.relay.test");
  EXPECT_EQ(up->headers["X-Custom"], "yes");
  EXPECT_EQ(up->headers["Sec-Websocket-Version"], "13");
  // No 101 before the client has opened its side.
  web->Ping("wait");
  ASSERT_TRUE(web->AwaitPong("wait"));
  EXPECT_FALSE(v.Answered());
  web->Reply(wire::TcpOpened{id});
  ASSERT_EQ(v.Status(), 101);

  // Messages both ways, with their types.
  const std::string bin = randomBytes(100'000, 3);
  v.Send(true, "hello");
  v.Send(false, bin);
  auto m1 = web->Next<wire::WsData>();
  auto m2 = web->Next<wire::WsData>();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, (wire::WsData{id, 1, "hello", true}));
  EXPECT_EQ(*m2, (wire::WsData{id, 2, bin, true}));
  // Only types 1 and 2, and only data that decodes, reach the visitor.
  web->Send(R"({"data":"aGk=","msg_type":3,"stream_id":")" + id + R"(","type":"ws_data"})");
  web->Send(R"({"data":"@@@","msg_type":1,"stream_id":")" + id + R"(","type":"ws_data"})");
  web->Reply(wire::WsData{id, 1, "hi", true});
  web->Reply(wire::WsData{id, 2, bin, true});
  auto r1 = v.Read();
  auto r2 = v.Read();
  EXPECT_TRUE(r1.text);
  EXPECT_EQ(r1.data, "hi");
  EXPECT_FALSE(r2.text);
  EXPECT_TRUE(r2.data == bin);
  // The client's tcp_close closes the visitor's WebSocket normally.
  web->Reply(wire::TcpClose{id});
  auto end = v.Read();
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.code, 1000);

  // A free tunnel's visitor by path code; the visitor's close reaches the
  // client as tcp_close.
  Peer free(relay.port, "client_id=ws-free");
  auto hello = free.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  {
    WsVisitor w(relay.port, "relay.test", "/" + hello->tunnel_code + "/live");
    auto fup = free.Next<wire::WsUpgrade>();
    ASSERT_TRUE(fup);
    EXPECT_EQ(fup->url, "/live");
    free.Reply(wire::TcpOpened{fup->stream_id});
    ASSERT_EQ(w.Status(), 101);
    w.Close();
    auto closed = free.Next<wire::TcpClose>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->stream_id, fup->stream_id);
  }

  // Refusals before the 101.
  struct {
    const char* name;
    std::function<void(const std::string& id)> refuse;
    int status;
    std::string text;
  } cases[] = {
      {"tcp_close", [&](const std::string& sid) { web->Reply(wire::TcpClose{sid}); }, 502,
       "could not open the WebSocket"},
      {"ws_close",
       [&](const std::string& sid) {
         web->Reply(wire::WsClose{sid, "no local HTTP service configured"});
       },
       503, "no local web service"},
  };
  for (const auto& c : cases) {
    WsVisitor r(relay.port, "web.relay.test", "/x");
    auto rup = web->Next<wire::WsUpgrade>();
    ASSERT_TRUE(rup) << c.name;
    c.refuse(rup->stream_id);
    EXPECT_EQ(r.Status(), c.status) << c.name;
    EXPECT_NE(r.response().body().find(c.text), std::string::npos) << r.response().body();
  }

  // A visitor that takes nothing while the client sends on is cut, and the
  // client hears of it.
  WsVisitor slow(relay.port, "web.relay.test", "/flood", {}, 64 * 1024);
  auto sup = web->Next<wire::WsUpgrade>();
  ASSERT_TRUE(sup);
  web->Reply(wire::TcpOpened{sup->stream_id});
  ASSERT_EQ(slow.Status(), 101);
  const std::string chunk = randomBytes(512 * 1024, 4);
  for (int i = 0; i < 40; i++) web->Reply(wire::WsData{sup->stream_id, 2, chunk, true});
  auto cut = web->Next<wire::TcpClose>();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stream_id, sup->stream_id);
}

// A visitor slower than the client: with the extension the client slows
// down and nothing is lost; without it the stream is cut, as is a client
// that does not keep to the relay's window.
TEST(Streams, SlowVisitorsWithAndWithoutFlowControl) {
  TempDir d;
  Relay relay(d.path, {"-tcp-entry", "127.0.0.1:0", "-ping-interval", "100ms"});
  const int e = relay.entryPort;
  constexpr int64_t kClientWindow = 256 * 1024;
  constexpr int64_t kRelayWindow = 1 << 20;
  auto web = subdomainPeer(relay, d.path, "web");
  web->Reply(wire::ClientInfo{"localhost", 0, kClientWindow});
  registerPorts(*web, {{5432, "postgresql"}});

  Conn v(e, 64 * 1024);
  auto open = openPlain(v, *web, "web", e);
  const std::string id = open.stream_id;
  EXPECT_EQ(open.window, kRelayWindow);
  web->Reply(wire::TcpOpened{id});

  // Visitor to client: never more than the client's window ahead of its acks.
  const std::string up = randomBytes(4 * kClientWindow * 4, 5);
  std::thread sender([&] { v.Send(up); });
  std::string got;
  int64_t acked = 0;
  while (got.size() < up.size()) {
    auto f = nextFrame(*web);
    ASSERT_TRUE(f);
    got += f->payload;
    int64_t unacked = static_cast<int64_t>(got.size()) - acked;
    ASSERT_LE(unacked, kClientWindow);
    if (unacked == kClientWindow) {
      EXPECT_FALSE(sentAFrame(*web, "full-" + std::to_string(acked)));
      web->Reply(wire::TcpAck{id, kClientWindow});
      acked += kClientWindow;
    }
  }
  sender.join();
  EXPECT_TRUE(got == up);

  // Client to visitor: 24 MiB to a visitor with a small buffer that reads
  // 1 KiB at a time, sent only as the relay's acks allow.
  const std::string down = randomBytes(24 << 20, 6);
  std::string received;
  std::thread reader([&] { received = v.Recv(down.size(), 1024); });
  int64_t credit = open.window;
  for (size_t sent = 0; sent < down.size();) {
    if (credit == 0) {
      auto ack = web->Next<wire::TcpAck>();
      ASSERT_TRUE(ack);
      ASSERT_EQ(ack->stream_id, id);
      credit += ack->bytes;
      continue;
    }
    size_t n = std::min({static_cast<size_t>(credit), wire::kMaxFramePayload, down.size() - sent});
    web->SendBinary(frameOf(id, std::string_view(down).substr(sent, n)));
    sent += n;
    credit -= static_cast<int64_t>(n);
  }
  reader.join();
  EXPECT_TRUE(received == down) << received.size() << " of " << down.size() << " bytes";
  while (credit < kRelayWindow) {  // every byte is acknowledged once written
    auto ack = web->Next<wire::TcpAck>();
    ASSERT_TRUE(ack);
    credit += ack->bytes;
  }
  EXPECT_EQ(credit, kRelayWindow);
  EXPECT_FALSE(web->Stashed<wire::TcpClose>());

  // A client that ignores the window is cut once its bytes go beyond it.
  const std::string flood = randomBytes(wire::kMaxFramePayload, 7);
  {
    Conn w(e, 64 * 1024);
    auto o = openPlain(w, *web, "web", e);
    web->Reply(wire::TcpOpened{o.stream_id});
    for (int i = 0; i < 96; i++) web->SendBinary(frameOf(o.stream_id, flood));  // 24 MiB
    auto cut = web->Next<wire::TcpClose>();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->stream_id, o.stream_id);
  }

  // Without the extension: tcp_open has no window, and a visitor that takes
  // nothing is cut when its queue goes above the bound.
  auto plain = subdomainPeer(relay, d.path, "plain");
  registerPorts(*plain, {{5432, "postgresql"}});
  Conn s(e, 64 * 1024);
  auto po = openPlain(s, *plain, "plain", e);
  EXPECT_EQ(po.window, 0);
  plain->Reply(wire::TcpOpened{po.stream_id});
  for (int i = 0; i < 96; i++) plain->SendBinary(frameOf(po.stream_id, flood));
  auto cut = plain->Next<wire::TcpClose>();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stream_id, po.stream_id);
  bool broke = false;
  std::string part = s.RecvToEnd(&broke);
  EXPECT_TRUE(broke);
  EXPECT_LT(part.size(), 96 * flood.size());
}

// ---- with the real kavio-client ----

TEST(RealClient, TcpProxyToRedis) {
  if (::access("/usr/bin/redis-server", X_OK) != 0 || ::access("/usr/bin/redis-cli", X_OK) != 0) {
    GTEST_SKIP() << "redis-server and redis-cli are not installed (scripts/deps installs them)";
  }
  if (auto why = namespaceProblem(); !why.empty()) GTEST_SKIP() << why;
  TempDir d;
  const int redisPort = pelora::testsupport::FreePort();
  const std::string rp = std::to_string(redisPort);
  Child redis({"/usr/bin/redis-server", "--port", rp, "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--dir", d.path});
  ASSERT_TRUE(redis.WaitLine("Ready to accept connections")) << redis.Output();
  Relay relay(d.path + "/data", {"-tcp-entry", "127.0.0.1:0"});
  const std::string ep = std::to_string(relay.entryPort);
  auto client =
      startClient(d.path, relay.port,
                  {"-k", registerSubdomain(relay, d.path + "/data", "cache"), "--tcp-ports", rp});
  ASSERT_TRUE(client->WaitLine("(subdomain: cache.relay.test:" + ep + ")")) << client->Output();
  const std::string hosts = d.path + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 cache.relay.test\n";

  // Pipe mode: the request, the end of input, and the answer still comes.
  Child ping(withHosts(
      hosts,
      {"/bin/sh", "-c", "printf 'PING\\r\\n' | exec \"$0\" tcp-proxy cache.relay.test \"$1\"",
       clientBin(), ep}));
  EXPECT_EQ(ping.Wait(30s), 0) << ping.Output();
  EXPECT_NE(ping.Output().find("+PONG"), std::string::npos) << ping.Output();

  // A value of 1 MB in and out in one pipe.
  std::string value(1'000'000, 'v');
  std::mt19937 rng(8);
  for (char& c : value) c = static_cast<char>('a' + rng() % 26);
  const std::string commands = d.path + "/commands";
  std::ofstream(commands, std::ios::binary)
      << "*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$" << value.size() << "\r\n"
      << value << "\r\n*2\r\n$3\r\nGET\r\n$3\r\nbig\r\n";
  Child big(
      withHosts(hosts, {"/bin/sh", "-c", "exec \"$0\" tcp-proxy cache.relay.test \"$1\" < \"$2\"",
                        clientBin(), ep, commands}));
  EXPECT_EQ(big.Wait(30s), 0) << big.Output().substr(0, 300);
  EXPECT_NE(big.Output().find("+OK\r\n$1000000\r\n" + value), std::string::npos);

  // Bridge mode, with redis-cli as the application.
  const std::string local = std::to_string(pelora::testsupport::FreePort());
  Child bridge(withHosts(hosts, {clientBin(), "tcp-proxy", "-l", local, "cache.relay.test", ep}));
  ASSERT_TRUE(bridge.WaitLine("listening on 127.0.0.1:" + local)) << bridge.Output();
  for (const char* expect : {"41", "42"}) {
    Child cli({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", local, "INCRBY", "visits",
               std::string(expect) == "41" ? "41" : "1"});
    EXPECT_EQ(cli.Wait(30s), 0) << cli.Output();
    EXPECT_EQ(cli.Output(), std::string(expect) + "\n");
  }
}

TEST(RealClient, SshThroughTheTLSEntry) {
  for (const char* prog : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
    if (::access(prog, X_OK) != 0) {
      GTEST_SKIP() << prog << " is not installed (scripts/deps installs OpenSSH)";
    }
  }
  if (auto why = namespaceProblem(); !why.empty()) GTEST_SKIP() << why;
  TempDir d;
  const std::string dir = d.path;
  makeCerts(dir);

  // A private sshd on loopback: its own host key, key-only logins for the
  // current user.
  Child keys({"/bin/sh", "-c",
              "ssh-keygen -q -t ed25519 -N '' -f \"$0/hostkey\" && "
              "ssh-keygen -q -t ed25519 -N '' -f \"$0/userkey\" && "
              "cp \"$0/userkey.pub\" \"$0/authorized_keys\"",
              dir});
  ASSERT_EQ(keys.Wait(30s), 0) << keys.Output();
  const int sshPort = pelora::testsupport::FreePort();
  std::ofstream(dir + "/sshd_config") << "Port " << sshPort << "\nListenAddress 127.0.0.1\n"
                                      << "HostKey " << dir << "/hostkey\n"
                                      << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
                                      << "PasswordAuthentication no\n"
                                      << "KbdInteractiveAuthentication no\n"
                                      << "PubkeyAuthentication yes\nStrictModes no\nUsePAM no\n"
                                      << "PidFile none\nLogLevel INFO\n";
  std::vector<std::string> sshd = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
  if (::geteuid() == 0) {
    // As root sshd wants its privilege-separation folder under /run: a
    // private /run in a mount namespace of its own.
    sshd.insert(sshd.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && "
                               "exec \"$@\"",
                               "sh"});
  }
  Child server(sshd);
  ASSERT_TRUE(server.WaitLine("Server listening on 127.0.0.1 port " + std::to_string(sshPort)))
      << server.Output();

  Relay relay(dir + "/data", {"-tcp-entry", "127.0.0.1:0", "-tcp-tls-cert", dir + "/wild.pem",
                              "-tcp-tls-key", dir + "/wild.key", "-verbose"});
  const std::string ep = std::to_string(relay.entryPort);
  auto client = startClient(dir, relay.port,
                            {"-k", registerSubdomain(relay, dir + "/data", "box"), "--tcp-ports",
                             std::to_string(sshPort)});
  ASSERT_TRUE(client->WaitLine("(subdomain: box.relay.test:" + ep + ")")) << client->Output();

  const std::string hosts = dir + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 box.relay.test\n127.0.0.1 box.other.test\n";
  std::ofstream(dir + "/known_hosts")
      << "[box.relay.test]:" << ep << " " << readFile(dir + "/hostkey.pub");
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + dir + "/ca.pem", "HOME=" + dir};
  // ssh exactly as a user would run it, through ssh-proxy and the TLS entry.
  auto ssh = [&](const std::string& redirect, const std::string& command) {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$@\" " + redirect,
                                     "sh",
                                     "/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     dir + "/userkey",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "UserKnownHostsFile=" + dir + "/known_hosts",
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "ProxyCommand=" + clientBin() + " ssh-proxy %h %p",
                                     "-p",
                                     ep,
                                     "-l",
                                     ::getpwuid(::geteuid())->pw_name,
                                     "box.relay.test",
                                     command};
    return std::make_unique<Child>(withHosts(hosts, argv), env);
  };

  auto logs = [&] {
    return "\nSSHD\n" + server.Output() + "\nCLIENT\n" + client->Output() + "\nRELAY\n" +
           relay.child->Output();
  };
  auto hello = ssh("", "echo through the relay");
  EXPECT_EQ(hello->Wait(60s), 0) << hello->Output() << logs();
  EXPECT_EQ(hello->Output(), "through the relay\n");

  // 20 MB up and back down, intact.
  const std::string data = randomBytes(20'000'000, 9);
  std::ofstream(dir + "/src", std::ios::binary) << data;
  auto upload = ssh("< '" + dir + "/src'", "cat > '" + dir + "/copy'");
  EXPECT_EQ(upload->Wait(120s), 0) << upload->Output() << logs();
  EXPECT_TRUE(readFile(dir + "/copy") == data);
  auto download = ssh("> '" + dir + "/back'", "cat '" + dir + "/copy'");
  EXPECT_EQ(download->Wait(120s), 0) << download->Output() << logs();
  EXPECT_TRUE(readFile(dir + "/back") == data);

  // A host name the certificate does not cover fails with the client's lines.
  Child wrong(withHosts(hosts, {"/bin/sh", "-c",
                                "exec \"$0\" ssh-proxy box.other.test \"$1\" "
                                "< /dev/null",
                                clientBin(), ep}),
              env);
  EXPECT_EQ(wrong.Wait(60s), 1) << wrong.Output();
  auto lines = wrong.Lines();
  ASSERT_EQ(lines.size(), 4u) << wrong.Output();
  const std::string addr = "box.other.test:" + ep;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(lines[i].starts_with("ssh-proxy: TLS connection to " + addr + " failed (attempt " +
                                     std::to_string(i + 1) + "/3): certificate verify failed"))
        << lines[i];
  }
  EXPECT_TRUE(
      lines[3].starts_with("ssh-proxy: TLS connection to " + addr + " failed after 3 attempts"))
      << lines[3];
}

}  // namespace

namespace {

// A local HTTP service we did not write: Python's http.server, answering
// every POST with the body it read (Content-Length or chunked) and how it
// came (X-Framing).
const char* kEchoServer = R"PY(
import http.server, sys
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            framing, body = "chunked", b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            framing = "length"
            body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("X-Framing", framing)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print("port", server.server_port, flush=True)
server.serve_forever()
)PY";

// Visitors' uploads through the real kavio-client, which takes them in
// frames (request-bodies extension) and streams them into a real local
// service: with the visitor's length, or chunked when the visitor sent
// none, and larger than the client's window; every byte arrives.
TEST(RealClient, UploadsStreamIntoTheLocalService) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir d;
  const std::string script = d.path + "/echo.py";
  std::ofstream(script) << kEchoServer;
  Child echo({"/usr/bin/python3", script});
  auto portLine = echo.WaitLine("port ");
  ASSERT_TRUE(portLine) << echo.Output();
  const std::string localPort = portLine->substr(portLine->find(' ') + 1);
  Relay relay(d.path + "/data");
  auto client = startClient(d.path, relay.port, {"-p", localPort, "-host", "127.0.0.1"});
  auto codeLine = client->WaitLine("[OK] Tunnel code: ");
  ASSERT_TRUE(codeLine) << client->Output();
  const std::string code(pelora::base::TrimSpace(codeLine->substr(codeLine->find(": ") + 2)));
  const std::string rp = std::to_string(relay.port);

  struct {
    const char* name;
    size_t size;
    std::vector<std::string> curl;
    const char* framing;
  } cases[] = {
      {"small, with length", 5000, {}, "length"},
      {"above the window, with length", 2 << 20, {}, "length"},
      {"above the window, chunked", 1 << 20, {"-H", "Transfer-Encoding: chunked"}, "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upload = d.path + "/upload", back = d.path + "/back";
    const std::string body = randomBytes(c.size, static_cast<unsigned>(c.size));
    std::ofstream(upload, std::ios::binary) << body;
    std::vector<std::string> args = {"/usr/bin/curl",
                                     "-sS",
                                     "--max-time",
                                     "30",
                                     "--resolve",
                                     "relay.test:" + rp + ":127.0.0.1",
                                     "-D",
                                     "-",
                                     "-o",
                                     back,
                                     "--data-binary",
                                     "@" + upload};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    args.push_back("http://relay.test:" + rp + "/" + code + "/upload");
    Child visitor(args);
    ASSERT_EQ(visitor.Wait(40s), 0) << visitor.Output();
    EXPECT_NE(visitor.Output().find("HTTP/1.1 200"), std::string::npos) << visitor.Output();
    EXPECT_NE(visitor.Output().find(std::string("X-Framing: ") + c.framing), std::string::npos)
        << visitor.Output();
    const std::string got = readFile(back);
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";
  }
}

}  // namespace
