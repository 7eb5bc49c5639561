// The link against Beast's WebSocket stream as the peer (either role),
// against raw bytes for the faults, and over an in-memory stream that fails
// its Nth operation (the fail loop).
#include "internal/wslink/wslink.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/encoding.h"
#include "internal/testsupport/fail_stream.h"
#include "internal/wslink/link_impl.h"

namespace pelora::wslink {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using BeastWs = websocket::stream<beast::tcp_stream>;
using namespace asio::experimental::awaitable_operators;

// Runs the coroutine to its end (10 s at most); false when it did not end.
bool RunToEnd(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(10));
  return done;
}

// A connected pair of TCP streams on loopback.
asio::awaitable<std::pair<beast::tcp_stream, beast::tcp_stream>> Pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
  beast::tcp_stream a(ex);
  auto accepting = acc.async_accept(use_awaitable);
  co_await a.async_connect(acc.local_endpoint(), use_awaitable);
  tcp::socket b = co_await std::move(accepting);
  a.socket().set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return std::pair{std::move(a), beast::tcp_stream(std::move(b))};
}

// The server side of the upgrade as the relay does it: the request is read
// here, and bytes past it go to the link as its first.
asio::awaitable<std::shared_ptr<Link>> AcceptLink(beast::tcp_stream s, Options o) {
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  co_await http::async_read(s, buf, req, use_awaitable);
  BeastWs ws(std::move(s));
  co_await ws.async_accept(req, use_awaitable);
  std::string early(static_cast<const char*>(buf.data().data()), buf.size());
  co_return Link::Plain(std::move(ws.next_layer()), o, std::move(early));
}

// The client side, with the link's own upgrade: frames the server sends
// right after its answer stay the link's.
asio::awaitable<std::shared_ptr<Link>> ConnectLink(beast::tcp_stream s, Options o) {
  Upgrade u = co_await ClientUpgrade(s, "x", "/tunnel?id=1");
  EXPECT_FALSE(u.ec) << u.ec.message();
  co_return Link::Plain(std::move(s), o, std::move(u.early));
}

// A link in the server role with Beast as its client, on a fresh pair.
struct ServerPair {
  BeastWs peer;
  std::shared_ptr<Link> link;
};
asio::awaitable<ServerPair> ServerWithBeastPeer(Options o = {}) {
  auto [a, b] = co_await Pair();
  BeastWs peer(std::move(a));
  auto link =
      co_await (AcceptLink(std::move(b), o) && peer.async_handshake("x", "/", use_awaitable));
  co_return ServerPair{std::move(peer), std::move(link)};
}

std::string Payload(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Messages of every length class go both ways, fragmented by the peer and
// joined by the link, with many small ones landing in one read.
TEST(Link, EchoesWithABeastPeerInEitherRole) {
  const std::vector<size_t> sizes = {0, 1, 125, 126, 4095, 65535, 65536, 300000};
  for (Role role : {Role::kServer, Role::kClient}) {
    SCOPED_TRACE(role == Role::kServer ? "link as server" : "link as client");
    asio::io_context io;
    std::vector<std::string> got;
    std::vector<bool> gotBinary;
    ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = co_await Pair();
      BeastWs peer(std::move(a));
      std::shared_ptr<Link> link;
      Options o{role, 1 << 20};
      if (role == Role::kServer) {
        link =
            co_await (AcceptLink(std::move(b), o) && peer.async_handshake("x", "/", use_awaitable));
      } else {
        // Beast as the server; its first message may arrive with the 101.
        link = co_await (ConnectLink(std::move(b), o) && peer.async_accept(use_awaitable));
      }
      peer.auto_fragment(true);
      peer.write_buffer_bytes(4096);  // larger messages go in 4 KB frames
      std::vector<std::string> sent;
      for (size_t i = 0; i < sizes.size(); i++) sent.push_back(Payload(sizes[i], i));
      for (int i = 0; i < 200; i++) sent.push_back(Payload(30 + i % 50, i));
      for (size_t i = 0; i < sent.size(); i++) {
        peer.binary(i % 2 == 1);
        co_await peer.async_write(asio::buffer(sent[i]), use_awaitable);
      }
      for (size_t i = 0; i < sent.size(); i++) {
        error_code ec = co_await link->Read();
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_EQ(link->Text(), i % 2 == 0) << i;
        link->Send(!link->Text(), link->TakeMessage());
      }
      for (size_t i = 0; i < sent.size(); i++) {
        beast::flat_buffer buf;
        co_await peer.async_read(buf, use_awaitable);
        got.push_back(beast::buffers_to_string(buf.data()));
        gotBinary.push_back(peer.got_binary());
      }
      EXPECT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < std::min(got.size(), sent.size()); i++) {
        EXPECT_EQ(got[i], sent[i]) << "message " << i;
        EXPECT_EQ(gotBinary[i], i % 2 == 1) << "message " << i;
      }
    }));
  }
}

// Pings are answered and seen; either side's close is answered with its code.
TEST(Link, AnswersPingsAndClosesEitherWay) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "peer closes" : "link closes");
    asio::io_context io;
    ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto [peer, link] = co_await ServerWithBeastPeer();
      int controls = 0, pongs = 0;
      link->OnControl([&] { controls++; });
      peer.control_callback([&](websocket::frame_type k, beast::string_view payload) {
        if (k == websocket::frame_type::pong && payload == "hi") pongs++;
      });
      co_await peer.async_ping("hi", use_awaitable);
      co_await peer.async_write(asio::buffer(std::string("after the ping")), use_awaitable);
      error_code rec = co_await link->Read();
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(link->TakeMessage(), "after the ping");
      EXPECT_EQ(controls, 1);
      // The pong went out before this answer, so the peer has seen it.
      link->Send(false, "ack");
      beast::flat_buffer ack;
      co_await peer.async_read(ack, use_awaitable);
      EXPECT_EQ(beast::buffers_to_string(ack.data()), "ack");
      EXPECT_EQ(pongs, 1);
      // Either way the closing side waits for the other's answer and then
      // for the end of the connection, which the link's Finish brings.
      auto linkSide = [&](uint16_t code, std::string reason) -> asio::awaitable<void> {
        error_code ec = co_await link->Read();
        EXPECT_EQ(ec, MakeError(Error::kClosed)) << ec.message();
        EXPECT_EQ(link->PeerCloseCode(), code);
        EXPECT_EQ(link->PeerCloseReason(), reason);
        EXPECT_TRUE(link->CloseSent());
        co_await link->Finish();
      };
      if (peerCloses) {
        // Beast's close throws unless the link's answer arrives.
        co_await (linkSide(4008, "bye") &&
                  peer.async_close(websocket::close_reason(websocket::close_code(4008), "bye"),
                                   use_awaitable));
      } else {
        link->Close(1001, "going away");
        link->Send(false, "never sent after the close");
        auto peerSide = [&]() -> asio::awaitable<void> {
          beast::flat_buffer buf;
          auto [ec, n] = co_await peer.async_read(buf, as_tuple(use_awaitable));
          EXPECT_EQ(ec, websocket::error::closed) << ec.message();
          EXPECT_EQ(peer.reason().code, 1001);
          EXPECT_EQ(std::string(peer.reason().reason.c_str()), "going away");
        };
        // Beast answers with the code alone.
        co_await (linkSide(1001, "") && peerSide());
      }
    }));
  }
}

std::string Frame(uint8_t b0, std::string_view payload, bool mask = true, int lenForm = 0) {
  std::string f(1, static_cast<char>(b0));
  uint8_t m = mask ? 0x80 : 0;
  if (lenForm == 127 || (lenForm == 0 && payload.size() > 0xffff)) {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>(uint64_t{payload.size()} >> (8 * i));
  } else if (lenForm == 126 || (lenForm == 0 && payload.size() >= 126)) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | payload.size());
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (mask) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); i++) {
    f += static_cast<char>(mask ? payload[i] ^ key[i % 4] : payload[i]);
  }
  return f;
}

// A frame that breaks the rules ends the reading with its error, and the
// peer gets a close frame with the matching code.
TEST(Link, FaultsCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    Error error;
    uint16_t code;
  };
  const std::string closeBad = std::string("\x03\xe7", 2);  // code 999
  const std::vector<Case> cases = {
      {"unmasked frame from a client", Frame(0x81, "hi", false), Error::kProtocol, 1002},
      {"reserved bit", Frame(0xc1, "hi"), Error::kProtocol, 1002},
      {"unknown opcode", Frame(0x83, "hi"), Error::kProtocol, 1002},
      {"continuation first", Frame(0x80, "hi"), Error::kProtocol, 1002},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"), Error::kProtocol,
       1002},
      {"fragmented ping", Frame(0x09, "p"), Error::kProtocol, 1002},
      {"long length form for a short frame", Frame(0x81, "short", true, 126), Error::kProtocol,
       1002},
      {"close code outside the allowed ones", Frame(0x88, closeBad), Error::kProtocol, 1002},
      {"text that is not UTF-8", Frame(0x81, "bad \xff\xfe"), Error::kBadText, 1007},
      {"text split inside a character", Frame(0x01, "\xc3") + Frame(0x80, "x"), Error::kBadText,
       1007},
      {"message over the limit", Frame(0x82, std::string(600, 'x')), Error::kTooBig, 1009},
      {"fragments over the limit together",
       Frame(0x02, std::string(300, 'x')) + Frame(0x80, std::string(300, 'y')), Error::kTooBig,
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto [peer, link] = co_await ServerWithBeastPeer({Role::kServer, 512});
      auto& raw = peer.next_layer();
      co_await asio::async_write(raw, asio::buffer(c.bytes), use_awaitable);
      error_code ec = co_await link->Read();
      EXPECT_EQ(ec, MakeError(c.error)) << ec.message();
      char close[4];
      co_await asio::async_read(raw, asio::buffer(close), use_awaitable);
      EXPECT_EQ(static_cast<uint8_t>(close[0]), 0x88);
      EXPECT_EQ(static_cast<uint8_t>(close[1]), 2);
      EXPECT_EQ((static_cast<uint8_t>(close[2]) << 8) | static_cast<uint8_t>(close[3]), c.code);
    }));
  }
}

// What the socket does not take waits in the link, in order, and
// WaitQueuedBelow returns once it has gone.
TEST(Link, QueuesWhatTheSocketDoesNotTake) {
  asio::io_context io;
  ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto [peer, link] = co_await ServerWithBeastPeer();
    constexpr int kMessages = 64;
    for (int i = 0; i < kMessages; i++) link->Send(true, Payload(256 * 1024, i));
    EXPECT_GT(link->Queued(), 0u);  // 16 MB: more than loopback buffers hold
    peer.read_message_max(1 << 20);
    auto readAll = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; i++) {
        beast::flat_buffer buf;
        co_await peer.async_read(buf, use_awaitable);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), Payload(256 * 1024, i)) << i;
      }
    };
    error_code ec = co_await (link->WaitQueuedBelow(0) && readAll());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(link->Queued(), 0u);
  }));
}

// Sends from other threads (a desktop's frame loop sends to many viewers'
// links) and from the executor mix whole frames, each sender's in its
// order; two-part messages arrive joined, also when the socket takes only
// part of one and the rest waits in the link.
TEST(Link, SendsFromOtherThreadsStayWholeAndInOrder) {
  asio::io_context io;
  ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto [peer, link] = co_await ServerWithBeastPeer();
    constexpr int kSenders = 3, kEach = 40;
    auto body = [](int sender, int i) {
      // Small frames and ones larger than the loopback buffers.
      return Payload(i % 8 == 0 ? 700 * 1024 : 100 + 997 * i, sender * 1000 + i);
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < kSenders; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          const std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
          const std::string b = body(t, i);
          link->Send(true, head, b);
        }
      });
    }
    peer.read_message_max(1 << 20);
    int next[kSenders] = {};
    for (int n = 0; n < kSenders * kEach; n++) {
      if (n % kSenders == 0) {
        // The executor's own sends, between the reads.
        const int i = n / kSenders;
        link->Send(true, "0:" + std::to_string(i) + ":", body(0, i));
      }
      beast::flat_buffer buf;
      auto [ec, got] = co_await peer.async_read(buf, as_tuple(use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
      std::string m = beast::buffers_to_string(buf.data());
      const size_t a = m.find(':'), b = m.find(':', a + 1);
      EXPECT_NE(b, std::string::npos) << m.substr(0, 40);
      if (b == std::string::npos) break;
      const int t = std::stoi(m.substr(0, a)), i = std::stoi(m.substr(a + 1, b - a - 1));
      EXPECT_EQ(i, next[t]) << "sender " << t;
      next[t] = i + 1;
      EXPECT_TRUE(m.substr(b + 1) == body(t, i)) << "sender " << t << " message " << i;
    }
    for (auto& th : threads) th.join();
    error_code ec = co_await link->WaitQueuedBelow(0);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(link->Written(), link->Accepted());
  }));
}

// The accept value for a key, as the protocol defines it.
std::string AcceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The client's upgrade takes only a 101 with the right accept value; a
// refusal reports its status and the start of its body; a target or host
// that would break the request line is refused before anything is sent.
TEST(ClientUpgrade, ChecksTheAnswer) {
  struct Case {
    const char* name;
    std::string target;
    std::string answer;  // after the status line's "HTTP/1.1 "; {accept} is replaced
    boost::system::error_code ec;
    int status;
    size_t bodyBytes;
  };
  const auto declined = make_error_code(websocket::error::upgrade_declined);
  const std::vector<Case> cases = {
      {"accepted",
       "/ws?id=1",
       "101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       {},
       0,
       0},
      {"refused with a long body", "/ws",
       "403 Forbidden\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b'), declined, 403,
       512},
      {"wrong accept value", "/ws",
       "101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       declined, 101, 0},
      {"no upgrade header", "/ws",
       "101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       declined, 101, 0},
      {"line break in the target", "/ws\r\nX-Injected: 1", "", asio::error::invalid_argument, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ASSERT_TRUE(RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = co_await Pair();
      std::string seen;
      auto server = [&]() -> asio::awaitable<void> {
        if (c.answer.empty()) co_return;
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        co_await http::async_read(b, buf, req, use_awaitable);
        seen =
            std::string(req.target()) + " " + std::string(req[http::field::sec_websocket_version]);
        std::string answer = "HTTP/1.1 " + c.answer;
        if (auto at = answer.find("{accept}"); at != std::string::npos) {
          answer.replace(at, 8, AcceptFor(std::string(req[http::field::sec_websocket_key])));
        }
        co_await asio::async_write(b, asio::buffer(answer), use_awaitable);
      };
      auto client = [&]() -> asio::awaitable<Upgrade> {
        co_return co_await ClientUpgrade(a, "x", c.target);
      };
      Upgrade u = co_await (client() && server());
      EXPECT_EQ(u.ec, c.ec) << u.ec.message();
      EXPECT_EQ(u.status, c.status);
      EXPECT_EQ(u.body, std::string(c.bodyBytes, 'b'));
      if (!c.answer.empty()) {
        EXPECT_EQ(seen, c.target + " 13");
      }
    }));
  }
}

// The fail loop: the upgrade and a whole exchange over a stream whose Nth
// operation fails, for N = 0, 1, 2, ... until a run gets through.
using testsupport::FailStream;
using testsupport::FailWire;

// A message as Read gave it, and a frame as the link wrote it (unmasked).
struct Msg {
  bool text = false;
  std::string data;
  bool operator==(const Msg&) const = default;
};
struct Sent {
  uint8_t b0 = 0;
  std::string payload;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Msg& m) {
  return os << (m.text ? "text " : "binary ") << m.data.size() << " bytes";
}
std::ostream& operator<<(std::ostream& os, const Sent& f) {
  return os << "frame 0x" << std::hex << int{f.b0} << std::dec << " of " << f.payload.size()
            << " bytes";
}

// The whole frames at the start of b, unmasked; *rest gets what is left.
std::vector<Sent> Unframe(std::string_view b, bool masked, size_t* rest) {
  std::vector<Sent> frames;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  for (;;) {
    if (b.size() < 2) break;
    EXPECT_EQ((byte(1) & 0x80) != 0, masked) << "mask bit of frame " << frames.size();
    uint64_t len = byte(1) & 0x7f;
    size_t at = 2;
    if (len >= 126) {
      const size_t bytes = len == 126 ? 2 : 8;
      if (b.size() < 2 + bytes) break;
      len = 0;
      for (size_t i = 0; i < bytes; i++) len = (len << 8) | byte(2 + i);
      at += bytes;
    }
    const size_t keyAt = at;
    if (byte(1) & 0x80) at += 4;
    if (b.size() < at || b.size() - at < len) break;
    std::string p(b.substr(at, len));
    if (byte(1) & 0x80) {
      for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(p[i] ^ b[keyAt + i % 4]);
    }
    frames.push_back({byte(0), std::move(p)});
    b.remove_prefix(at + len);
  }
  *rest = b.size();
  return frames;
}

// One way of running the exchange: the link's role, whether its stream
// takes writes at once (as plain TCP does) or only asynchronously (as TLS),
// the most bytes one operation moves, the size of a large message (0:
// none; large ones take many operations when the chunk is small), and
// after how many messages the link closes first (0: it answers the
// peer's close).
struct Trial {
  std::string name;
  Role role;
  bool syncWrites;
  size_t chunk;
  size_t big;
  size_t closeAfter = 0;
};

// What the peer sends, and what the link must make of it: messages of each
// kind and length form, a text split inside a character, an empty one, a
// ping inside a fragmented message, a pong, then the peer's close. The link
// pings first, echoes each message with its kind, answers the ping, and
// answers the close with its code; or, closing first, it reads on to the
// peer's close but sends nothing after its own.
const std::string kLinkClose = std::string("\x03\xe9", 2) + "bye";  // 1001

struct Exchange {
  std::string peerBytes;
  std::string firstFrame;  // the server's first frame, handed over as early bytes
  std::vector<Msg> messages;
  std::vector<Sent> frames;
};
Exchange MakeExchange(const Trial& t) {
  const bool mask = t.role == Role::kServer;
  const std::string bin = Payload(200, 1), big = Payload(t.big, 2);
  const std::string close = std::string("\x03\xe8", 2) + "done";
  Exchange e;
  e.firstFrame = Frame(0x81, "hello", mask);
  e.peerBytes = Frame(0x02, "bin-", mask) + Frame(0x89, "p1", mask) + Frame(0x80, "ary", mask) +
                Frame(0x82, bin, mask) + Frame(0x8a, "pg", mask) + Frame(0x01, "caf\xc3", mask) +
                Frame(0x00, "", mask) + Frame(0x80, "\xa9!", mask) + Frame(0x81, "", mask);
  e.messages = {
      {true, "hello"}, {false, "bin-ary"}, {false, bin}, {true, "caf\xc3\xa9!"}, {true, ""}};
  e.frames = {{0x89, "hb"}, {0x81, "hello"},        {0x8a, "p1"}, {0x82, "bin-ary"},
              {0x82, bin},  {0x81, "caf\xc3\xa9!"}, {0x81, ""}};
  if (t.big > 0) {
    e.peerBytes += Frame(0x82, big, mask);
    e.messages.push_back({false, big});
    e.frames.push_back({0x82, big});
  }
  e.peerBytes += Frame(0x88, close, mask);
  e.frames.push_back({0x88, close.substr(0, 2)});
  if (t.closeAfter > 0) {
    // Cut behind the echo of message closeAfter; the link's close follows.
    size_t echoes = 0, at = 0;
    while (echoes < t.closeAfter) echoes += (e.frames[++at].b0 & 0x0f) < 8;
    e.frames.resize(at + 1);
    e.frames.push_back({0x88, kLinkClose});
  }
  return e;
}

struct Outcome {
  bool ended = false;
  error_code ec;  // the first error the exchange saw; none when it got through
  std::vector<Msg> got;
  int controls = 0;
  uint16_t peerCode = 0;
};

// The link's side: the upgrade (as a client), then the exchange, then the
// end of the connection.
template <bool kSync>
asio::awaitable<void> LinkSide(FailStream<kSync> s, const Trial& t, std::string early, Outcome& r) {
  const Role role = t.role;
  if (role == Role::kClient) {
    Upgrade u = co_await ClientUpgrade(s, "x", "/t");
    if (u.ec) {
      r.ec = u.ec;
      co_return;
    }
    early = std::move(u.early);
  }
  auto link = std::make_shared<detail::LinkImpl<FailStream<kSync>>>(
      std::move(s), Options{role, 1 << 20}, std::move(early));
  link->OnControl([&r] { r.controls++; });
  link->Ping("hb");
  for (;;) {
    r.ec = co_await link->Read();
    if (r.ec) break;
    r.got.push_back({link->Text(), link->TakeMessage()});
    link->Send(!r.got.back().text, r.got.back().data);
    if (r.got.size() == t.closeAfter) link->Close(1001, "bye");
  }
  if (r.ec != Error::kClosed) {
    link->Cancel();
    co_return;
  }
  r.peerCode = link->PeerCloseCode();
  r.ec = co_await link->WaitQueuedBelow(0);
  co_await link->Finish();
}

// One run with operation failAt failing; wire gets what was written.
template <bool kSync>
Outcome RunOnce(const Trial& t, const Exchange& x, size_t failAt,
                const std::shared_ptr<FailWire>& w) {
  asio::io_context io;
  FailWire& wire = *w;
  wire.fail_at = failAt;
  wire.chunk = t.chunk;
  std::string early;
  if (t.role == Role::kServer) {
    // As the relay does: the first frame came with the upgrade.
    early = x.firstFrame;
    wire.Feed(x.peerBytes);
  } else {
    // The peer answers the request once it is whole, its first frames
    // right behind the 101.
    wire.on_write = [&wire, &x, answered = false]() mutable {
      const size_t end = wire.out.find("\r\n\r\n");
      if (answered || end == std::string::npos) return;
      answered = true;
      const std::string name = "Sec-WebSocket-Key: ";
      const size_t k = wire.out.find(name) + name.size();
      const std::string key = wire.out.substr(k, wire.out.find("\r\n", k) - k);
      wire.Feed(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          AcceptFor(key) + "\r\n\r\n" + x.firstFrame + x.peerBytes);
    };
  }
  Outcome r;
  asio::co_spawn(io, LinkSide<kSync>(FailStream<kSync>(io.get_executor(), w), t, early, r),
                 [&r](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   r.ended = true;
                 });
  // A run that hangs on a read leaves the loop without work at once; one
  // that waits on a timer ends here.
  io.run_for(std::chrono::seconds(2));
  // A read left waiting holds the link's coroutine, which holds the stream.
  wire.DropWaitingRead();
  return r;
}

template <bool kSync>
void FailLoop(const Trial& t) {
  constexpr size_t kMaxOps = 2000;
  const Exchange x = MakeExchange(t);
  for (size_t n = 0; n <= kMaxOps; n++) {
    auto w = std::make_shared<FailWire>();
    const FailWire& wire = *w;
    const Outcome r = RunOnce<kSync>(t, x, n, w);
    ASSERT_TRUE(r.ended) << "hung with operation " << n << " failing";
    // What the link handed out and what it wrote: the exchange's start,
    // byte for byte.
    ASSERT_LE(r.got.size(), x.messages.size());
    for (size_t i = 0; i < r.got.size(); i++) {
      ASSERT_EQ(r.got[i], x.messages[i]) << "message " << i << ", operation " << n << " failing";
    }
    std::string_view written = wire.out;
    if (t.role == Role::kClient) {
      const size_t end = written.find("\r\n\r\n");
      written = end == std::string::npos ? "" : written.substr(end + 4);
    }
    size_t rest = 0;
    const auto frames = Unframe(written, t.role == Role::kClient, &rest);
    ASSERT_LE(frames.size(), x.frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
      ASSERT_EQ(frames[i], x.frames[i]) << "frame " << i << ", operation " << n << " failing";
    }
    if (!wire.failed) {
      // The first run that got through: all of it, and nothing more.
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.got.size(), x.messages.size());
      EXPECT_EQ(frames.size(), x.frames.size());
      EXPECT_EQ(rest, 0u);
      EXPECT_EQ(r.controls, 2);
      EXPECT_EQ(r.peerCode, 1000);
      EXPECT_TRUE(wire.Closed()) << "Finish leaves the socket open";
      return;
    }
    ASSERT_TRUE(r.ec) << "operation " << n << " failed, yet the exchange reported success";
  }
  FAIL() << "no run got through in " << kMaxOps << " operations";
}

// Whatever operation fails, the upgrade and the exchange end with an error
// (no hang, no crash, nothing lost or corrupted reported as success); the
// run without a failure delivers the exact bytes. Whole reads reach the
// large-payload path; reads and writes of one byte split every header.
TEST(Link, FailLoopEndsEveryFailureWithAnError) {
  struct Chunks {
    const char* name;
    size_t chunk, big;
  };
  const Chunks chunks[] = {{"whole reads", std::numeric_limits<size_t>::max(), 70000},
                           {"1000-byte chunks", 1000, 70000},
                           {"1-byte chunks", 1, 0}};
  std::vector<Trial> trials;
  for (Role role : {Role::kServer, Role::kClient}) {
    for (bool sync : {true, false}) {
      for (const Chunks& r : chunks) {
        trials.push_back({std::string(role == Role::kServer ? "server, " : "client, ") +
                              (sync ? "writes at once, " : "asynchronous writes, ") + r.name,
                          role, sync, r.chunk, r.big});
      }
    }
  }
  trials.push_back(
      {"server closes first, writes at once, 1-byte chunks", Role::kServer, true, 1, 0, 2});
  trials.push_back({"client closes first, asynchronous writes, 1000-byte chunks", Role::kClient,
                    false, 1000, 70000, 4});
  for (const auto& t : trials) {
    SCOPED_TRACE(t.name);
    if (t.syncWrites) {
      FailLoop<true>(t);
    } else {
      FailLoop<false>(t);
    }
  }
}

}  // namespace
}  // namespace pelora::wslink
