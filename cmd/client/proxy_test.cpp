// kavio-client's proxy subcommands as a program, against entries scripted
// here on loopback: a plain-TCP entry that takes the "KAVIO/1" line and
// answers as each case says, and a TLS entry whose certificate comes from a
// throwaway CA that the client trusts through SSL_CERT_FILE. Names resolve
// through the system: "localhost" is the host that reaches loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "cmd/client/test_helpers.h"

namespace {
using namespace kaviotest;
using pelora::testsupport::FreePort;
using pelora::testsupport::ListenLoopback;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

// ---- loopback helpers ----

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads up to and including "\r\n" (or the end); at most `limit` bytes.
std::string readLine(int fd, size_t limit = 256) {
  std::string line;
  char c;
  while (line.size() < limit && !line.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) line += c;
  return line;
}

// A client connection to 127.0.0.1:port whose reads give up after 10 s.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The send and receive queues of the loopback connection from port `local`
// to port `remote`, from /proc/net/tcp; nullopt when it is not listed.
std::optional<std::pair<long, long>> tcpQueues(int local, int remote) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  auto portOf = [](const std::string& addr) {
    return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
  };
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, loc, rem, state, queues;
    in >> slot >> loc >> rem >> state >> queues;
    if (portOf(loc) == local && portOf(rem) == remote) {
      return std::pair{std::stol(queues.substr(0, 8), nullptr, 16),
                       std::stol(queues.substr(9), nullptr, 16)};
    }
  }
  return std::nullopt;
}

// Waits (polling: no event tells a peer's read) until the peer of fd has
// read everything sent to it: our send queue and its receive queue empty.
void waitPeerRead(int fd) {
  sockaddr_in me{}, peer{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  int mine = ntohs(me.sin_port), theirs = ntohs(peer.sin_port);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = tcpQueues(mine, theirs), in = tcpQueues(theirs, mine);
    if (out && in && out->first == 0 && in->second == 0) return;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the client never read what the entry sent";
}

// ---- scripted entries ----

// How the plain entry answers the greeting line.
enum class Answer {
  kOk,          // "OK\r\n", then an echo service (see serve)
  kOkGreeting,  // "OK\r\n" and the service's greeting in the same write
  kOkSplit,     // "OK", and "\r\n" only once the client has read the "OK"
  kBusy,        // "ERR busy\r\n"
  kLongLine,    // 100 bytes and no line end
  kClose,       // closes without a word
  kSilent,      // says nothing, waits for the client to go
};

// A plain-TCP entry on 127.0.0.1, one thread per connection. Records the
// first line of each connection.
class PlainEntry {
 public:
  explicit PlainEntry(Answer a) : answer_(a) {
    listener_ = ListenLoopback(&port);
    accept_ = std::thread([this] {
      int c;
      while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] {
          serve(c);
          ::shutdown(c, SHUT_RDWR);  // closed (and the fd freed) by the destructor
        });
      }
    });
  }
  ~PlainEntry() {
    ::shutdown(listener_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(listener_);
  }
  std::vector<std::string> Greetings() {
    std::lock_guard lock(mu_);
    return greetings_;
  }
  int port = 0;

 private:
  void serve(int c) {
    std::string first = readLine(c);
    {
      std::lock_guard lock(mu_);
      greetings_.push_back(first);
    }
    switch (answer_) {
      case Answer::kOk:
        sendAll(c, "OK\r\n");
        break;
      case Answer::kOkGreeting:
        sendAll(c, "OK\r\n+WELCOME\r\n");
        break;
      case Answer::kOkSplit:
        sendAll(c, "OK");
        waitPeerRead(c);
        sendAll(c, "\r\n");
        break;
      case Answer::kBusy:
        sendAll(c, "ERR busy\r\n");
        return;
      case Answer::kLongLine:
        sendAll(c, std::string(100, 'x'));
        readToEnd(c);
        return;
      case Answer::kClose:
        return;
      case Answer::kSilent:
        readToEnd(c);
        return;
    }
    // Echoes each line at once, but answers "PING" only at the client's end
    // of stream: a client that closes there instead of half-closing misses it.
    std::string pongs;
    for (std::string line; !(line = readLine(c)).empty();) {
      if (line == "PING\r\n") {
        pongs += "+PONG\r\n";
      } else {
        sendAll(c, line);
      }
    }
    sendAll(c, pongs);
  }

  Answer answer_;
  int listener_ = -1;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> greetings_;
};

// A throwaway CA and two server certificates signed by it: one for
// "localhost", one for "ssh.relay.test".
struct Certs {
  Certs() {
    std::string script = R"(cd "$0" &&
      printf '[req]\ndistinguished_name=dn\n[dn]\n[leaf]\nbasicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost\n[other]\nbasicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:ssh.relay.test\n' > leaf.cnf &&
      key='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2' &&
      openssl req -x509 $key -keyout ca.key -out ca.pem -subj /CN=test-ca &&
      openssl req -x509 $key -config leaf.cnf -extensions leaf -keyout localhost.key -out localhost.pem -subj /CN=localhost -CA ca.pem -CAkey ca.key &&
      openssl req -x509 $key -config leaf.cnf -extensions other -keyout other.key -out other.pem -subj /CN=ssh.relay.test -CA ca.pem -CAkey ca.key)";
    Child gen({"/bin/sh", "-c", script, dir.path});
    if (gen.Wait(30s) != 0) throw std::runtime_error("openssl: " + gen.Output());
  }
  std::string path(const std::string& name) const { return dir.path + "/" + name; }
  TempDir dir;
};

const Certs& certs() {
  static const Certs c;
  return c;
}

// A TLS entry on 127.0.0.1 that echoes what it receives, one connection at
// a time. Records the server name each handshake asked for.
class TlsEntry {
 public:
  explicit TlsEntry(const std::string& certName) {
    ctx_.use_certificate_chain_file(certs().path(certName + ".pem"));
    ctx_.use_private_key_file(certs().path(certName + ".key"), ssl::context::pem);
    listener_ = ListenLoopback(&port);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsEntry() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return names_;
  }
  int port = 0;

 private:
  void run() {
    asio::io_context io;
    int c;
    while ((c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      ssl::stream<asio::ip::tcp::socket> tls(asio::ip::tcp::socket(io, asio::ip::tcp::v4(), c),
                                             ctx_);
      {
        std::lock_guard lock(mu_);
        conn_ = c;
      }
      boost::system::error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          names_.push_back(sni ? sni : "");
        }
        char buf[4096];
        size_t n;
        while ((n = tls.read_some(asio::buffer(buf), ec)) > 0 && !ec) {
          asio::write(tls, asio::buffer(buf, n), ec);
        }
      }
      std::lock_guard lock(mu_);
      conn_ = -1;
    }  // the stream closes c
  }

  ssl::context ctx_{ssl::context::tls_server};
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  int conn_ = -1;
  std::vector<std::string> names_;
};

std::vector<std::string> clientArgv(std::vector<std::string> args) {
  args.insert(args.begin(), bin("kavio-client"));
  return args;
}

// kavio-client with `stdinText` as its standard input.
std::unique_ptr<Child> withInput(const std::string& stdinText, std::vector<std::string> args,
                                 std::vector<std::string> env) {
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(printf '%s' "$0" | exec "$@")", stdinText};
  for (auto& a : clientArgv(std::move(args))) argv.push_back(a);
  return std::make_unique<Child>(argv, env);
}

const std::vector<std::string> kEnv = {"KAVIO_DOMAIN_BASE=relay.test"};
const std::vector<std::string> kFastEnv = {"KAVIO_DOMAIN_BASE=relay.test",
                                           "KAVIO_TEST_TIME_SCALE=0.2"};

// ---- command lines ----

TEST(ProxyCommands, UsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"ssh-proxy"},
       "Usage: kavio ssh-proxy <hostname> [port]\n"
       "\n"
       "This command is used as an SSH ProxyCommand.\n"
       "Add to ~/.ssh/config:\n"
       "  Host *.relay.test\n"
       "      ProxyCommand kavio ssh-proxy %h %p\n"},
      {{"tcp-proxy", "-l", "5", "myapp.relay.test"},
       "Usage: kavio tcp-proxy [-l LOCAL_PORT] <hostname> <port>\n"
       "\n"
       "ProxyCommand mode (pipe stdin/stdout):\n"
       "  kavio tcp-proxy myapp.relay.test 3389\n"
       "\n"
       "Local bridge mode (listen on a local port):\n"
       "  kavio tcp-proxy -l 13389 myapp.relay.test 3389\n"
       "  Then connect mstsc.exe / your client to 127.0.0.1:13389\n"},
      {{"rdp", "--lport", "13389"},
       "Usage: kavio rdp [--lport LOCAL_PORT] <hostname> [port]\n"
       "\n"
       "One-shot RDP access. Starts a tcp-proxy bridge, launches the platform\n"
       "RDP client (mstsc / Microsoft Remote Desktop / xfreerdp), waits for it\n"
       "to exit, then cleans up.\n"
       "\n"
       "Examples:\n"
       "  kavio rdp myapp.relay.test                  (port defaults to 3389)\n"
       "  kavio rdp myapp.relay.test 3389\n"
       "  kavio rdp --lport 13389 myapp.relay.test\n"},
  };
  for (const auto& c : cases) {
    Child p(clientArgv(c.args), kEnv);
    EXPECT_EQ(p.Wait(), 1) << c.args[0];
    EXPECT_EQ(p.Output(), c.text);
  }
  // A lone "-l" is not an option with a value: it leaves too few arguments.
  Child p(clientArgv({"tcp-proxy", "-l"}), kEnv);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Output().starts_with("Usage: kavio tcp-proxy")) << p.Output();
}

TEST(ProxyCommands, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"tcp-proxy", "-l", "0", "demo.relay.test", "3389"}, R"(tcp-proxy: invalid -l port "0")"},
      {{"tcp-proxy", "-l", "70000", "demo.relay.test", "3389"},
       R"(tcp-proxy: invalid -l port "70000")"},
      {{"tcp-proxy", "-l", "x1", "demo.relay.test", "3389"}, R"(tcp-proxy: invalid -l port "x1")"},
      {{"tcp-proxy", "demo.relay.test", "3389x"}, R"(tcp-proxy: invalid port "3389x")"},
      {{"tcp-proxy", "demo.relay.test", "0"}, R"(tcp-proxy: invalid port "0")"},
      {{"tcp-proxy", "", "3389"}, R"(tcp-proxy: cannot extract subdomain from "")"},
      {{"rdp", "--lport", "65536", "demo.relay.test"}, R"(rdp: invalid --lport "65536")"},
      {{"rdp", "demo.relay.test", "rdp"}, R"(rdp: invalid port "rdp")"},
  };
  for (const auto& c : cases) {
    Child p(clientArgv(c.args), kEnv);
    EXPECT_EQ(p.Wait(), 1) << c.line;
    EXPECT_EQ(p.Output(), c.line + "\n");
  }
}

// ---- tcp-proxy ----

TEST(TcpProxy, PipeModeHandshakeCases) {
  const std::string x64(64, 'x');
  struct Case {
    Answer answer;
    std::string host, label;
    std::string output;  // standard output and error together
    int status;
    std::vector<std::string> env = kEnv;
  } cases[] = {
      // The entry answers after the end of standard input: half-closed, not closed.
      {Answer::kOk, "localhost", "localhost", "+PONG\r\n", 0},
      {Answer::kOk, "127.0.0.1", "127", "+PONG\r\n", 0},
      {Answer::kOkGreeting, "localhost", "localhost", "+WELCOME\r\n+PONG\r\n", 0},
      {Answer::kOkSplit, "localhost", "localhost", "+PONG\r\n", 0},
      {Answer::kBusy, "localhost", "localhost",
       "tcp-proxy: handshake rejected by server: \"ERR busy\"\n", 1},
      {Answer::kLongLine, "localhost", "localhost",
       "tcp-proxy: handshake rejected by server: \"" + x64 + "\"\n", 1},
      {Answer::kClose, "localhost", "localhost", "tcp-proxy: handshake read failed: EOF\n", 1},
      {Answer::kSilent, "localhost", "localhost", "tcp-proxy: handshake read failed: i/o timeout\n",
       1, kFastEnv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    PlainEntry entry(c.answer);
    auto p = withInput("PING\r\n", {"tcp-proxy", c.host, std::to_string(entry.port)}, c.env);
    EXPECT_EQ(p->Wait(), c.status);
    EXPECT_EQ(p->Output(), c.output);
    EXPECT_EQ(entry.Greetings(), std::vector<std::string>{"KAVIO/1 " + c.label + " " +
                                                          std::to_string(entry.port) + "\r\n"});
  }
}

TEST(TcpProxy, PipeModeDialFailure) {
  int port = FreePort();  // nothing listens there any more
  Child p(clientArgv({"tcp-proxy", "localhost", std::to_string(port)}), kEnv);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Output(),
            "tcp-proxy: dial localhost:" + std::to_string(port) + " failed: Connection refused\n");
}

TEST(TcpProxy, BridgeModeCarriesConcurrentConnections) {
  PlainEntry entry(Answer::kOk);
  int local = FreePort();
  std::string remote = std::to_string(entry.port);
  Child bridge(clientArgv({"tcp-proxy", "-l", std::to_string(local), "localhost", remote}), kEnv);
  ASSERT_TRUE(bridge.WaitLine("(Ctrl-C to stop)")) << bridge.Output();
  EXPECT_EQ(bridge.Lines()[0], "kavio tcp-proxy: listening on 127.0.0.1:" + std::to_string(local) +
                                   " -> localhost:" + remote);

  int a = connectLoopback(local), b = connectLoopback(local);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sendAll(a, "one\r\n");
  sendAll(b, "two\r\n");
  EXPECT_EQ(readLine(b), "two\r\n");
  EXPECT_EQ(readLine(a), "one\r\n");
  // A request followed by the end of the local side still gets its answer.
  sendAll(a, "PING\r\n");
  ::shutdown(a, SHUT_WR);
  EXPECT_EQ(readToEnd(a), "+PONG\r\n");
  sendAll(b, "three\r\n");
  EXPECT_EQ(readLine(b), "three\r\n");
  ::close(a);
  ::close(b);
  std::string greeting = "KAVIO/1 localhost " + remote + "\r\n";
  EXPECT_EQ(entry.Greetings(), (std::vector<std::string>{greeting, greeting}));
}

TEST(TcpProxy, BridgeModeReportsRefusalAndListenFailure) {
  PlainEntry entry(Answer::kBusy);
  int local = FreePort();
  Child bridge(clientArgv({"tcp-proxy", "-l", std::to_string(local), "localhost",
                           std::to_string(entry.port)}),
               kEnv);
  ASSERT_TRUE(bridge.WaitLine("listening on")) << bridge.Output();
  int a = connectLoopback(local);
  ASSERT_GE(a, 0);
  EXPECT_EQ(readToEnd(a), "");  // the local connection is closed
  ::close(a);
  EXPECT_TRUE(
      bridge.WaitLine("tcp-proxy: connect failed: handshake rejected by server: \"ERR busy\""))
      << bridge.Output();

  // The port is now the running bridge's.
  Child second(clientArgv({"tcp-proxy", "-l", std::to_string(local), "localhost", "1"}), kEnv);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Output(), "tcp-proxy: failed to listen on 127.0.0.1:" + std::to_string(local) +
                                 ": Address already in use\n");
}

// ---- ssh-proxy ----

TEST(SshProxy, CarriesTheSessionOverVerifiedTls) {
  TlsEntry entry("localhost");
  TempDir dir;
  std::string fifo = dir.path + "/in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that opening it never blocks and closing it is the
  // end of the client's standard input.
  int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in, 0);
  std::vector<std::string> env = kFastEnv;
  env.push_back("SSL_CERT_FILE=" + certs().path("ca.pem"));
  Child p({"/bin/sh", "-c", R"(exec "$0" ssh-proxy localhost "$1" < "$2")", bin("kavio-client"),
           std::to_string(entry.port), fifo},
          env);
  ASSERT_EQ(::write(in, "hello through tls\n", 18), 18);
  EXPECT_TRUE(p.WaitLine("hello through tls")) << p.Output();
  ::close(in);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Output(), "hello through tls\n");
  EXPECT_EQ(entry.ServerNames(), std::vector<std::string>{"localhost"});
}

TEST(SshProxy, UnverifiedServerFailsAfterThreeAttempts) {
  struct Case {
    std::string cert;
    bool trustCA;
    std::string cause;
  } cases[] = {
      {"other", true, "certificate verify failed: hostname mismatch"},
      {"localhost", false, "certificate verify failed: "},  // the CA is not trusted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsEntry entry(c.cert);
    std::vector<std::string> env = kFastEnv;
    env.push_back(c.trustCA ? "SSL_CERT_FILE=" + certs().path("ca.pem") : "SSL_CERT_FILE");
    std::string addr = "localhost:" + std::to_string(entry.port);
    Child p(clientArgv({"ssh-proxy", "localhost", std::to_string(entry.port)}), env);
    EXPECT_EQ(p.Wait(), 1);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 4u) << p.Output();
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(lines[i].starts_with("ssh-proxy: TLS connection to " + addr +
                                       " failed (attempt " + std::to_string(i + 1) +
                                       "/3): " + c.cause))
          << lines[i];
    }
    EXPECT_TRUE(lines[3].starts_with("ssh-proxy: TLS connection to " + addr +
                                     " failed after 3 attempts: " + c.cause))
        << lines[3];
    EXPECT_TRUE(entry.ServerNames().empty());
  }
}

TEST(SshProxy, PortDefaultsTo22) {
  // Nothing listens there (or not TLS): the first attempt's line names the address.
  for (const auto& args : std::vector<std::vector<std::string>>{{"ssh-proxy", "localhost"},
                                                                {"ssh-proxy", "localhost", ""}}) {
    Child p(clientArgv(args), kFastEnv);
    auto line = p.WaitLine("(attempt 1/3)");
    ASSERT_TRUE(line) << p.Output();
    EXPECT_TRUE(line->starts_with("ssh-proxy: TLS connection to localhost:22 failed")) << *line;
  }
}

// ---- rdp ----

// A stand-in RDP client first in PATH: records its arguments and, with
// STANDIN_EXCHANGE set, sends a line through the bridge its argument names
// and records the answer; exits with STANDIN_STATUS.
class StandIn {
 public:
  StandIn() {
    std::ofstream(dir.path + "/xfreerdp") << R"(#!/bin/bash
printf '%s\n' "$@" > "$STANDIN_DIR/args"
if [ -n "$STANDIN_EXCHANGE" ]; then
  exec 3<>"/dev/tcp/127.0.0.1/${1##*:}" || exit 9
  printf 'hello\r\n' >&3
  IFS= read -r line <&3
  printf '%s\n' "$line" > "$STANDIN_DIR/reply"
fi
exit "${STANDIN_STATUS:-0}"
)";
    fs::permissions(dir.path + "/xfreerdp", fs::perms::owner_all);
  }
  std::vector<std::string> env(bool exchange, int status) const {
    const char* path = std::getenv("PATH");
    return {"KAVIO_DOMAIN_BASE=relay.test", "PATH=" + dir.path + ":" + (path ? path : ""),
            "STANDIN_DIR=" + dir.path, exchange ? "STANDIN_EXCHANGE=1" : "STANDIN_EXCHANGE",
            "STANDIN_STATUS=" + std::to_string(status)};
  }
  std::string args() const { return readFile(dir.path + "/args"); }
  std::string reply() const { return readFile(dir.path + "/reply"); }
  TempDir dir;
};

TEST(Rdp, RunsTheClientThroughTheBridgeThenRemovesIt) {
  PlainEntry entry(Answer::kOk);
  StandIn standIn;
  int local = FreePort();
  std::string remote = std::to_string(entry.port);
  Child p(clientArgv({"rdp", "--lport", std::to_string(local), "localhost", remote}),
          standIn.env(true, 0));
  EXPECT_EQ(p.Wait(20s), 0) << p.Output();
  EXPECT_EQ(standIn.args(), "/v:127.0.0.1:" + std::to_string(local) + "\n");
  EXPECT_EQ(standIn.reply(), "hello\r\n");
  EXPECT_EQ(entry.Greetings(), std::vector<std::string>{"KAVIO/1 localhost " + remote + "\r\n"});
  std::string bridgeLine = "127.0.0.1:" + std::to_string(local) + " -> localhost:" + remote;
  EXPECT_EQ(countLines(p, "kavio tcp-proxy: listening on " + bridgeLine), 1) << p.Output();
  EXPECT_EQ(countLines(p, "rdp: bridge on " + bridgeLine), 1) << p.Output();
  EXPECT_EQ(countLines(p, "rdp: launching " + standIn.dir.path + "/xfreerdp"), 1) << p.Output();
  // The bridge is gone with the session.
  int probe = connectLoopback(local);
  EXPECT_LT(probe, 0);
  if (probe >= 0) ::close(probe);
}

TEST(Rdp, DefaultPortsAndAFailingClient) {
  {
    // The default local port is a fixed one; skip when something else has it.
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v4());
    probe.bind({boost::asio::ip::make_address("127.0.0.1"), 13389}, ec);
    if (ec) GTEST_SKIP() << "127.0.0.1:13389 is in use";
  }
  StandIn standIn;
  Child p(clientArgv({"rdp", "localhost"}), standIn.env(false, 3));
  EXPECT_EQ(p.Wait(20s), 1) << p.Output();
  EXPECT_EQ(standIn.args(), "/v:127.0.0.1:13389\n");
  EXPECT_EQ(countLines(p, "rdp: bridge on 127.0.0.1:13389 -> localhost:3389"), 1) << p.Output();
  EXPECT_EQ(p.Lines().back(), "rdp: client exited with error: exit status 3");
}

TEST(Rdp, FailsClearlyWhenTheBridgeCannotListen) {
  int taken = 0;
  int holder = ListenLoopback(&taken);
  StandIn standIn;
  Child p(clientArgv({"rdp", "--lport", std::to_string(taken), "localhost", "3389"}),
          standIn.env(true, 0));
  EXPECT_EQ(p.Wait(20s), 1);
  std::string port = std::to_string(taken);
  EXPECT_EQ(p.Output(), "tcp-proxy: failed to listen on 127.0.0.1:" + port +
                            ": Address already in use\n"
                            "rdp: tcp-proxy bridge could not listen on 127.0.0.1:" +
                            port + " (exit status 1)\n");
  EXPECT_FALSE(fs::exists(standIn.dir.path + "/args"));  // the client never ran
  ::close(holder);
}

}  // namespace
