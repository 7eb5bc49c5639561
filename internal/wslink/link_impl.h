#pragma once
// The link and the client's upgrade as templates over the stream they run
// on. wslink.cpp instantiates them for the two connections Link offers (a
// plain TCP stream and TLS over one); tests instantiate them over an
// in-memory stream that fails its Nth operation on purpose. Nothing else
// includes this: it is wslink's inside (Beast's HTTP parser comes with
// it), and wslink.h is the contract.
//
// A stream here has Asio's stream interface (get_executor,
// async_read_some, async_write_some), and get_lowest_layer(s).socket()
// closes it. When its socket() also takes synchronous writes
// (TakesWritesAtOnce), a send goes out on the spot from the sender's
// thread; otherwise every write is made on the executor.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>

#include "internal/base/encoding.h"
#include "internal/base/grow.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/wslink/wslink.h"

namespace pelora::wslink::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;

// The reader's buffer: under load one read takes many small messages. It
// starts small (an idle tunnel holds little) and grows once a read fills
// it. A frame's payload larger than kDirect is read straight into its
// message.
inline constexpr size_t kInStartBytes = 4 * 1024;
inline constexpr size_t kInBytes = 16 * 1024;
inline constexpr size_t kDirect = 8 * 1024;
// The largest message buffer kept from one message to the next.
inline constexpr size_t kKeepMessageBytes = 64 * 1024;

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A stream whose socket takes a write at once, from any thread (a plain
// TCP connection); TLS has to write through its stream on the executor.
template <class Stream>
concept TakesWritesAtOnce = requires(Stream& s, error_code& ec) {
  s.socket().non_blocking(true, ec);
  s.socket().write_some(asio::const_buffer(), ec);
};

// XORs p[0..n) with the key, starting at key position pos (0..3).
inline void unmask(char* p, size_t n, const std::array<uint8_t, 4>& key, size_t pos) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; i++) k[i] = key[(pos + i) & 3];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; i++) p[i] = static_cast<char>(p[i] ^ k[i & 7]);
}

// UTF-8 check with a quick path over ASCII, which is nearly all the
// tunnel carries (JSON with Base64 bodies).
inline bool validText(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  return base::ValidUTF8(s.substr(i));
}

inline bool validCloseCode(uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011);
}

template <class Stream>
class LinkImpl final : public Link, public std::enable_shared_from_this<LinkImpl<Stream>> {
  static constexpr bool kPlain = TakesWritesAtOnce<Stream>;

 public:
  LinkImpl(Stream s, Options o, std::string early)
      : stream_(std::move(s)),
        opts_(o),
        maxMessage_(o.max_message),
        drained_(stream_.get_executor(), asio::steady_timer::time_point::max()) {
    base::GrowUninitialized(in_, std::max(kInStartBytes, early.size()));
    std::memcpy(in_.data(), early.data(), early.size());
    inEnd_ = early.size();
    if constexpr (kPlain) {
      // Once, here: a send from another thread then only reads the
      // socket's state.
      error_code ignored;
      stream_.socket().non_blocking(true, ignored);
    }
  }

  asio::awaitable<error_code> Read() override {
    // The buffer serves message after message, unless a large one left it
    // big: that memory goes back rather than staying with the connection.
    if (msg_.capacity() > kKeepMessageBytes) {
      msg_ = std::string();
    } else {
      msg_.clear();
    }
    for (;;) {
      if (readErr_) co_return readErr_;
      if (remain_ > 0) {
        // The rest of a data frame's payload.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remain_, inEnd_ - inStart_));
        if (take > 0) {
          appendPayload(in_.data() + inStart_, take);
          inStart_ += take;
        }
        if (remain_ >= kDirect) {
          const size_t at = msg_.size(), n = static_cast<size_t>(remain_);
          base::GrowUninitialized(msg_, at + n);
          auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(msg_.data() + at, n),
                                                     as_tuple(use_awaitable));
          if (ec) co_return failRead(ec);
          if (masked_) unmask(msg_.data() + at, n, key_, keyPos_);
          remain_ = 0;
        } else if (remain_ > 0) {
          if (auto ec = co_await fill()) co_return failRead(ec);
          continue;
        }
        if (fin_) {
          inMessage_ = false;
          if (text_ && !validText(msg_)) co_return fail(Error::kBadText, kCloseBadText);
          co_return error_code{};
        }
        continue;
      }
      Header h;
      if (!parseHeader(h)) {
        if (protocolFault_) co_return fail(Error::kProtocol, kCloseProtocol);
        if (auto ec = co_await fill()) co_return failRead(ec);
        continue;
      }
      if (h.op >= kClose) {
        if (inEnd_ - inStart_ < h.size + h.len) {
          if (auto ec = co_await fill()) co_return failRead(ec);
          continue;
        }
        char* p = in_.data() + inStart_ + h.size;
        const size_t n = static_cast<size_t>(h.len);
        if (h.masked) unmask(p, n, h.key, 0);
        inStart_ += h.size + n;
        if (auto e = control(h.op, std::string_view(p, n))) co_return *e;
        continue;
      }
      // A data frame: its payload goes on the message.
      if (h.op == kCont ? !inMessage_ : inMessage_)
        co_return fail(Error::kProtocol, kCloseProtocol);
      if (h.op != kCont) {
        inMessage_ = true;
        text_ = h.op == kText;
      }
      const size_t most = maxMessage_.load(std::memory_order_relaxed);
      if (msg_.size() > most || h.len > most - msg_.size()) {
        co_return fail(Error::kTooBig, kCloseTooBig);
      }
      inStart_ += h.size;
      // At most one allocation for the message.
      if (h.len < kDirect) msg_.reserve(msg_.size() + static_cast<size_t>(h.len));
      remain_ = h.len;
      fin_ = h.fin;
      masked_ = h.masked;
      key_ = h.key;
      keyPos_ = 0;
      if (remain_ == 0 && fin_) {
        inMessage_ = false;
        if (text_ && !validText(msg_)) co_return fail(Error::kBadText, kCloseBadText);
        co_return error_code{};
      }
    }
  }

  bool Text() const override { return text_; }
  std::string_view Message() const override { return msg_; }
  std::string TakeMessage() override { return std::move(msg_); }

  void Send(bool binary, std::string_view data) override { Send(binary, data, {}); }
  void Send(bool binary, std::string_view first, std::string_view second) override {
    bool carry;
    {
      std::lock_guard lock(wmu_);
      if (closeSent_) return;
      carry = frame(binary ? kBinary : kText, first, second);
    }
    if (carry) carryOn();
  }
  void Ping(std::string_view payload) override {
    bool carry;
    {
      std::lock_guard lock(wmu_);
      if (closeSent_) return;
      carry = frame(kPing, payload.substr(0, 125));
    }
    if (carry) carryOn();
  }
  void Close(uint16_t code, std::string_view reason) override {
    bool carry;
    {
      std::lock_guard lock(wmu_);
      carry = closeLocked(code, reason);
    }
    if (carry) carryOn();
  }
  bool CloseSent() const override {
    std::lock_guard lock(wmu_);
    return closeSent_;
  }

  size_t Queued() const override {
    std::lock_guard lock(wmu_);
    return static_cast<size_t>(accepted_ - written_);
  }
  uint64_t Accepted() const override {
    std::lock_guard lock(wmu_);
    return accepted_;
  }
  uint64_t Written() const override {
    std::lock_guard lock(wmu_);
    return written_;
  }
  void SetMaxMessage(size_t n) override { maxMessage_.store(n, std::memory_order_relaxed); }

  asio::awaitable<error_code> WaitWritten(uint64_t mark) override {
    auto self = this->shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(wmu_);
        if (written_ >= mark || writeErr_) co_return writeErr_;
        drainWaiters_++;
      }
      // The timer never expires; the executor cancels the waits when bytes
      // went out. Nothing else runs on the executor before the wait begins,
      // so no cancel falls between.
      (void)co_await drained_.async_wait(as_tuple(use_awaitable));
      std::lock_guard lock(wmu_);
      drainWaiters_--;
    }
  }

  void Cancel() override {
    {
      std::lock_guard lock(wmu_);
      if (!writeErr_) writeErr_ = MakeError(Error::kEnded);
      closeSocket();
    }
    carryOn();
  }
  asio::awaitable<void> Finish() override {
    auto self = this->shared_from_this();
    (void)co_await WaitQueuedBelow(0);
    Cancel();
  }
  void OnControl(std::function<void()> fn) override { control_ = std::move(fn); }
  uint16_t PeerCloseCode() const override { return peerCode_; }
  std::string PeerCloseReason() const override { return peerReason_; }

 private:
  // The close frame, under wmu_; true when the executor has work.
  bool closeLocked(uint16_t code, std::string_view reason) {
    if (closeSent_) return false;
    closeSent_ = true;
    std::string p;
    if (code != kCloseNoStatus) {
      p.push_back(static_cast<char>(code >> 8));
      p.push_back(static_cast<char>(code & 0xff));
      // At most 123 bytes of reason, cut at a character boundary.
      size_t n = std::min<size_t>(reason.size(), 123);
      while (n < reason.size() && n > 0 && (static_cast<uint8_t>(reason[n]) & 0xc0) == 0x80) n--;
      p.append(reason.substr(0, n));
    }
    return frame(kClose, p);
  }

  struct Header {
    bool fin = false, masked = false;
    uint8_t op = 0;
    size_t size = 0;  // bytes of the header
    uint64_t len = 0;
    std::array<uint8_t, 4> key{};
  };

  // Reads the frame header at inStart_ without consuming it: false when it
  // is not all there yet, or (protocolFault_ set) when it breaks the rules.
  bool parseHeader(Header& h) {
    const size_t avail = inEnd_ - inStart_;
    if (avail < 2) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + inStart_);
    h.fin = p[0] & 0x80;
    h.op = p[0] & 0x0f;
    h.masked = p[1] & 0x80;
    const uint8_t len7 = p[1] & 0x7f;
    h.size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
    const bool opKnown = h.op <= kBinary || (h.op >= kClose && h.op <= kPong);
    if ((p[0] & 0x70) != 0 || !opKnown || h.masked != (opts_.role == Role::kServer) ||
        (h.op >= kClose && (!h.fin || len7 > 125))) {
      protocolFault_ = true;
      return false;
    }
    if (avail < h.size) return false;
    size_t at = 2;
    if (len7 == 126) {
      h.len = (uint64_t{p[2]} << 8) | p[3];
      at = 4;
      if (h.len < 126) protocolFault_ = true;
    } else if (len7 == 127) {
      h.len = 0;
      for (int i = 0; i < 8; i++) h.len = (h.len << 8) | p[2 + i];
      at = 10;
      if (h.len < 65536 || (h.len >> 63) != 0) protocolFault_ = true;
    } else {
      h.len = len7;
    }
    if (protocolFault_) return false;
    if (h.masked) std::memcpy(h.key.data(), p + at, 4);
    return true;
  }

  // Handles a ping, pong or close; an error ends the Read.
  std::optional<error_code> control(uint8_t op, std::string_view payload) {
    if (op == kPing) {
      bool carry;
      {
        std::lock_guard lock(wmu_);
        carry = !closeSent_ && frame(kPong, payload);
      }
      if (carry) carryOn();
      if (control_) control_();
      return std::nullopt;
    }
    if (op == kPong) {
      if (control_) control_();
      return std::nullopt;
    }
    if (payload.size() == 1) return fail(Error::kProtocol, kCloseProtocol);
    if (payload.empty()) {
      peerCode_ = kCloseNoStatus;
    } else {
      peerCode_ = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                        static_cast<uint8_t>(payload[1]));
      peerReason_.assign(payload.substr(2));
      if (!validCloseCode(peerCode_) || !base::ValidUTF8(peerReason_)) {
        return fail(Error::kProtocol, kCloseProtocol);
      }
    }
    // The answer echoes the code, as the closing handshake asks.
    Close(peerCode_, "");
    readErr_ = MakeError(Error::kClosed);
    return readErr_;
  }

  void appendPayload(const char* p, size_t n) {
    const size_t at = msg_.size();
    msg_.append(p, n);
    if (masked_) unmask(msg_.data() + at, n, key_, keyPos_);
    keyPos_ = (keyPos_ + n) & 3;
    remain_ -= n;
  }

  // More bytes into the read buffer (moving what is left to its front).
  asio::awaitable<error_code> fill() {
    if (inStart_ > 0) {
      std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), as_tuple(use_awaitable));
    inEnd_ += n;
    if (inEnd_ == in_.size() && in_.size() < kInBytes) base::GrowUninitialized(in_, kInBytes);
    co_return ec;
  }

  error_code failRead(error_code ec) {
    readErr_ = ec;
    return ec;
  }
  error_code fail(Error e, uint16_t closeCode) {
    Close(closeCode, "");
    readErr_ = MakeError(e);
    return readErr_;
  }

  // Queues one frame of op with payload first + second, under wmu_; true
  // when the executor has work. When nothing waits (plain connections, a
  // server's unmasked frames) the frame goes to the socket straight from
  // the caller's buffers, and only what the socket does not take is copied.
  bool frame(uint8_t op, std::string_view first, std::string_view second = {}) {
    // Nothing more goes out once the writing has ended; nothing piles up.
    if (writeErr_) return false;
    const bool mask = opts_.role == Role::kClient;
    uint8_t h[14];
    size_t n = 2;
    h[0] = static_cast<uint8_t>(0x80 | op);
    const uint64_t len = first.size() + second.size();
    if (len < 126) {
      h[1] = static_cast<uint8_t>(len);
    } else if (len <= 0xffff) {
      h[1] = 126;
      h[2] = static_cast<uint8_t>(len >> 8);
      h[3] = static_cast<uint8_t>(len);
      n = 4;
    } else {
      h[1] = 127;
      for (int i = 0; i < 8; i++) h[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
      n = 10;
    }
    std::array<uint8_t, 4> key{};
    if (mask) {
      h[1] |= 0x80;
      key = nextKey();
      std::memcpy(h + n, key.data(), 4);
      n += 4;
    }
    accepted_ += n + len;
    std::string_view parts[3] = {{reinterpret_cast<const char*>(h), n}, first, second};
    size_t skip = 0;  // bytes of the frame the socket took at once
    bool shortWrite = false;
    if constexpr (kPlain) {
      if (!mask && idle()) {
        std::array<asio::const_buffer, 3> bufs;
        for (int i = 0; i < 3; i++) bufs[i] = asio::buffer(parts[i]);
        error_code ec;
        skip = stream_.socket().write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          skip = 0;
        } else if (ec) {
          return failWrite(ec);
        }
        written_ += skip;
        if (skip == n + len) return drainWaiters_ > 0;
        shortWrite = true;
      }
    }
    const size_t at = pend_.size();
    for (auto part : parts) {
      const size_t drop = std::min(skip, part.size());
      skip -= drop;
      pend_.append(part.substr(drop));
    }
    if (mask) unmask(pend_.data() + at + n, static_cast<size_t>(len), key, 0);
    // After a short write the socket is full: the rest waits for it.
    return shortWrite || pump();
  }

  // Nothing queued and no write under way (under wmu_).
  bool idle() const { return !writing_ && !writeErr_ && outOff_ == out_.size() && pend_.empty(); }

  // A client's masking keys come from the system's random source, taken
  // 64 keys at a time.
  std::array<uint8_t, 4> nextKey() {
    if (keyAt_ + 4 > keys_.size()) {
      if (!base::RandomBytes(keys_)) throw std::runtime_error("no random bytes for a mask");
      keyAt_ = 0;
    }
    std::array<uint8_t, 4> k;
    std::memcpy(k.data(), keys_.data() + keyAt_, 4);
    keyAt_ += 4;
    return k;
  }

  // Writes what is queued as far as the socket takes it at once (plain
  // connections), under wmu_. True when the executor has work: an
  // asynchronous write for the rest, waiters to wake, a socket to close.
  bool pump() {
    if (writeErr_) return needClose_ || drainWaiters_ > 0;
    if (writing_) return false;
    for (;;) {
      if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
        if (pend_.empty()) return drainWaiters_ > 0;
        out_.swap(pend_);
      }
      if constexpr (kPlain) {
        error_code ec;
        size_t n = stream_.socket().write_some(
            asio::buffer(out_.data() + outOff_, out_.size() - outOff_), ec);
        if (!ec) {
          outOff_ += n;
          written_ += n;
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) return failWrite(ec);
      }
      return true;
    }
  }

  // Hands the executor its part; runs at once when called there.
  void carryOn() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      std::lock_guard lock(self->wmu_);
      self->onExecutor();
    });
  }

  // On the executor, under wmu_: closes a failed socket, wakes waiters,
  // and starts the asynchronous write of what the socket did not take.
  void onExecutor() {
    if (needClose_) closeSocket();
    if (drainWaiters_ > 0) drained_.cancel();
    if (writing_ || writeErr_) return;
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      if (pend_.empty()) return;
      out_.swap(pend_);
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_.data() + outOff_, out_.size() - outOff_),
                      [self = this->shared_from_this()](error_code ec, size_t n) {
                        std::lock_guard lock(self->wmu_);
                        self->writing_ = false;
                        if (ec) {
                          self->failWrite(ec);
                        } else {
                          self->outOff_ += n;
                          self->written_ += n;
                          self->pump();
                        }
                        self->onExecutor();
                      });
  }

  // Under wmu_: the writing has ended with ec; the socket closes on the
  // executor (a pending read there ends with it).
  bool failWrite(error_code ec) {
    if (!writeErr_) writeErr_ = ec;
    needClose_ = true;
    return true;
  }
  // Under wmu_, so that no send from another thread uses the descriptor
  // while it closes (and is perhaps reused).
  void closeSocket() {
    needClose_ = false;
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Stream stream_;
  const Options opts_;
  std::atomic<size_t> maxMessage_;
  std::function<void()> control_;

  // Reading.
  std::string in_;
  size_t inStart_ = 0, inEnd_ = 0;
  std::string msg_;
  bool inMessage_ = false, text_ = false;
  uint64_t remain_ = 0;  // payload bytes of the current data frame still to come
  bool fin_ = false, masked_ = false;
  std::array<uint8_t, 4> key_{};
  size_t keyPos_ = 0;
  bool protocolFault_ = false;
  error_code readErr_;
  uint16_t peerCode_ = 0;
  std::string peerReason_;

  // Writing, under wmu_: out_ is being written (from outOff_), pend_
  // collects frames meanwhile.
  mutable std::mutex wmu_;
  std::string out_, pend_;
  size_t outOff_ = 0;
  uint64_t accepted_ = 0, written_ = 0;
  bool writing_ = false;
  bool needClose_ = false;  // a send failed: the executor closes the socket
  bool closeSent_ = false;
  error_code writeErr_;
  asio::steady_timer drained_;
  int drainWaiters_ = 0;
  std::array<uint8_t, 256> keys_{};
  size_t keyAt_ = 256;
};

// The start of a refused upgrade's body that is kept.
inline constexpr size_t kRefusalBodyBytes = 512;

// What a server answers to key: Base64 of the SHA-1 of key and the
// protocol's fixed GUID.
std::string acceptFor(std::string_view key);
// Whether a comma-separated header value lists token (any case).
bool listsToken(std::string_view value, std::string_view token);
// Whether s may stand in a request line or header as it is.
bool headerSafe(std::string_view s);

}  // namespace pelora::wslink::detail

namespace pelora::wslink {

template <class Stream>
boost::asio::awaitable<Upgrade> ClientUpgrade(Stream& s, std::string host, std::string target) {
  using namespace detail;
  namespace http = beast::http;
  Upgrade u;
  // Host and target go into the request line and a header as they are, so
  // they may hold nothing that would end either.
  if (!headerSafe(host) || !headerSafe(target) || target.empty() || target[0] != '/') {
    u.ec = asio::error::invalid_argument;
    co_return u;
  }
  std::array<uint8_t, 16> nonce{};
  if (!base::RandomBytes(nonce)) {
    u.ec = asio::error::no_recovery;
    co_return u;
  }
  const std::string key = base::Base64Encode(std::span<const uint8_t>(nonce));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), as_tuple(use_awaitable));
  if (wec) {
    u.ec = wec;
    co_return u;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  auto [rec, rn] = co_await http::async_read_header(s, buf, p, as_tuple(use_awaitable));
  if (rec) {
    u.ec = rec;
    co_return u;
  }
  const auto& res = p.get();
  if (res.result_int() != 101) {
    // A refusal: only the start of its body is kept, however long it is.
    u.ec = make_error_code(boost::beast::websocket::error::upgrade_declined);
    u.status = static_cast<int>(res.result_int());
    p.body_limit(boost::none);
    while (!p.is_done() && p.get().body().size() < kRefusalBodyBytes) {
      auto [bec, bn] = co_await http::async_read_some(s, buf, p, as_tuple(use_awaitable));
      if (bec) break;
    }
    u.body = p.get().body().substr(0, kRefusalBodyBytes);
    co_return u;
  }
  if (!base::EqualFold(res[http::field::upgrade], "websocket") ||
      !listsToken(res[http::field::connection], "upgrade") ||
      res[http::field::sec_websocket_accept] != acceptFor(key)) {
    u.ec = make_error_code(boost::beast::websocket::error::upgrade_declined);
    u.status = 101;
    co_return u;
  }
  u.early.assign(static_cast<const char*>(buf.data().data()), buf.size());
  co_return u;
}

}  // namespace pelora::wslink
