// The WebSocket viewer session: one per viewer connection on ".../ws".
//
// All of a session's coroutines (reader, hello watchdog, write watch, frame,
// clipboard, input and statistics loops) run on the connection's strand and
// are joined with ||: the first to finish (a failed read, a failed hello, a
// stalled peer) ends the session and cancels the rest. A viewer's frames
// are made by its desktop's loop for its pace (desktop.h), which sends them
// itself, one viewer after the other; a video viewer's by a loop of its
// own. Capture, encoding and backend reads run on the worker pool; input
// runs in order on the session's own strand of the input pool, so a long
// paste never holds up frames, and the reader keeps reading (and answering
// pings) meanwhile. A clipboard read waits in line with the input until the
// input before it has landed, then runs on the worker pool (its own loop),
// so the input after it does not wait for its X round trips.
//
// The connection is framed by wslink after Beast's upgrade: a frame goes to
// the socket at once from whichever thread made it, without a hop to the
// connection's strand, and from the shared encoded picture without a copy.
// That is most of what each further viewer of a desktop costs. What the
// socket does not take waits in the link. A viewer that stops reading costs
// neither memory nor work: at most kFramesQueued frames wait for it and the
// frame loops skip it meanwhile; clipboard pushes, statistics and errors are
// dropped once kClipboardQueued bytes wait; the hello reply and pongs wait
// for room; and a peer that takes nothing within the write limit ends the
// session.
//
// Before its hello a connection costs little: its messages may be a few KB,
// no desktop backend is opened, and it counts among the unproven
// connections that make room for newcomers.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/format.h"
#include "internal/server/desktop.h"
#include "internal/server/session_common.h"
#include "internal/server/video_path.h"
#include "internal/wslink/wslink.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
namespace websocket = beast::websocket;

namespace {

using InputQueue = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                               protocol::ClientMessage)>;
using ClipReads = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              protocol::ClipboardRequest)>;
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Input messages waiting for the injector; a reader that gets ahead of it
// waits for room.
constexpr size_t kInputCap = 64;
// Clipboard reads waiting for the workers. Each answers with the whole
// selection as it is then, so one asked beyond these adds nothing: dropped.
constexpr size_t kClipReadsCap = 8;
// A hello with its token fits many times over; a client that has not said
// hello yet cannot make the server hold more.
constexpr size_t kPreHelloMessage = 8 * 1024;
// After the hello: room for clipboard texts of several megabytes.
constexpr size_t kViewerMessage = 8 * 1024 * 1024;
// After a failed hello the error gets this long to reach the viewer before
// the connection closes; after the peer's close frame, our answer.
constexpr auto kFlushLimit = std::chrono::seconds(2);
constexpr auto kCloseFlushLimit = std::chrono::seconds(1);
// A viewer silent this long is pinged; one silent twice as long is gone.
constexpr auto kIdlePing = std::chrono::seconds(45);
constexpr auto kIdleLimit = std::chrono::seconds(90);

class Session final : public Desktop::Viewer, private ViewerPort {
 public:
  // token: what the upgrade request carried (not wrong, or it was refused).
  Session(Server::Impl& srv, std::shared_ptr<wslink::Link> link, asio::any_io_executor ex,
          connSlot& slot, const TokenCheck& token)
      : srv_(srv),
        link_(std::move(link)),
        ex_(std::move(ex)),
        slot_(slot),
        token_(token),
        prefs_(srv.cfg),
        inputCh_(ex_, kInputCap),
        clipReads_(ex_, kClipReadsCap),
        helloLatch_(ex_, 0),
        inputStrand_(asio::make_strand(srv.inputPool)) {
    link_->OnControl([this] { heard_ = std::chrono::steady_clock::now(); });
  }
  ~Session() {
    if (desk_) desk_->Leave(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Desktop::Viewer: what the desktop's pace loop asks of this viewer.
  protocol::Quality Quality() const override { return prefs_.quality; }
  bool Regions() const override { return prefs_.regions; }
  bool Room() const override {
    const uint64_t written = link_->Written();
    int waiting = 0;
    for (const auto& m : frameEnds_) waiting += m.load(std::memory_order_relaxed) > written;
    return waiting < kFramesQueued;
  }
  bool Deliver(const FrameFeed::Update& u) override { return sendFrame(++paceSeq_, u); }

  asio::awaitable<void> run() {
    co_await (reader() || helloWatch() || watch());
    co_await close();
  }

 private:
  // Ends the session when the peer has taken nothing for the write limit
  // while bytes wait for it, and keeps an eye on a silent peer: pinged
  // after kIdlePing, gone after kIdleLimit. One look every quarter of the
  // write limit (at most every second): a frame costs no timer.
  asio::awaitable<void> watch() {
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(srv_.limits.write);
    Ticker tick(ex_, std::clamp<std::chrono::nanoseconds>(limit / 4, std::chrono::milliseconds(10),
                                                          std::chrono::seconds(1)));
    uint64_t written = link_->Written();
    auto moved = clock::now();
    auto pinged = clock::time_point{};
    while (co_await tick.Tick()) {
      const auto now = clock::now();
      const uint64_t w = link_->Written();
      if (w != written || link_->Queued() == 0) {
        written = w;
        moved = now;
      } else if (now - moved > limit) {
        srv_.logf("viewer took no data for {} ms, closing", srv_.limits.write.count());
        co_return;
      }
      if (now - heard_ > kIdleLimit) co_return;
      if (now - heard_ > kIdlePing && pinged < heard_) {
        link_->Ping("");
        pinged = now;
      }
    }
  }

  // Whether the viewer is behind: droppable messages wait meanwhile.
  bool behind() const { return link_->Queued() > kClipboardQueued; }
  void sendText(const std::string& t) { link_->Send(false, t); }
  // Sends a message that must not be dropped once the viewer has room.
  asio::awaitable<void> sendWait(const std::string& t) {
    (void)co_await link_->WaitQueuedBelow(kClipboardQueued);
    sendText(t);
  }

  // A frame, straight to the link from the loop that made it; false when
  // kFramesQueued frames still wait for the viewer (it is dropped).
  bool sendFrame(uint32_t seq, const FrameFeed::Update& u) {
    if (!Room()) return false;
    const auto head = headerOf(seq, u);
    link_->Send(
        true, std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
        std::string_view(reinterpret_cast<const char*>(u.payload->data()), u.payload->size()));
    frameEnds_[nextEnd_++ % frameEnds_.size()].store(link_->Accepted(), std::memory_order_relaxed);
    return true;
  }

  void sendError(const char* reason) {
    if (!behind()) sendText(protocol::ToJSON(protocol::ErrorMsg{reason}));
  }

  // Ends the session once what waits has gone out, or after kFlushLimit.
  asio::awaitable<void> failAndFlush() {
    failed_ = true;  // the other loops send nothing more
    co_await (link_->WaitQueuedBelow(0) || Sleep(kFlushLimit));
  }

  asio::awaitable<void> reader() {
    for (;;) {
      auto ec = co_await link_->Read();
      if (ec) {
        peerClosed_ = ec == wslink::Error::kClosed;
        co_return;
      }
      heard_ = std::chrono::steady_clock::now();
      const bool isText = link_->Text();
      std::string msg = link_->TakeMessage();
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
      if (!isText) continue;
      co_await handleText(msg);
    }
  }

  // Starts the live loops once the hello arrived, or fails the session when
  // none arrived within the limit.
  asio::awaitable<void> helloWatch() {
    asio::steady_timer t(ex_, srv_.limits.hello);
    co_await (helloLatch_.async_receive(as_tuple(use_awaitable)) ||
              t.async_wait(as_tuple(use_awaitable)));
    if (!helloDone_) {
      if (failed_) co_return;  // the reader failed the hello
      sendError("hello timeout");
      co_await failAndFlush();
      co_return;
    }
    if (srv_.cfg.Clipboard) {
      co_await (frameLoop() || clipboardLoop() || statsLoop() || inputLoop() || clipReadLoop());
    } else {
      co_await (frameLoop() || statsLoop() || inputLoop());
    }
  }

  asio::awaitable<bool> awaitHello(const std::string& msg, bool* refused) {
    auto dec = protocol::DecodeClientMessage(msg);
    if (!dec || !std::holds_alternative<protocol::Hello>(*dec)) co_return false;
    const auto& h = std::get<protocol::Hello>(*dec);
    if (!token_.PassesWith(h.token)) {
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
    link_->SetMaxMessage(kViewerMessage);
    auto d = co_await offload(srv_.workers, [&] { return srv_.picker.Decide(); });
    prefs_.mode = d.mode;
    prefs_.p2p = d.p2p;
    applyHello(h, prefs_);
    // Video frames are drawn in order among pictures, as region frames are:
    // only a viewer that takes those gets video.
    if (prefs_.regions) {
      if (auto codec = video::Pick(h.video); !codec.empty()) {
        video_ = std::make_unique<VideoPath>(codec, framePeriod(prefs_.fps));
      }
    }
    auto ack =
        co_await offload(srv_.workers, [&] { return helloAckOf(srv_, *b_.capturer, prefs_); });
    if (video_) ack.video = video_->Codec();
    logHello(srv_, ack);
    co_await sendWait(protocol::ToJSON(ack));
    helloDone_ = true;
    helloLatch_.close();
    co_return true;
  }

  // Messages after the hello; later hellos are ignored.
  asio::awaitable<void> handleText(const std::string& msg) {
    auto dec = protocol::DecodeClientMessage(msg);
    if (!dec) {
      srv_.logf("msg decode: {}", dec.error().message());
      co_return;
    }
    co_await dispatchViewerMessage(srv_, *this, std::move(*dec));
  }

  // ViewerPort. Input and clipboard reads wait in one line for the input
  // strand (the reader waits for room and goes on reading); the rest is
  // done at once on the connection's strand.
  asio::awaitable<void> input(protocol::ClientMessage m) override {
    co_await inputCh_.async_send(boost::system::error_code{}, std::move(m),
                                 as_tuple(use_awaitable));
  }
  asio::awaitable<void> readClipboard(protocol::ClipboardRequest r) override {
    co_await input(std::move(r));
  }
  void setQuality(protocol::Quality q) override { prefs_.quality = q; }
  asio::awaitable<void> pong(protocol::Pong p) override { co_await sendWait(protocol::ToJSON(p)); }
  void keyFrame() override {
    if (video_) video_->AskKey();
  }

  // Takes the line in order: input is applied on the input strand and
  // waited for; a clipboard read, reached only once the input before it has
  // landed, goes to clipReadLoop and the line moves on.
  asio::awaitable<void> inputLoop() {
    auto b = b_;  // the strand's work keeps the backends alive
    for (;;) {
      auto got = co_await inputCh_.async_receive(as_tuple(use_awaitable));
      if (std::get<0>(got)) co_return;
      auto& m = std::get<1>(got);
      if (auto* r = std::get_if<protocol::ClipboardRequest>(&m)) {
        if (!clipReads_.try_send(boost::system::error_code{}, std::move(*r))) {
          srv_.logf("clipboard read: {} waiting already, dropped", kClipReadsCap);
        }
        continue;
      }
      co_await offloadTo(inputStrand_, [&] {
        if (applyInput(srv_, b, m, [this] { return closing_.load(); }) && desk_) desk_->Poke();
      });
    }
  }

  // Clipboard reads, one after the other, on the worker pool.
  asio::awaitable<void> clipReadLoop() {
    auto b = b_;
    for (;;) {
      auto got = co_await clipReads_.async_receive(as_tuple(use_awaitable));
      if (std::get<0>(got)) co_return;
      auto sel = selectionOf(std::get<1>(got).selection);
      auto text = co_await offload(srv_.workers, [&] { return b.clip->Read(sel); });
      pushClipboard(text ? *text : std::string(), clipboard::SelectionName(sel));
    }
  }

  void pushClipboard(std::string t, const char* sel) {
    // The viewer is behind: dropped.
    if (link_->Queued() + t.size() > kClipboardQueued) return;
    sendText(protocol::ToJSON(protocol::ClipboardEvent{std::move(t), sel}));
  }

  // A video viewer's frames come from its own encoder, on its own loop;
  // every other viewer's from the desktop's loop for its pace, until the
  // session ends.
  asio::awaitable<void> frameLoop() {
    if (video_) {
      co_await videoLoop();
      co_return;
    }
    desk_->Join(this, framePeriod(prefs_.fps));
    asio::steady_timer forever(ex_, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(as_tuple(use_awaitable));
    desk_->Leave(this);
  }

  // A video viewer's frames: at each tick its encoder makes the next one
  // from the desktop's newest picture. The first viewer of a tick captures
  // on the workers; the others of the same pace wait for that picture (not
  // for this viewer's encoding) and take it.
  asio::awaitable<void> videoLoop() {
    Ticker tick(ex_, framePeriod(prefs_.fps), desk_->waker());
    uint32_t seq = 0;
    auto desk = desk_;
    ViewerState viewer;
    while (co_await tick.Tick()) {
      video_->Retune(tick.Period());
      // The viewer has not taken what it has: nothing new is made for it.
      if (!Room()) {
        tick.Idle();
        continue;
      }
      const protocol::Quality q = prefs_.quality;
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
        return video_->Next(srv_, desk->feed(), viewer, q, prefs_.regions);
      });
      if (u && u->kind == FrameFeed::Update::kNone && video_->Video()) {
        // In motion, a tick that found no new picture most likely came just
        // before the next one (the screen's pace and ours beat): one more
        // look a quarter period later, rather than a whole period.
        if (!co_await Sleep(tick.Period() / 4)) co_return;
        const auto slot = std::chrono::steady_clock::now();
        u = co_await offload(srv_.workers, [&]() -> std::optional<FrameFeed::Update> {
          if (!desk->Capture(slot)) return std::nullopt;
          return video_->Next(srv_, desk->feed(), viewer, q, prefs_.regions, true);
        });
      }
      const bool fresh = u && u->kind != FrameFeed::Update::kNone;
      if (fresh) {
        // A full queue drops the frame; its number is not reused, and the
        // stream goes on with a key frame.
        if (sendFrame(++seq, *u)) {
          viewer.drawn(*u);
        } else {
          video_->Dropped(*u);
        }
      }
      bool refined = false;
      if (u && !video_->Video() && viewer.Soft() && viewer.have == u->gen) {
        // Pictures: what video or JPEG left soft is sent again sharp once
        // settled, as for every region viewer, in a frame after this tick's.
        auto tiles = viewer.Settled(std::chrono::steady_clock::now());
        if (!tiles.empty()) {
          auto sharp = co_await offload(
              srv_.workers, [&] { return desk->feed().Refine(srv_, viewer.have, tiles, q); });
          if (sharp && sendFrame(++seq, *sharp)) {
            viewer.drawn(*sharp);
            refined = true;
          }
        }
      }
      if (!fresh && !refined) tick.Idle();
    }
  }

  asio::awaitable<void> clipboardLoop() {
    co_await watchClipboard(srv_, b_.clip, [this](std::string t, const char* sel) {
      pushClipboard(std::move(t), sel);
    });
  }

  asio::awaitable<void> statsLoop() {
    Ticker tick(ex_, std::chrono::seconds(2));
    while (co_await tick.Tick()) {
      if (behind()) continue;
      sendText(protocol::ToJSON(
          protocol::Stats{static_cast<double>(prefs_.fps.load()), 0, 0, prefs_.mode.load()}));
    }
  }

  asio::awaitable<void> close() {
    if (closed_) co_return;
    closed_ = true;
    closing_ = true;  // typing in progress stops at its next piece
    inputCh_.close();
    clipReads_.close();
    // Our answer to the peer's close frame goes out first.
    if (peerClosed_) co_await (link_->WaitQueuedBelow(0) || Sleep(kCloseFlushLimit));
    link_->Cancel();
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
  std::shared_ptr<wslink::Link> link_;
  asio::any_io_executor ex_;
  connSlot& slot_;
  const TokenCheck token_;
  Backends b_;
  ViewerPrefs prefs_;                 // set by the hello
  std::unique_ptr<VideoPath> video_;  // granted in the hello, or none
  std::shared_ptr<Desktop> desk_;     // from the hello on
  InputQueue inputCh_;
  ClipReads clipReads_;
  Latch helloLatch_;
  asio::strand<asio::thread_pool::executor_type> inputStrand_;
  // Where each of the last kFramesQueued frames ends in the link's bytes:
  // a frame waits for the viewer until the link has written that far. Set
  // by the loop that sends frames (the desktop's pace loop, or the capture
  // loop of a video viewer), read by the pace loop.
  std::array<std::atomic<uint64_t>, kFramesQueued> frameEnds_{};
  size_t nextEnd_ = 0;
  uint32_t paceSeq_ = 0;  // the pace loop's frame numbers
  // When the peer was last heard from (any message, ping or pong).
  std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();
  bool peerClosed_ = false;  // the read ended with the peer's close frame
  bool failed_ = false;      // a failed hello is being flushed
  std::atomic<bool> closing_{false};
  bool helloDone_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> Server::Impl::handleWS(Exchange& ex) {
  ex.taken = true;
  websocket::stream<beast::tcp_stream> ws(std::move(ex.stream));
  // No compression, no subprotocol, no Origin check: the token in the hello
  // is the guard (serveConn has refused an upgrade that carried a wrong one). Beast answers the
  // upgrade; the session frames the rest.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  websocket::stream_base::timeout to{};
  to.handshake_timeout = limits.header;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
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
    auto exec = ws.get_executor();
    auto link = wslink::Link::Plain(std::move(ws.next_layer()),
                                    wslink::Options{wslink::Role::kServer, kPreHelloMessage});
    ex.slot->closer = [link] { link->Cancel(); };
    {
      Session s(*this, link, exec, *ex.slot, ex.token);
      s.peer_ = ex.peer;
      co_await s.run();
    }
  } else {
    logf("ws upgrade: {}", ec.message());
  }
  ex.slot->closer = nullptr;
}

}  // namespace pelora::server
