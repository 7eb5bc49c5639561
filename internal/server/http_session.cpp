#include "internal/server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/server/session_common.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

namespace {
constexpr size_t kQueueCap = 64;
constexpr auto kIdleCheck = std::chrono::seconds(5);
constexpr auto kIdleLimit = std::chrono::seconds(30);
// A poller that has not asked for this long while a frame waits for it is
// away (or stalled): the capture loop rests until it asks again.
constexpr auto kPollerAway = std::chrono::seconds(1);
}  // namespace

HTTPSession::HTTPSession(Server::Impl& s, asio::any_io_executor ex, Backends bk)
    : srv(s),
      b(std::move(bk)),
      prefs(s.cfg),
      writeCh_(ex, kQueueCap),
      doneLatch_(ex, 0),
      frameSig_(ex, 1),
      lastPoll_(std::chrono::steady_clock::now()),
      desk_(s.desktop()),
      inputStrand_(asio::make_strand(s.inputPool)) {
  auto d = s.picker.Decide();
  prefs.mode = d.mode;
  prefs.p2p = d.p2p;
}

HTTPSession::~HTTPSession() { close(); }

asio::awaitable<base::Result<std::shared_ptr<HTTPSession>>> HTTPSession::make(
    Server::Impl& srv, asio::any_io_executor ex) {
  co_return co_await offload(srv.workers, [&]() -> base::Result<std::shared_ptr<HTTPSession>> {
    auto bk = srv.newBackends(false);
    if (!bk) {
      base::Logf("[pelora] desktop not available for a viewer: {}", bk.error().message());
      return std::unexpected(bk.error());
    }
    return std::make_shared<HTTPSession>(srv, ex, std::move(*bk));
  });
}

void HTTPSession::close() {
  if (done_.exchange(true)) return;
  doneLatch_.close();
  writeCh_.close();
  // After the input in progress (which sees done_ and stops at its next
  // piece); backends may block briefly (a display round trip): not on an
  // I/O thread.
  asio::post(inputStrand_, [&pool = srv.workers, bk = b]() mutable {
    asio::post(pool, [bk = std::move(bk)]() mutable { bk.Close(); });
  });
}

void HTTPSession::touchPoll() {
  std::lock_guard lock(frameMu_);
  lastPoll_ = std::chrono::steady_clock::now();
}

void HTTPSession::pollHolds(uint32_t seq) {
  std::lock_guard lock(frameMu_);
  polled_ = ViewerState{};
  polledSeq_ = 0;
  for (const auto& p : published_) {
    if (seq != 0 && p.seq == seq) {
      polled_ = p.held;
      polledSeq_ = seq;
    }
  }
}

std::string HTTPSession::helloAck() {
  return protocol::ToJSON(helloAckOf(srv, *b.capturer, prefs));
}

void HTTPSession::sendAck() {
  auto ack = helloAckOf(srv, *b.capturer, prefs);
  queue(SSEMsg{"ack", protocol::ToJSON(ack), {}, 0});
  logHello(srv, ack);
}

void HTTPSession::sendError(const char* reason) {
  queue(SSEMsg{"error", protocol::ToJSON(protocol::ErrorMsg{reason}), {}, 0});
}

void HTTPSession::pushClipboard(std::string text, const char* sel) {
  size_t n = text.size();
  if (clipQueued_ + n > kClipboardQueued) return;  // the viewer is behind: dropped
  if (queue(SSEMsg{
          "clipboard", protocol::ToJSON(protocol::ClipboardEvent{std::move(text), sel}), {}, n})) {
    clipQueued_ += n;
  }
}

asio::awaitable<bool> HTTPSession::handleClientMessage(const protocol::ClientMessage& msg,
                                                       const TokenCheck& request) {
  auto* h = std::get_if<protocol::Hello>(&msg);
  if (!h) {
    co_await dispatchViewerMessage(srv, *this, msg);
    co_return true;
  }
  if (!request.PassesWith(h->token)) {
    sendError("invalid token");
    co_return false;
  }
  applyHello(*h, prefs);
  co_await offload(srv.workers, [&] { sendAck(); });
  co_return true;
}

asio::awaitable<void> HTTPSession::input(protocol::ClientMessage m) {
  // Typing ends with the session.
  auto self = shared_from_this();
  auto bk = b;
  co_await offloadTo(inputStrand_, [&] {
    if (applyInput(srv, bk, m, [self] { return self->Ended(); })) self->desk_->Poke();
  });
}

asio::awaitable<void> HTTPSession::readClipboard(protocol::ClipboardRequest r) {
  // A poller has nowhere to be pushed to: its poll replies carry both
  // selections, read after that poll's input.
  if (pollMode) co_return;
  // The input before this read lands first; the strand is free again for
  // the input after it while the read runs on the workers.
  co_await offloadTo(inputStrand_, [] {});
  auto sel = selectionOf(r.selection);
  auto bk = b;
  auto got = co_await offload(srv.workers, [&] { return bk.clip->Read(sel); });
  pushClipboard(got ? *got : std::string(), clipboard::SelectionName(sel));
}

void HTTPSession::setQuality(protocol::Quality q) {
  // From now on no poll may return a frame of the old quality. The preset
  // and its generation change together, so a frame made while this happens
  // carries either the old pair or the new one.
  std::lock_guard lock(frameMu_);
  prefs.quality = q;
  qualGen_++;
  latestFrame_.reset();
}

asio::awaitable<void> HTTPSession::pong(protocol::Pong p) {
  queue(SSEMsg{"pong", protocol::ToJSON(p), {}, 0});
  co_return;
}

asio::awaitable<HTTPSession::Waited> HTTPSession::waitFrame(uint32_t seq,
                                                            std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(frameMu_);
      // A region frame fits only a viewer that holds the picture it was
      // made from, or a later one.
      if (seq < latestSeq_ && latestFrame_ && frameGen_ == qualGen_ &&
          latestBase_ <= polled_.have) {
        co_return Waited{latestFrame_, latestSeq_};
      }
      if (std::chrono::steady_clock::now() >= deadline || done_) {
        co_return Waited{nullptr, latestSeq_};
      }
    }
    asio::steady_timer t(
        ex, std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(40), deadline - std::chrono::steady_clock::now()));
    co_await (frameSig_.async_receive(as_tuple(use_awaitable)) ||
              t.async_wait(as_tuple(use_awaitable)) ||
              doneLatch_.async_receive(as_tuple(use_awaitable)));
  }
}

asio::awaitable<void> HTTPSession::captureLoop() {
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  bool logged = false;
  protocol::Quality loggedQ = 0;
  uint32_t seq = 0;

  auto idle = [&]() -> asio::awaitable<void> {
    Ticker t(ex, kIdleCheck);
    while (co_await t.Tick()) {
      bool stale;
      {
        std::lock_guard lock(frameMu_);
        stale = std::chrono::steady_clock::now() - lastPoll_ > kIdleLimit;
      }
      if (pollMode && stale) {
        srv.logf("poll session idle, closing");
        close();
        co_return;
      }
    }
  };

  // What the event stream's viewer holds (a queued frame counts as drawn).
  ViewerState stream;

  auto frames = [&]() -> asio::awaitable<void> {
    Ticker tick(ex, framePeriod(prefs.fps), desk_->waker());
    auto desk = desk_;
    while (!done_ && co_await tick.Tick()) {
      tick.Retune(framePeriod(prefs.fps));
      // A viewer that does not take what it has gets nothing new made: the
      // event stream's writer is behind, or the poller has not asked for a
      // while and a frame waits for it.
      if (!pollMode && framesQueued_ >= kFramesQueued) {
        tick.Idle();
        continue;
      }
      if (pollMode) {
        std::lock_guard lock(frameMu_);
        if (latestFrame_ && std::chrono::steady_clock::now() - lastPoll_ > kPollerAway) {
          tick.Idle();
          continue;
        }
      }
      const bool regionsOn = prefs.regions;
      FrameFeed::Update made;
      auto built =
          co_await offload(srv.workers, [&]() -> std::shared_ptr<const std::vector<uint8_t>> {
            if (!desk->Capture(tick.Due())) return nullptr;
            uint64_t gen, base;
            protocol::Quality q;
            ViewerState held;  // poll: what the poller said it holds (a copy)
            bool holdsNewest = false;
            {
              std::lock_guard lock(frameMu_);
              q = prefs.quality;
              gen = qualGen_;
              if (pollMode) held = polled_;
              base = pollMode ? polled_.base(q) : stream.base(q);
              // The latest frame already brings the poller to the newest
              // picture: nothing new to make until the screen changes, but
              // refinement once the poller has taken it.
              if (regionsOn && pollMode && latestFrame_ && latestPic_ == desk->feed().Newest() &&
                  frameGen_ == gen && latestBase_ <= base) {
                if (polledSeq_ != latestSeq_) return nullptr;
                holdsNewest = true;
              }
            }
            // A region viewer takes one frame a tick here: refinement rides
            // in it.
            const ViewerState& viewer = pollMode ? held : stream;
            std::optional<FrameFeed::Update> out;
            if (holdsNewest) {
              out = desk->feed().RefineFor(srv, viewer, q);
            } else {
              out = desk->feed().UpdateFor(srv, base, q, regionsOn);
              if (regionsOn && out) out = desk->feed().Sharpened(srv, viewer, std::move(*out), q);
            }
            if (!out || out->kind == FrameFeed::Update::kNone) return nullptr;
            if (!regionsOn) {
              // An unchanged screen costs a capture and an encoding, but no transfer.
              if (*out->payload == lastPayload_ && gen == lastPayloadGen_) return nullptr;
              lastPayload_ = *out->payload;
              lastPayloadGen_ = gen;
            }
            if (!logged || out->quality != loggedQ) {
              srv.logf("capture: quality={} scale={} format={} payload={}B", out->quality, 1,
                       out->format, out->payload->size());
              logged = true;
              loggedQ = out->quality;
            }
            auto frame = std::make_shared<const std::vector<uint8_t>>(frameOf(++seq, *out));
            made = *out;
            // What the poller holds once it has drawn this frame.
            if (pollMode) held.drawn(*out);
            std::lock_guard lock(frameMu_);
            if (qualGen_ == gen) {
              latestFrame_ = frame;
              latestSeq_ = seq;
              frameGen_ = gen;
              latestPic_ = out->gen;
              latestBase_ = out->kind == FrameFeed::Update::kRegions ? base : 0;
              published_.push_back({seq, std::move(held)});
              if (published_.size() > 8) published_.erase(published_.begin());
            }
            return frame;
          });
      if (!built) {
        tick.Idle();
        continue;
      }
      frameSig_.try_send(boost::system::error_code{});
      if (pollMode) continue;
      // A dropped frame leaves the viewer where it was: the next one covers
      // what this one would have.
      if (queue(SSEMsg{"frame", {}, std::move(built), 0})) {
        framesQueued_++;
        stream.drawn(made);
      }
    }
  };

  co_await (idle() || frames() || waitDone());
}

asio::awaitable<void> HTTPSession::clipboardLoop() {
  co_await watchClipboard(srv, b.clip, [this](std::string text, const char* sel) {
    pushClipboard(std::move(text), sel);
  });
}

asio::awaitable<void> HTTPSession::statsLoop() {
  Ticker tick(co_await asio::this_coro::executor, std::chrono::seconds(2));
  while (co_await tick.Tick()) {
    queue(SSEMsg{"stats",
                 protocol::ToJSON(protocol::Stats{static_cast<double>(prefs.fps.load()), 0, 0,
                                                  prefs.mode.load()}),
                 {},
                 0});
  }
}

asio::awaitable<void> HTTPSession::heartbeatLoop() {
  Ticker tick(co_await asio::this_coro::executor, std::chrono::seconds(15));
  while (co_await tick.Tick()) queue(SSEMsg{"", "keepalive", {}, 0});
}

asio::awaitable<void> HTTPSession::waitDone() {
  co_await doneLatch_.async_receive(as_tuple(use_awaitable));
}

asio::awaitable<void> HTTPSession::writer(beast::tcp_stream& stream) {
  std::string chunk;
  for (;;) {
    auto r_ec = co_await writeCh_.async_receive(as_tuple(use_awaitable));
    auto& ec = std::get<0>(r_ec);
    auto& m = std::get<1>(r_ec);
    if (ec) co_return;
    chunk.clear();
    if (m.event.empty()) {
      chunk = ": " + m.data + "\n\n";
    } else if (m.event == "frame") {
      chunk.reserve(m.frame->size() * 4 / 3 + 32);
      chunk = "event: frame\ndata: ";
      base::Base64Append(chunk, *m.frame);
      chunk += "\n\n";
    } else {
      chunk = "event: " + m.event + "\ndata: " + m.data + "\n\n";
    }
    // Each event goes out as one chunk at once: the stream is flushed per
    // event. A viewer that does not take it in time is gone or stalled.
    boost::system::error_code wec;
    {
      WriteDeadline deadline(stream.get_executor(), stream.socket(), srv.limits.write);
      std::tie(wec, std::ignore) = co_await asio::async_write(
          stream, http::make_chunk(asio::buffer(chunk)), as_tuple(use_awaitable));
    }
    if (m.frame) framesQueued_--;
    clipQueued_ -= m.clipBytes;
    if (wec) {
      close();
      co_return;
    }
  }
}

// ---- handlers ----

asio::awaitable<void> Server::Impl::handlePoll(Exchange& ex) {
  if (ex.req.method() != http::verb::post) {
    ex.res.set(http::field::allow, "POST");
    SetTextError(ex.res, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  // A body that cannot be read leaves the fields at zero.
  const protocol::PollRequest poll = protocol::DecodePollBody(ex.req.body());
  const uint32_t seq = poll.seq;
  const std::string& clipReq = poll.clip_req;

  std::shared_ptr<HTTPSession> sess;
  {
    std::lock_guard lock(httpMu);
    if (httpSess && !httpSess->Ended() && httpSess->pollMode) sess = httpSess;
  }
  if (!sess) {
    // Made outside the lock (backends may take a display round trip), then
    // installed unless another poll installed one meanwhile.
    auto made = co_await HTTPSession::make(*this, asio::make_strand(ioc));
    if (!made) {
      SetJSON(ex.res, http::status::service_unavailable,
              "{\"seq\":0,\"error\":\"desktop not available\"}\n",
              "application/json; charset=utf-8");
      ex.res.set(http::field::cache_control, "no-cache, no-transform");
      co_return;
    }
    auto fresh = std::move(*made);
    fresh->pollMode = true;
    std::shared_ptr<HTTPSession> previous;
    {
      std::lock_guard lock(httpMu);
      if (httpSess && !httpSess->Ended() && httpSess->pollMode) {
        sess = httpSess;
      } else {
        previous = std::move(httpSess);  // an event-stream session gives way to the poller
        httpSess = sess = fresh;
      }
    }
    if (previous) previous->close();
    if (sess == fresh) {
      logf("poll: session start backend={}", sess->b.capturer->Name());
      asio::co_spawn(
          asio::make_strand(ioc),
          [sess]() -> asio::awaitable<void> { co_await sess->captureLoop(); }, asio::detached);
    } else {
      fresh->close();
    }
  }
  sess->touchPoll();
  sess->pollHolds(seq);

  for (const auto& m : poll.inputs) {
    if (!co_await sess->handleClientMessage(m, ex.token)) {
      // A hello with a wrong token: the inputs after it are not handled.
      tokenRejected(ex.peer, "/poll hello");
      SetJSON(ex.res, http::status::ok, "{\"seq\":0,\"error\":\"invalid token\"}\n",
              "application/json; charset=utf-8");
      ex.res.set(http::field::cache_control, "no-cache, no-transform");
      co_return;
    }
  }

  auto got = co_await sess->waitFrame(seq, std::chrono::milliseconds(seq == 0 ? 500 : 120));

  base::JsonWriter w;
  w.BeginObject().Key("seq").Uint(got.seq);
  if (seq == 0) {
    auto ack = co_await offload(workers,
                                [&] { return helloAckOf(*this, *sess->b.capturer, sess->prefs); });
    w.Key("ack").Raw(protocol::ToJSON(ack));
    logHello(*this, ack);
  }
  if (got.frame) {
    std::string b64;
    b64.reserve(base::Base64Len(got.frame->size()) + 2);
    b64.push_back('"');
    base::Base64Append(b64, *got.frame);
    b64.push_back('"');
    w.Key("frame").Raw(b64);
  }
  if (cfg.Clipboard) {
    auto sel = clipboard::ParseSelection(clipReq);
    auto bk = sess->b;
    auto r_c = co_await offload(workers, [&] {
      return std::pair{bk.clip->Read(sel), bk.clip->Read(clipboard::Selection::kPrimary)};
    });
    auto& c = std::get<0>(r_c);
    auto& p = std::get<1>(r_c);
    if (c && !c->empty()) w.Key("clip").String(*c);
    w.Key("clip_sel").String(clipboard::SelectionName(sel));
    if (p && !p->empty()) w.Key("clip_prime").String(*p);
  }
  w.Key("stats").Raw(protocol::ToJSON(
      protocol::Stats{static_cast<double>(sess->prefs.fps.load()), 0, 0, sess->prefs.mode.load()}));
  w.EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  SetJSON(ex.res, http::status::ok, std::move(body), "application/json; charset=utf-8");
  ex.res.set(http::field::cache_control, "no-cache, no-transform");
}

asio::awaitable<void> Server::Impl::handleStream(Exchange& ex) {
  ex.taken = true;
  http::response<http::empty_body> res{http::status::ok, ex.req.version()};
  res.set(http::field::content_type, "text/event-stream; charset=utf-8");
  res.set(http::field::cache_control, "no-cache, no-transform");
  res.set(http::field::connection, "keep-alive");
  res.set("X-Accel-Buffering", "no");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  auto r_hec = co_await http::async_write_header(ex.stream, sr, as_tuple(use_awaitable));
  auto& hec = std::get<0>(r_hec);
  if (hec) co_return;

  auto strandEx = co_await asio::this_coro::executor;
  auto made = co_await HTTPSession::make(*this, strandEx);
  if (!made) {
    // The stream is open already: the viewer learns why in an error event.
    std::string ev =
        "event: error\ndata: " + protocol::ToJSON(protocol::ErrorMsg{"desktop not available"}) +
        "\n\n";
    ex.stream.expires_after(limits.write);
    co_await asio::async_write(ex.stream, http::make_chunk(asio::buffer(ev)),
                               as_tuple(use_awaitable));
    boost::system::error_code ignored;
    ex.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    ex.stream.socket().close(ignored);
    co_return;
  }
  auto sess = std::move(*made);
  setCurrentHTTP(sess);
  logf("sse: session start backend={}", sess->b.capturer->Name());
  co_await offload(workers, [&] { sess->sendAck(); });

  // The client sends nothing more on this connection; a read that ends means
  // it went away.
  auto clientGone = [&]() -> asio::awaitable<void> {
    char tmp[512];
    for (;;) {
      auto r_ec = co_await ex.stream.async_read_some(asio::buffer(tmp), as_tuple(use_awaitable));
      auto& ec = std::get<0>(r_ec);
      if (ec) co_return;
    }
  };
  if (cfg.Clipboard) {
    co_await (sess->writer(ex.stream) || sess->captureLoop() || sess->clipboardLoop() ||
              sess->statsLoop() || sess->heartbeatLoop() || clientGone());
  } else {
    co_await (sess->writer(ex.stream) || sess->captureLoop() || sess->statsLoop() ||
              sess->heartbeatLoop() || clientGone());
  }
  logf("sse: client disconnected");
  {
    // Only this session is cleared: a poll may already have replaced it.
    std::lock_guard lock(httpMu);
    if (httpSess == sess) httpSess.reset();
  }
  sess->close();
  boost::system::error_code ignored;
  ex.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  ex.stream.socket().close(ignored);
}

asio::awaitable<void> Server::Impl::handleInput(Exchange& ex) {
  if (ex.req.method() != http::verb::post) {
    ex.res.set(http::field::allow, "POST");
    SetTextError(ex.res, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  auto sess = currentHTTP();
  if (!sess) {
    SetTextError(ex.res, http::status::conflict, "no active session");
    co_return;
  }
  std::string_view body = ex.req.body();
  if (body.empty()) {
    SetTextError(ex.res, http::status::bad_request, "empty body");
    co_return;
  }
  auto m = protocol::DecodeClientMessage(body);
  if (!m) {
    SetTextError(ex.res, http::status::bad_request, "bad message: " + m.error().message());
    co_return;
  }
  if (auto* t = std::get_if<protocol::TextEvent>(&*m); t && t->text.size() > kTextLimit) {
    SetTextError(ex.res, http::status::payload_too_large, "text too long");
    co_return;
  }
  if (!co_await sess->handleClientMessage(*m, ex.token)) tokenRejected(ex.peer, "/input hello");
  ex.res.result(http::status::no_content);
}

asio::awaitable<void> Server::Impl::handleState(Exchange& ex) {
  auto sess = currentHTTP();
  auto ack = co_await offload(workers, [&]() -> base::Result<std::string> {
    if (sess) return sess->helloAck();
    // A throw-away session: never current, no tasks.
    auto bk = newBackends(false);
    if (!bk) return std::unexpected(bk.error());
    auto tmp = std::make_shared<HTTPSession>(*this, ioc.get_executor(), std::move(*bk));
    std::string a = tmp->helloAck();
    tmp->close();
    return a;
  });
  if (!ack) {
    SetJSON(ex.res, http::status::service_unavailable, R"({"error":"desktop not available"})");
    co_return;
  }
  SetJSON(ex.res, http::status::ok, *ack + "\n");
}

}  // namespace pelora::server
