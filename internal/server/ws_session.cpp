// The WebSocket viewer session: one per viewer connection on ".../ws".
//
// All of a session's coroutines (writer, reader, hello watchdog, capture,
// clipboard and statistics loops) run on the connection's strand and are
// joined with ||: the first to finish (a failed read or write, a failed
// hello) ends the session and cancels the rest. Capture, encoding and every
// backend call run on the worker pool. Everything to send goes through one
// bounded queue of 64 with the writer as its only consumer, so a viewer that
// stops reading costs at most 64 messages: frames, clipboard pushes,
// statistics and errors are dropped when it is full; the hello reply and
// pongs wait for room.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/server/session_common.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
namespace websocket = beast::websocket;

namespace {

struct OutMsg {
  enum Kind : uint8_t { kText, kBinary, kClose } kind = kText;
  std::string text;
  std::vector<uint8_t> bin;
};
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, OutMsg)>;
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr size_t kQueueCap = 64;
constexpr auto kHelloLimit = std::chrono::seconds(10);
// After a failed hello the error is queued and the writer gets this long to
// send it before the connection closes.
constexpr auto kFlushLimit = std::chrono::seconds(2);

OutMsg text(std::string s) { return OutMsg{OutMsg::kText, std::move(s), {}}; }

class Session {
 public:
  Session(Server::Impl& srv, websocket::stream<beast::tcp_stream>& ws, Backends b)
      : srv_(srv),
        ws_(ws),
        b_(std::move(b)),
        enc_(srv.cfg.StartQuality()),
        fps_(srv.cfg.MaxFPS),
        writeCh_(ws.get_executor(), kQueueCap),
        helloLatch_(ws.get_executor(), 0) {}

  asio::awaitable<void> run() {
    co_await (writer() || reader() || helloWatch());
    co_await close();
  }

 private:
  asio::awaitable<void> writer() {
    for (;;) {
      auto r_ec = co_await writeCh_.async_receive(as_tuple(use_awaitable));
      auto& ec = std::get<0>(r_ec);
      auto& m = std::get<1>(r_ec);
      if (ec || m.kind == OutMsg::kClose) co_return;
      ws_.binary(m.kind == OutMsg::kBinary);
      boost::system::error_code wec;
      if (m.kind == OutMsg::kBinary) {
        std::tie(wec, std::ignore) =
            co_await ws_.async_write(asio::buffer(m.bin), as_tuple(use_awaitable));
      } else {
        std::tie(wec, std::ignore) =
            co_await ws_.async_write(asio::buffer(m.text), as_tuple(use_awaitable));
      }
      if (wec) co_return;
    }
  }

  // Queue without waiting: dropped when full.
  void queue(OutMsg m) { writeCh_.try_send(boost::system::error_code{}, std::move(m)); }
  // Queue waiting for room. Callers pass a named message: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  auto queueWait(OutMsg& m) {
    return writeCh_.async_send(boost::system::error_code{}, std::move(m), as_tuple(use_awaitable));
  }

  void sendError(const char* reason) { queue(text(protocol::ToJSON(protocol::ErrorMsg{reason}))); }

  // Ends the session after the writer had its chance to send what is queued.
  asio::awaitable<void> failAndFlush() {
    OutMsg end{OutMsg::kClose, {}, {}};
    co_await queueWait(end);
    co_await Sleep(kFlushLimit);
  }

  asio::awaitable<void> reader() {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto r_ec = co_await ws_.async_read(buf, as_tuple(use_awaitable));
      auto& ec = std::get<0>(r_ec);
      if (ec) co_return;
      std::string msg = beast::buffers_to_string(buf.data());
      if (!helloDone_) {
        // The first message must be a valid hello.
        bool tokenFailed = false;
        if (!co_await awaitHello(msg, &tokenFailed)) {
          if (!tokenFailed) sendError("hello timeout");
          co_await failAndFlush();
          co_return;
        }
        continue;
      }
      if (!ws_.got_text()) continue;
      co_await handleText(msg);
    }
  }

  // Starts the live loops once the hello arrived, or fails the session when
  // none arrived within the limit.
  asio::awaitable<void> helloWatch() {
    asio::steady_timer t(ws_.get_executor(), kHelloLimit);
    co_await (helloLatch_.async_receive(as_tuple(use_awaitable)) ||
              t.async_wait(as_tuple(use_awaitable)));
    if (!helloDone_) {
      sendError("hello timeout");
      co_await failAndFlush();
      co_return;
    }
    if (srv_.cfg.Clipboard) {
      co_await (captureLoop() || clipboardLoop() || statsLoop());
    } else {
      co_await (captureLoop() || statsLoop());
    }
  }

  asio::awaitable<bool> awaitHello(const std::string& msg, bool* tokenFailed) {
    auto dec = protocol::DecodeClientMessage(msg);
    if (!dec || !std::holds_alternative<protocol::Hello>(*dec)) co_return false;
    const auto& h = std::get<protocol::Hello>(*dec);
    if (!srv_.cfg.AuthToken.empty() && !base::ConstantTimeEqual(h.token, srv_.cfg.AuthToken)) {
      sendError("invalid token");
      *tokenFailed = true;
      co_return false;
    }
    if (h.quality >= 1 && h.quality <= 3) enc_.SetQuality(h.quality);
    if (h.fps > 0) fps_ = static_cast<int>(std::min<int64_t>(h.fps, 1'000'000));
    auto d = co_await offload(srv_.workers, [&] { return srv_.picker.Decide(); });
    mode_ = d.mode;
    p2p_ = d.p2p;
    if (h.mode == protocol::kModeP2P) {
      mode_ = protocol::kModeP2P;
      p2p_ = true;
    } else if (h.mode == protocol::kModeRelay) {
      mode_ = protocol::kModeRelay;
      p2p_ = false;
    }
    auto size = co_await offload(srv_.workers, [&] { return b_.capturer->GetSize(); });
    protocol::HelloAck ack;
    ack.width = size.width;
    ack.height = size.height;
    ack.mode = mode_;
    ack.server = b_.capturer->Name();
    ack.p2p = p2p_;
    ack.relay_url = srv_.self->RelayURL();
    srv_.logf("session hello: {}x{} mode={} p2p={} server={}", size.width, size.height, mode_,
              base::BoolText(p2p_), ack.server);
    OutMsg reply = text(protocol::ToJSON(ack));
    co_await queueWait(reply);
    helloDone_ = true;
    helloLatch_.close();
    co_return true;
  }

  asio::awaitable<void> handleText(const std::string& msg) {
    auto dec = protocol::DecodeClientMessage(msg);
    if (!dec) {
      srv_.logf("msg decode: {}", dec.error().message());
      co_return;
    }
    auto& pool = srv_.workers;
    auto b = b_;  // the pool work keeps the backends alive
    if (auto* c = std::get_if<protocol::ClipboardEvent>(&*dec)) {
      if (!srv_.cfg.Clipboard) co_return;
      auto st =
          co_await offload(pool, [&] { return b.clip->Write(c->text, selectionOf(c->selection)); });
      if (!st) srv_.logf("clipboard write: {}", st.error().message());
    } else if (auto* r = std::get_if<protocol::ClipboardRequest>(&*dec)) {
      if (!srv_.cfg.Clipboard) co_return;
      auto sel = selectionOf(r->selection);
      auto got = co_await offload(pool, [&] { return b.clip->Read(sel); });
      queue(text(protocol::ToJSON(
          protocol::ClipboardEvent{got ? *got : std::string(), clipboard::SelectionName(sel)})));
    } else if (auto* t = std::get_if<protocol::TextEvent>(&*dec)) {
      auto st = co_await offload(pool, [&] { return b.injector->Type(t->text); });
      if (!st) srv_.logf("text inject: {}", st.error().message());
    } else if (auto* k = std::get_if<protocol::KeyEvent>(&*dec)) {
      auto st = co_await offload(pool, [&] { return b.injector->Key(*k); });
      if (!st) srv_.logf("key inject: {}", st.error().message());
    } else if (auto* m = std::get_if<protocol::MouseEvent>(&*dec)) {
      auto st = co_await offload(pool, [&] { return b.injector->Mouse(*m); });
      if (!st) srv_.logf("mouse inject: {}", st.error().message());
    } else if (auto* q = std::get_if<protocol::QualityChange>(&*dec)) {
      if (q->quality >= 1 && q->quality <= 3) {
        enc_.SetQuality(q->quality);
        srv_.logf("quality -> {}", q->quality);
      }
    } else if (auto* p = std::get_if<protocol::Ping>(&*dec)) {
      OutMsg pong = text(protocol::ToJSON(protocol::Pong{p->t, NowMillis()}));
      co_await queueWait(pong);
    }
    // hello and resize: ignored.
  }

  asio::awaitable<void> captureLoop() {
    Ticker tick(ws_.get_executor(), framePeriod(fps_));
    uint32_t seq = 0;
    auto b = b_;
    while (co_await tick.Tick()) {
      tick.Retune(framePeriod(fps_));
      auto frame = co_await offload(srv_.workers, [&]() -> std::optional<std::vector<uint8_t>> {
        auto f = captureAndEncode(srv_, *b.capturer, enc_);
        if (!f) return std::nullopt;
        return protocol::BuildFrame(++seq, f->width, f->height, f->scale, f->format, f->quality,
                                    f->payload);
      });
      // A full queue drops the frame; its number is not reused.
      if (frame) queue(OutMsg{OutMsg::kBinary, {}, std::move(*frame)});
    }
  }

  asio::awaitable<void> clipboardLoop() {
    co_await watchClipboard(srv_, b_.clip, [this](std::string t, const char* sel) {
      queue(text(protocol::ToJSON(protocol::ClipboardEvent{std::move(t), sel})));
    });
  }

  asio::awaitable<void> statsLoop() {
    Ticker tick(ws_.get_executor(), std::chrono::seconds(2));
    while (co_await tick.Tick()) {
      queue(text(protocol::ToJSON(protocol::Stats{static_cast<double>(fps_.load()), 0, 0, mode_})));
    }
  }

  asio::awaitable<void> close() {
    if (closed_) co_return;
    closed_ = true;
    writeCh_.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    auto b = b_;
    co_await offload(srv_.workers, [&] { b.Close(); });
  }

  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream>& ws_;
  Backends b_;
  compress::Encoder enc_;
  std::atomic<int> fps_;
  protocol::ConnMode mode_ = 0;
  bool p2p_ = false;
  Queue writeCh_;
  Latch helloLatch_;
  bool helloDone_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> Server::Impl::handleWS(Exchange& ex) {
  ex.taken = true;
  websocket::stream<beast::tcp_stream> ws(std::move(ex.stream));
  // No compression, no subprotocol, no Origin check: the token in the hello
  // is the guard.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  ws.read_message_max(64 * 1024 * 1024);
  ws.write_buffer_bytes(4096);
  auto r_ec = co_await ws.async_accept(ex.req, as_tuple(use_awaitable));
  auto& ec = std::get<0>(r_ec);
  if (ec) {
    logf("ws upgrade: {}", ec.message());
    co_return;
  }
  ex.hijack();
  // Opening native backends may take a display round trip: not on an I/O thread.
  Backends b = co_await offload(workers, [&] { return newBackends(true); });
  Session s(*this, ws, std::move(b));
  co_await s.run();
}

}  // namespace pelora::server
