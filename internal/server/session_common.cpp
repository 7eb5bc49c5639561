#include "internal/server/session_common.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "internal/base/format.h"

namespace pelora::server {

using asio::as_tuple;
using asio::use_awaitable;

std::chrono::nanoseconds framePeriod(int fps) {
  if (fps < 1) fps = 1;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

namespace {
// The first instant of the period's grid after now.
std::chrono::steady_clock::time_point nextOnGrid(std::chrono::nanoseconds period) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(now) / period + 1;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(n * period));
}
}  // namespace

Ticker::Ticker(asio::any_io_executor ex, std::chrono::nanoseconds period, TickWaker* waker)
    : w_(std::make_shared<Woken>(ex)), waker_(waker), period_(period), next_(nextOnGrid(period)) {
  if (!waker_) return;
  std::lock_guard lock(waker_->mu_);
  waker_->listeners_.push_back({this, std::move(ex), w_});
}

Ticker::~Ticker() {
  if (!waker_) return;
  std::lock_guard lock(waker_->mu_);
  std::erase_if(waker_->listeners_, [this](const auto& l) { return l.t == this; });
}

bool Ticker::quietBefore(std::chrono::steady_clock::time_point at) const {
  return !made_ || at - *made_ >= period_;
}

asio::awaitable<bool> Ticker::Tick() {
  if (!idle_) made_ = due_;
  idle_ = false;
  // A slot closer than a period to the last frame would break the cap.
  while (made_ && next_ - *made_ < period_) next_ += period_;
  for (;;) {
    if (auto at = std::exchange(w_->at, std::nullopt)) {
      if (quietBefore(*at) && *at > due_) {
        due_ = *at;
        co_return true;
      }
    }
    w_->timer.expires_at(next_);
    auto [ec] = co_await w_->timer.async_wait(as_tuple(use_awaitable));
    if (ec) {
      // A wake cancels the wait too; a session's end is told by the
      // coroutine's cancellation state.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (!w_->at || cs.cancelled() != asio::cancellation_type::none) co_return false;
      continue;
    }
    break;
  }
  auto now = std::chrono::steady_clock::now();
  due_ = next_;
  next_ += period_;
  if (next_ <= now) {
    // Fell behind (slow capture or encode): skip to the next slot in the future.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  co_return true;
}

void Ticker::Retune(std::chrono::nanoseconds period) {
  if (period == period_) return;
  period_ = period;
  next_ = nextOnGrid(period);
}

void TickWaker::Wake() {
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    asio::post(l.ex, [w = l.w, at] {
      auto s = w.lock();
      if (!s) return;
      // The oldest pending wake stands: it is the change's own instant.
      if (!s->at) s->at = at;
      s->timer.cancel();
    });
  }
}

WriteDeadline::WriteDeadline(asio::any_io_executor ex, tcp::socket& sock,
                             std::chrono::milliseconds limit)
    : timer_(ex, limit), armed_(std::make_shared<bool>(true)) {
  timer_.async_wait([&sock, armed = armed_](boost::system::error_code ec) {
    // Disarmed means the write finished and the socket may be gone.
    if (ec || !*armed) return;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
}

WriteDeadline::~WriteDeadline() {
  *armed_ = false;
  timer_.cancel();
}

asio::awaitable<bool> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r_ec = co_await t.async_wait(as_tuple(use_awaitable));
  auto& ec = std::get<0>(r_ec);
  co_return !ec;
}

std::array<uint8_t, protocol::kHeaderSize> headerOf(uint32_t seq, const FrameFeed::Update& u) {
  protocol::BinHeader h;
  h.format = u.format;
  h.seq = seq;
  // Field widths truncate, as the header format says.
  h.width = static_cast<uint16_t>(u.width);
  h.height = static_cast<uint16_t>(u.height);
  h.quality = u.quality;
  h.flags = u.kind == FrameFeed::Update::kRegions ? 0 : protocol::kFlagFull;
  if (u.kind == FrameFeed::Update::kVideo && u.key) h.flags |= protocol::kFlagKey;
  h.length = static_cast<uint32_t>(u.payload->size());
  std::array<uint8_t, protocol::kHeaderSize> out;
  h.Encode(out);
  return out;
}

std::vector<uint8_t> frameOf(uint32_t seq, const FrameFeed::Update& u) {
  auto head = headerOf(seq, u);
  std::vector<uint8_t> out(head.size() + u.payload->size());
  std::memcpy(out.data(), head.data(), head.size());
  if (!u.payload->empty()) {
    std::memcpy(out.data() + head.size(), u.payload->data(), u.payload->size());
  }
  return out;
}

}  // namespace pelora::server

namespace pelora::server {

bool applyInput(const Server::Impl& srv, Backends& b, const protocol::ClientMessage& msg,
                const std::function<bool()>& stopped) {
  if (auto* c = std::get_if<protocol::ClipboardEvent>(&msg)) {
    if (!srv.cfg.Clipboard) return true;
    if (auto st = b.clip->Write(c->text, selectionOf(c->selection)); !st) {
      srv.logf("clipboard write: {}", st.error().message());
    }
  } else if (auto* t = std::get_if<protocol::TextEvent>(&msg)) {
    if (t->text.size() > kTextLimit) {
      srv.logf("text inject: {} bytes refused (at most {})", t->text.size(), kTextLimit);
    } else if (auto st = typeInPieces(*b.injector, t->text, stopped); !st) {
      srv.logf("text inject: {}", st.error().message());
    }
  } else if (auto* k = std::get_if<protocol::KeyEvent>(&msg)) {
    if (auto st = b.injector->Key(*k); !st) srv.logf("key inject: {}", st.error().message());
  } else if (auto* m = std::get_if<protocol::MouseEvent>(&msg)) {
    if (auto st = b.injector->Mouse(*m); !st) srv.logf("mouse inject: {}", st.error().message());
  } else {
    return false;
  }
  return true;
}

void applyHello(const protocol::Hello& h, ViewerPrefs& p) {
  if (validQuality(h.quality)) p.quality = h.quality;
  p.regions = h.regions;
  p.tellQuality = h.server_quality;
  if (h.fps > 0) p.fps = static_cast<int>(std::min<int64_t>(h.fps, 1'000'000));
  if (h.mode == protocol::kModeP2P) {
    p.mode = protocol::kModeP2P;
    p.p2p = true;
  } else if (h.mode == protocol::kModeRelay) {
    p.mode = protocol::kModeRelay;
    p.p2p = false;
  }
}

protocol::HelloAck helloAckOf(const Server::Impl& srv, capture::Capturer& cap,
                              const ViewerPrefs& p) {
  protocol::HelloAck ack;
  auto size = cap.GetSize();
  ack.width = size.width;
  ack.height = size.height;
  ack.mode = p.mode;
  ack.server = cap.Name();
  ack.p2p = p.p2p;
  ack.relay_url = srv.self->RelayURL();
  ack.regions = p.regions;
  if (p.tellQuality) ack.quality = p.quality;
  return ack;
}

void logHello(const Server::Impl& srv, const protocol::HelloAck& ack) {
  srv.logf("session hello: {}x{} mode={} p2p={} server={}", ack.width, ack.height, ack.mode,
           base::BoolText(ack.p2p), ack.server);
}

asio::awaitable<void> dispatchViewerMessage(const Server::Impl& srv, ViewerPort& port,
                                            protocol::ClientMessage m) {
  if (std::holds_alternative<protocol::TextEvent>(m) ||
      std::holds_alternative<protocol::KeyEvent>(m) ||
      std::holds_alternative<protocol::MouseEvent>(m) ||
      std::holds_alternative<protocol::ClipboardEvent>(m)) {
    co_await port.input(std::move(m));
  } else if (auto* r = std::get_if<protocol::ClipboardRequest>(&m)) {
    if (srv.cfg.Clipboard) co_await port.readClipboard(std::move(*r));
  } else if (auto* q = std::get_if<protocol::QualityChange>(&m)) {
    if (validQuality(q->quality)) {
      srv.logf("quality -> {}", q->quality);
      port.setQuality(q->quality);
    }
  } else if (auto* p = std::get_if<protocol::Ping>(&m)) {
    co_await port.pong(protocol::Pong{p->t, NowMillis()});
  } else if (std::holds_alternative<protocol::KeyFrameRequest>(m)) {
    port.keyFrame();
  }
}

// What the sessions' clipboard watchers share: one loop that reads both
// selections every 500 ms while anyone watches, and hands each watcher the
// selections that changed since it last saw them.
class ClipboardHub : public std::enable_shared_from_this<ClipboardHub> {
 public:
  struct Watcher {
    std::shared_ptr<clipboard::Manager> clip;
    asio::any_io_executor ex;
    std::function<void(std::string, const char*)> push;
    std::string last[2];  // the loop's alone once added
    bool gone = false;    // set and read on ex
  };
  explicit ClipboardHub(Server::Impl& srv) : srv_(srv) {}

  void Add(std::shared_ptr<Watcher> w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(w));
    if (running_) return;
    running_ = true;
    asio::co_spawn(asio::make_strand(srv_.ioc), loop(shared_from_this()), asio::detached);
  }
  // On w's executor: after this, w's push is not called.
  void Remove(const std::shared_ptr<Watcher>& w) {
    w->gone = true;
    std::lock_guard lock(mu_);
    std::erase(watchers_, w);
  }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<ClipboardHub> self) {
    Ticker tick(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    std::vector<std::shared_ptr<Watcher>> ws;
    while (co_await tick.Tick()) {
      {
        std::lock_guard lock(self->mu_);
        if (self->watchers_.empty()) {
          self->running_ = false;
          co_return;
        }
        ws = self->watchers_;
      }
      // Any watcher's clipboard reads the one desktop's selections.
      auto clip = ws.front()->clip;
      auto now =
          co_await offload(self->srv_.workers, [&] { return self->srv_.readSelections(*clip); });
      const base::Result<std::string>* got[2] = {&now.first, &now.second};
      for (const auto& w : ws) {
        for (int i = 0; i < 2; i++) {
          if (!*got[i] || **got[i] == w->last[i]) continue;
          w->last[i] = **got[i];
          asio::post(w->ex, [w, text = w->last[i], sel = i == 0 ? "clipboard" : "primary"] {
            if (!w->gone) w->push(text, sel);
          });
        }
      }
      ws.clear();
    }
  }

  Server::Impl& srv_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  bool running_ = false;  // a loop serves the watchers
};

std::shared_ptr<ClipboardHub> Server::Impl::clipboardHub() {
  std::lock_guard lock(hubMu);
  if (!hub) hub = std::make_shared<ClipboardHub>(*this);
  return hub;
}

asio::awaitable<void> watchClipboard(Server::Impl& srv, std::shared_ptr<clipboard::Manager> clip,
                                     std::function<void(std::string, const char*)> push) {
  auto w = std::make_shared<ClipboardHub::Watcher>();
  w->ex = co_await asio::this_coro::executor;
  w->push = std::move(push);
  // Errors are ignored here; a viewer learns only of changes after it came.
  auto first = co_await offload(srv.workers, [&] { return srv.readSelections(*clip); });
  w->last[0] = first.first ? *first.first : "";
  w->last[1] = first.second ? *first.second : "";
  w->clip = std::move(clip);
  auto hub = srv.clipboardHub();
  hub->Add(w);
  struct Leave {
    ClipboardHub& hub;
    const std::shared_ptr<ClipboardHub::Watcher>& w;
    ~Leave() { hub.Remove(w); }
  } leave{*hub, w};
  asio::steady_timer forever(w->ex, std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(as_tuple(use_awaitable));
}

}  // namespace pelora::server
