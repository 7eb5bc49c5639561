// The WebSocket viewer session: one per viewer connection on ".../ws".
//
// All of a session's coroutines (writer, reader, hello watchdog, frame,
// clipboard, input and statistics loops) run on the connection's strand and
// are joined with ||: the first to finish (a failed read or write, a failed
// hello) ends the session and cancels the rest. A viewer's frames are made
// by its desktop's loop for its pace (desktop.h), which queues them for the
// writer; a video viewer's by a loop of its own. Capture, encoding and
// backend reads run on the worker pool; input runs in order on the
// session's own strand of the input pool, so a long paste never holds up
// frames, and the reader keeps reading (and answering pings) meanwhile.
// Everything to send goes through one bounded queue of 64 with the writer
// as its only consumer; frames, clipboard pushes, statistics and errors are
// dropped when it is full; the hello reply and pongs wait for room. A viewer
// that stops reading costs neither memory nor work: at most kFramesQueued
// frames and kClipboardQueued bytes of clipboard text wait for it, the
// frame loops skip it meanwhile, and a write that the peer does not
// take within the write limit ends the session.
//
// Before its hello a connection costs little: its messages may be a few KB,
// no desktop backend is opened, and it counts among the unproven
// connections that make room for newcomers.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/server/desktop.h"
#include "internal/server/session_common.h"
#include "internal/server/video_path.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
namespace websocket = beast::websocket;

namespace {

struct OutMsg {
  enum Kind : uint8_t { kText, kBinary, kClose } kind = kText;
  std::string text;
  // A frame: its own header, then the payload that every viewer of the
  // same update shares.
  std::array<uint8_t, protocol::kHeaderSize> head{};
  std::shared_ptr<const std::vector<uint8_t>> body;
  size_t clipBytes = 0;  // a clipboard push: its share of kClipboardQueued
};
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, OutMsg)>;
using InputQueue = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                               protocol::ClientMessage)>;
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr size_t kQueueCap = 64;
// Input messages waiting for the injector; a reader that gets ahead of it
// waits for room.
constexpr size_t kInputCap = 64;
// A hello with its token fits many times over; a client that has not said
// hello yet cannot make the server hold more.
constexpr size_t kPreHelloMessage = 8 * 1024;
// After the hello: room for clipboard texts of several megabytes.
constexpr size_t kViewerMessage = 8 * 1024 * 1024;
// After a failed hello the error is queued and the writer gets this long to
// send it before the connection closes.
constexpr auto kFlushLimit = std::chrono::seconds(2);

OutMsg text(std::string s) { return OutMsg{OutMsg::kText, std::move(s), {}, nullptr, 0}; }

class Session final : public Desktop::Viewer {
 public:
  Session(Server::Impl& srv, websocket::stream<beast::tcp_stream>& ws, connSlot& slot)
      : srv_(srv),
        ws_(ws),
        slot_(slot),
        quality_(srv.cfg.StartQuality()),
        fps_(srv.cfg.MaxFPS),
        writeCh_(ws.get_executor(), kQueueCap),
        inputCh_(ws.get_executor(), kInputCap),
        helloLatch_(ws.get_executor(), 0),
        inputStrand_(asio::make_strand(srv.inputPool)) {}
  ~Session() {
    if (desk_) desk_->Leave(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Desktop::Viewer: what the desktop's pace loop asks of this viewer.
  protocol::Quality Quality() const override { return quality_; }
  bool Regions() const override { return regions_; }
  bool Room() const override { return framesQueued_ < kFramesQueued; }
  bool Deliver(const FrameFeed::Update& u) override { return queueFrame(++paceSeq_, u); }

  asio::awaitable<void> run() {
    co_await (writer() || reader() || helloWatch() || writeWatch());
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
      // A peer that does not take a message in time is gone or stalled:
      // writeWatch() ends the session.
      writing_ = std::chrono::steady_clock::now();
      if (m.kind == OutMsg::kBinary) {
        std::array<asio::const_buffer, 2> frame{asio::buffer(m.head), asio::buffer(*m.body)};
        std::tie(wec, std::ignore) = co_await ws_.async_write(frame, as_tuple(use_awaitable));
        framesQueued_--;
      } else {
        std::tie(wec, std::ignore) =
            co_await ws_.async_write(asio::buffer(m.text), as_tuple(use_awaitable));
        clipQueued_ -= m.clipBytes;
      }
      writing_ = {};
      if (wec) co_return;
    }
  }

  // Ends the session when a write has taken longer than the write limit.
  // One look every quarter of the limit (at most every second) instead of a
  // timer set and cancelled around every write: a frame costs no timer, and
  // a stalled write is noticed within 1.25 times the limit (plus a second
  // at most). Runs on the strand with the writer, so writing_ needs no lock.
  asio::awaitable<void> writeWatch() {
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(srv_.limits.write);
    Ticker tick(ws_.get_executor(),
                std::clamp<std::chrono::nanoseconds>(limit / 4, std::chrono::milliseconds(10),
                                                     std::chrono::seconds(1)));
    while (co_await tick.Tick()) {
      const auto began = writing_;
      if (began != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - began > limit) {
        srv_.logf("viewer took no data for {} ms, closing", srv_.limits.write.count());
        // Closing the socket fails the write (and the read) at once.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        co_return;
      }
    }
  }

  // Queue without waiting: dropped when full.
  bool queue(OutMsg m) { return writeCh_.try_send(boost::system::error_code{}, std::move(m)); }
  // A frame, counted among the kFramesQueued until the writer has sent it;
  // false when the queue is full.
  bool queueFrame(uint32_t seq, const FrameFeed::Update& u) {
    framesQueued_++;
    if (queue(OutMsg{OutMsg::kBinary, {}, headerOf(seq, u), u.payload, 0})) return true;
    framesQueued_--;
    return false;
  }
  // Queue waiting for room. Callers pass a named message: GCC 12 destroys
  // temporaries inside a co_await expression twice.
  auto queueWait(OutMsg& m) {
    return writeCh_.async_send(boost::system::error_code{}, std::move(m), as_tuple(use_awaitable));
  }

  void sendError(const char* reason) { queue(text(protocol::ToJSON(protocol::ErrorMsg{reason}))); }

  // Ends the session after the writer had its chance to send what is queued.
  asio::awaitable<void> failAndFlush() {
    OutMsg end{OutMsg::kClose, {}, {}, nullptr, 0};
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
        bool refused = false;
        if (!co_await awaitHello(msg, &refused)) {
          if (!refused) sendError("hello timeout");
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
    asio::steady_timer t(ws_.get_executor(), srv_.limits.hello);
    co_await (helloLatch_.async_receive(as_tuple(use_awaitable)) ||
              t.async_wait(as_tuple(use_awaitable)));
    if (!helloDone_) {
      sendError("hello timeout");
      co_await failAndFlush();
      co_return;
    }
    if (srv_.cfg.Clipboard) {
      co_await (frameLoop() || clipboardLoop() || statsLoop() || inputLoop());
    } else {
      co_await (frameLoop() || statsLoop() || inputLoop());
    }
  }

  asio::awaitable<bool> awaitHello(const std::string& msg, bool* refused) {
    auto dec = protocol::DecodeClientMessage(msg);
    if (!dec || !std::holds_alternative<protocol::Hello>(*dec)) co_return false;
    const auto& h = std::get<protocol::Hello>(*dec);
    if (!srv_.cfg.AuthToken.empty() && !base::ConstantTimeEqual(h.token, srv_.cfg.AuthToken)) {
      srv_.tokenRejected(peer_, "/ws hello");
      sendError("invalid token");
      *refused = true;
      co_return false;
    }
    // Only now, with the token checked, does this connection get a desktop.
    srv_.prove(slot_);
    auto opened = co_await offload(srv_.workers, [&] { return srv_.newBackends(true); });
    if (!opened) {
      base::Logf("[pelora] desktop not available for a viewer: {}", opened.error().message());
      sendError("desktop not available");
      *refused = true;
      co_return false;
    }
    b_ = std::move(*opened);
    desk_ = srv_.desktop();
    ws_.read_message_max(kViewerMessage);
    if (h.quality >= 1 && h.quality <= 3) quality_ = h.quality;
    regions_ = h.regions;
    // Video frames are drawn in order among pictures, as region frames are:
    // only a viewer that takes those gets video.
    if (regions_) {
      if (auto codec = video::Pick(h.video); !codec.empty()) {
        video_ = std::make_unique<VideoPath>(codec, framePeriod(fps_));
      }
    }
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
    ack.regions = regions_;
    if (video_) ack.video = video_->Codec();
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
    if (std::holds_alternative<protocol::TextEvent>(*dec) ||
        std::holds_alternative<protocol::KeyEvent>(*dec) ||
        std::holds_alternative<protocol::MouseEvent>(*dec) ||
        std::holds_alternative<protocol::ClipboardEvent>(*dec) ||
        std::holds_alternative<protocol::ClipboardRequest>(*dec)) {
      // Everything that touches the desktop, in order, on the input strand;
      // the reader goes on reading.
      co_await inputCh_.async_send(boost::system::error_code{}, std::move(*dec),
                                   as_tuple(use_awaitable));
    } else if (auto* q = std::get_if<protocol::QualityChange>(&*dec)) {
      if (q->quality >= 1 && q->quality <= 3) {
        quality_ = q->quality;
        srv_.logf("quality -> {}", q->quality);
      }
    } else if (std::holds_alternative<protocol::KeyFrameRequest>(*dec)) {
      if (video_) video_->AskKey();
    } else if (auto* p = std::get_if<protocol::Ping>(&*dec)) {
      OutMsg pong = text(protocol::ToJSON(protocol::Pong{p->t, NowMillis()}));
      co_await queueWait(pong);
    }
    // hello and resize: ignored.
  }

  asio::awaitable<void> inputLoop() {
    auto b = b_;  // the strand's work keeps the backends alive
    for (;;) {
      auto got = co_await inputCh_.async_receive(as_tuple(use_awaitable));
      if (std::get<0>(got)) co_return;
      auto& m = std::get<1>(got);
      if (auto* r = std::get_if<protocol::ClipboardRequest>(&m)) {
        if (!srv_.cfg.Clipboard) continue;
        auto sel = selectionOf(r->selection);
        auto text = co_await offloadTo(inputStrand_, [&] { return b.clip->Read(sel); });
        pushClipboard(text ? *text : std::string(), clipboard::SelectionName(sel));
        continue;
      }
      co_await offloadTo(inputStrand_,
                         [&] { applyInput(srv_, b, m, [this] { return closing_.load(); }); });
    }
  }

  void pushClipboard(std::string t, const char* sel) {
    size_t n = t.size();
    if (clipQueued_ + n > kClipboardQueued) return;  // the viewer is behind: dropped
    OutMsg m = text(protocol::ToJSON(protocol::ClipboardEvent{std::move(t), sel}));
    m.clipBytes = n;
    if (queue(std::move(m))) clipQueued_ += n;
  }

  // A video viewer's frames come from its own encoder, on its own loop;
  // every other viewer's from the desktop's loop for its pace, until the
  // session ends.
  asio::awaitable<void> frameLoop() {
    if (video_) {
      co_await videoLoop();
      co_return;
    }
    desk_->Join(this, framePeriod(fps_));
    asio::steady_timer forever(ws_.get_executor(), std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(as_tuple(use_awaitable));
    desk_->Leave(this);
  }

  // A video viewer's frames: at each tick its encoder makes the next one
  // from the desktop's newest picture. The first viewer of a tick captures
  // on the workers; the others of the same pace wait for that picture (not
  // for this viewer's encoding) and take it.
  asio::awaitable<void> videoLoop() {
    Ticker tick(ws_.get_executor(), framePeriod(fps_));
    uint32_t seq = 0;
    auto desk = desk_;
    ViewerState viewer;
    while (co_await tick.Tick()) {
      video_->Retune(tick.Period());
      // The viewer has not taken what it has: nothing new is made for it.
      if (framesQueued_ >= kFramesQueued) continue;
      const protocol::Quality q = quality_;
      const bool led = desk->Claim(tick.Due());
      Desktop::Lead lead(*desk, led);
      if (!led) co_await desk->Settled();
      auto u = co_await offload(srv_.workers, [&]() -> std::optional<FrameFeed::Update> {
        const bool got = desk->Capture(tick.Due()).has_value();
        // The others go on from here, on the worker: not only once this
        // coroutine is resumed (which a stopping server never does). If
        // the capture throws, the guard settles instead.
        lead.Done();
        if (!got) return std::nullopt;
        return video_->Next(srv_, desk->feed(), viewer, q, regions_);
      });
      if (u && u->kind == FrameFeed::Update::kNone && video_->Video()) {
        // In motion, a tick that found no new picture most likely came just
        // before the next one (the screen's pace and ours beat): one more
        // look a quarter period later, rather than a whole period.
        if (!co_await Sleep(tick.Period() / 4)) co_return;
        const auto slot = std::chrono::steady_clock::now();
        u = co_await offload(srv_.workers, [&]() -> std::optional<FrameFeed::Update> {
          if (!desk->Capture(slot)) return std::nullopt;
          return video_->Next(srv_, desk->feed(), viewer, q, regions_, true);
        });
      }
      if (!u || u->kind == FrameFeed::Update::kNone) continue;
      // A full queue drops the frame; its number is not reused, and the
      // stream goes on with a key frame.
      if (queueFrame(++seq, *u)) {
        viewer.drawn(*u);
      } else {
        video_->Dropped(*u);
      }
    }
  }

  asio::awaitable<void> clipboardLoop() {
    co_await watchClipboard(srv_, b_.clip, [this](std::string t, const char* sel) {
      pushClipboard(std::move(t), sel);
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
    closing_ = true;  // typing in progress stops at its next piece
    writeCh_.close();
    inputCh_.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    auto b = b_;
    // After the input strand's work in progress: the injector releases
    // held keys and buttons only once nothing types on it any more.
    co_await offloadTo(inputStrand_, [] {});
    co_await offload(srv_.workers, [&] { b.Close(); });
    // The counterpart of "session hello": the log shows when a viewer's
    // session is over, also one that came through a tunnel or a proxy.
    if (helloDone_) srv_.logf("session end: {}", peer_);
  }

 public:
  std::string peer_;

 private:
  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream>& ws_;
  connSlot& slot_;
  Backends b_;
  std::atomic<protocol::Quality> quality_;
  bool regions_ = false;
  std::unique_ptr<VideoPath> video_;  // granted in the hello, or none
  std::shared_ptr<Desktop> desk_;     // from the hello on
  std::atomic<int> fps_;
  protocol::ConnMode mode_ = 0;
  bool p2p_ = false;
  Queue writeCh_;
  InputQueue inputCh_;
  Latch helloLatch_;
  asio::strand<asio::thread_pool::executor_type> inputStrand_;
  // Frames queued and not yet written: counted up by whoever queues them
  // (the desktop's pace loop, or the capture loop of a video viewer) and
  // down by the writer.
  std::atomic<int> framesQueued_ = 0;
  uint32_t paceSeq_ = 0;  // the pace loop's frame numbers
  // Counted on the connection's strand only.
  size_t clipQueued_ = 0;
  std::chrono::steady_clock::time_point writing_{};  // when the write in progress began
  std::atomic<bool> closing_{false};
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
  // Pings find dead peers: one after half the idle time without a word from
  // the peer, and the connection ends after the whole of it.
  ws.set_option(websocket::stream_base::timeout{limits.header, std::chrono::seconds(90), true});
  ws.read_message_max(kPreHelloMessage);
  ws.write_buffer_bytes(64 * 1024);
  beast::get_lowest_layer(ws).expires_never();
  // From now on the connection's socket is the WebSocket's.
  ex.slot->closer = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  auto r_ec = co_await ws.async_accept(ex.req, as_tuple(use_awaitable));
  auto& ec = std::get<0>(r_ec);
  if (!ec) {
    ex.hijack();
    Session s(*this, ws, *ex.slot);
    s.peer_ = ex.peer;
    co_await s.run();
  } else {
    logf("ws upgrade: {}", ec.message());
  }
  ex.slot->closer = nullptr;
}

}  // namespace pelora::server
