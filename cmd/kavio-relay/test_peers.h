#pragma once
// Helpers of kavio-relay's program tests: the real program on loopback
// (port 0, read back from its start-up lines), a scripted tunnel client
// (a Beast WebSocket that speaks exactly what the tunnel client speaks),
// curl for the management API, and the operator's agent command.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "internal/testsupport/testsupport.h"
#include "internal/wire/wire.h"

namespace relaytest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace wire = pelora::wire;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pelora::testsupport::Child;

inline std::string relayBin() {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/kavio-relay";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kavio-relay-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// One kavio-relay process on 127.0.0.1, port chosen by the system (read
// back from its start-up line). Test host names live under relay.test.
class Relay {
 public:
  explicit Relay(const std::string& dataDir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {relayBin(),
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-data-dir",
                                     dataDir,
                                     "-free-host",
                                     "relay.test:6639",
                                     "-domain-base",
                                     "relay.test",
                                     "-public-scheme",
                                     "http",
                                     "-threads",
                                     "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(args);
    auto line = child->WaitLine("listening on http://");
    if (!line) throw std::runtime_error("relay did not start: " + child->Output());
    std::smatch m;
    std::regex re("http://127\\.0\\.0\\.1:(\\d+) ");
    if (!std::regex_search(*line, m, re)) throw std::runtime_error("no port in " + *line);
    port = std::stoi(m[1]);
    bool tls = std::find(extra.begin(), extra.end(), "-tls-listen") != extra.end();
    if (auto tlsLine = tls ? child->WaitLine("listening on https://") : std::nullopt) {
      std::regex tre("https://127\\.0\\.0\\.1:(\\d+) ");
      if (std::regex_search(*tlsLine, m, tre)) tlsPort = std::stoi(m[1]);
    }
    bool entry = std::find(extra.begin(), extra.end(), "-tcp-entry") != extra.end();
    if (auto entryLine = entry ? child->WaitLine("TCP entries on ") : std::nullopt) {
      std::regex ere("127\\.0\\.0\\.1:(\\d+)");
      for (std::sregex_iterator it(entryLine->begin(), entryLine->end(), ere), end; it != end;
           ++it) {
        entryPorts.push_back(std::stoi((*it)[1]));
      }
      if (!entryPorts.empty()) entryPort = entryPorts.front();
    }
  }
  // SIGTERM and the exit status.
  std::optional<int> Stop() {
    child->Signal(SIGTERM);
    return child->Wait(15s);
  }
  std::unique_ptr<Child> child;
  int port = 0;
  int tlsPort = 0;
  int entryPort = 0;            // the first TCP entry, with -tcp-entry
  std::vector<int> entryPorts;  // all of them, in order
};

// A scripted tunnel-client connection.
// A TCP connection to the relay on 127.0.0.1 from the loopback address
// `from` (each 127.0.0.x is another address to the relay's limits). Reads
// time out after 15 s, so a relay that stops answering fails the test.
inline tcp::socket ConnectFrom(asio::io_context& ioc, int port, const std::string& from) {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

class Peer {
 public:
  Peer(int port, const std::string& query, const std::string& host = "relay.test:6639",
       const std::string& from = "127.0.0.1")
      : ws_(ioc_) {
    ws_.next_layer() = ConnectFrom(ioc_, port, from);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    beast::error_code ec;
    ws_.handshake(res, host, "/ws" + (query.empty() ? "" : "?" + query), ec);
    upgraded = !ec;
  }

  struct Event {
    bool closed = false;
    uint16_t code = 0;   // close code
    std::string reason;  // close reason
    bool binary = false;
    std::string data;
  };
  Event Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    Event e;
    if (ec) {
      e.closed = true;
      e.code = static_cast<uint16_t>(ws_.reason().code);
      e.reason = std::string(ws_.reason().reason.c_str());
      last_reason = e.reason;
      return e;
    }
    e.binary = ws_.got_binary();
    e.data = beast::buffers_to_string(buf.data());
    return e;
  }
  // The next message of this type; nothing when the connection closes
  // first. Relay pings are skipped unless asked for; other messages and
  // binary frames read on the way wait for their own Next or Frame.
  template <class T>
  std::optional<T> Next() {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (it->binary) continue;
      auto m = wire::DecodeFromService(it->data);
      if (auto* t = m ? std::get_if<T>(&*m) : nullptr) {
        T found = *t;
        stash_.erase(it);
        return found;
      }
    }
    for (;;) {
      Event e = Read();
      if (e.closed) {
        last_close = e.code;
        return std::nullopt;
      }
      auto m = e.binary ? std::nullopt : wire::DecodeFromService(e.data);
      if (m) {
        if (auto* t = std::get_if<T>(&*m)) return *t;
        if (std::holds_alternative<wire::Ping>(*m)) continue;
      }
      stash_.push_back(std::move(e));
    }
  }
  // The next binary message (a TCP frame); nothing when the connection
  // closes first.
  std::optional<std::string> Frame() {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (!it->binary) continue;
      std::string data = std::move(it->data);
      stash_.erase(it);
      return data;
    }
    for (;;) {
      Event e = Read();
      if (e.closed) {
        last_close = e.code;
        return std::nullopt;
      }
      if (e.binary) return std::move(e.data);
      auto m = wire::DecodeFromService(e.data);
      if (m && std::holds_alternative<wire::Ping>(*m)) continue;
      stash_.push_back(std::move(e));
    }
  }
  bool FrameStashed() const {
    return std::any_of(stash_.begin(), stash_.end(), [](const Event& e) { return e.binary; });
  }
  // Whether a message of this type was read on the way and is waiting.
  template <class T>
  bool Stashed() const {
    for (const auto& e : stash_) {
      auto m = e.binary ? std::nullopt : wire::DecodeFromService(e.data);
      if (m && std::holds_alternative<T>(*m)) return true;
    }
    return false;
  }
  // Reads (the relay's pings) until the pong for payload came; false when
  // the connection closes first or it never comes.
  bool AwaitPong(const std::string& payload) {
    for (int i = 0; i < 100; i++) {
      if (std::find(pongs.begin(), pongs.end(), payload) != pongs.end()) return true;
      if (!Next<wire::Ping>()) return false;
    }
    return false;
  }
  // Reads until the close; its code.
  uint16_t CloseCode() {
    for (;;) {
      Event e = Read();
      if (e.closed) return e.code;
    }
  }
  // Send failures show in what is read next (the close and its code).
  void Send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  // A text message of limit + 2 bytes in two frames: the relay has read all
  // of it when it refuses the second, so its close frame is not lost to a
  // reset of a connection with unread data.
  void SendOversized(size_t limit) {
    beast::error_code ec;
    ws_.text(true);
    ws_.auto_fragment(false);
    std::string part(limit, ' ');
    ws_.write_some(false, asio::buffer(part), ec);
    ws_.write_some(true, asio::buffer("  ", 2), ec);
  }
  // One client message, encoded as the client encodes it.
  template <class M>
  void Reply(const M& m) {
    std::string text;
    wire::Encode(text, m);
    Send(text);
  }
  void SendBinary(const std::string& data) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(data), ec);
  }
  void Ping(const std::string& payload) {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload), ec);
  }
  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  bool upgraded = false;
  websocket::response_type res;  // the refusal, when not upgraded
  std::vector<std::string> pongs;
  uint16_t last_close = 0;
  std::string last_reason;  // of the close read last

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::deque<Event> stash_;
};

struct CurlReply {
  int status = 0;
  std::string body;
};

// curl against the relay, Host mapped to loopback with --resolve.
inline CurlReply curl(int port, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& bearer = "") {
  std::vector<std::string> args = {"/usr/bin/curl",
                                   "-sS",
                                   "--max-time",
                                   "10",
                                   "-X",
                                   method,
                                   "--resolve",
                                   "relay.test:" + std::to_string(port) + ":127.0.0.1",
                                   "-w",
                                   "\n@@%{http_code}"};
  if (!bearer.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + bearer});
  if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  args.push_back("http://relay.test:" + std::to_string(port) + path);
  Child c(args);
  c.Wait(15s);
  std::string out = c.Output();
  size_t at = out.rfind("@@");
  if (at == std::string::npos) return {0, out};
  CurlReply r;
  r.status = std::stoi(out.substr(at + 2));
  r.body = out.substr(0, at);
  while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
  return r;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// `kavio-relay agent add NAME`: the token it prints.
inline std::string addAgent(const std::string& dataDir, const std::string& name) {
  Child c({relayBin(), "-data-dir", dataDir, "agent", "add", name});
  EXPECT_EQ(c.Wait(15s), 0) << c.Output();
  for (const auto& l : c.Lines()) {
    if (l.starts_with("kva_")) return l;
  }
  ADD_FAILURE() << "no token in: " << c.Output();
  return "";
}

inline std::string registerBody(const std::string& name) {
  return R"({"domain_base":"relay.test","name":")" + name + R"("})";
}

inline json::object subdomainOf(const CurlReply& r) {
  auto v = json::parse(r.body);
  return v.as_object().at("subdomain").as_object();
}

// Writes to a relay that has closed must fail with an error, not a signal.
inline const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace relaytest
