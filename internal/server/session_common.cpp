#include "internal/server/session_common.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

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

Ticker::Ticker(asio::any_io_executor ex, std::chrono::nanoseconds period)
    : timer_(ex), period_(period), next_(nextOnGrid(period)) {}

asio::awaitable<bool> Ticker::Tick() {
  timer_.expires_at(next_);
  auto r_ec = co_await timer_.async_wait(as_tuple(use_awaitable));
  auto& ec = std::get<0>(r_ec);
  if (ec) co_return false;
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

asio::awaitable<void> watchClipboard(Server::Impl& srv, std::shared_ptr<clipboard::Manager> clip,
                                     std::function<void(std::string, const char*)> push) {
  auto readBoth = [&] { return srv.readSelections(*clip); };
  // Errors are ignored here; a viewer learns only of changes after it came.
  auto first = co_await offload(srv.workers, readBoth);
  std::string last[2] = {first.first ? *first.first : "", first.second ? *first.second : ""};
  Ticker tick(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  while (co_await tick.Tick()) {
    auto now = co_await offload(srv.workers, readBoth);
    const base::Result<std::string>* got[2] = {&now.first, &now.second};
    for (int i = 0; i < 2; i++) {
      if (*got[i] && **got[i] != last[i]) {
        last[i] = **got[i];
        push(last[i], i == 0 ? "clipboard" : "primary");
      }
    }
  }
}

}  // namespace pelora::server
