#pragma once
// Pieces shared by the WebSocket and the HTTP viewer sessions: the frame
// pacing rule, building frames from the desktop feed, what a viewer holds,
// what a hello sets, and the one dispatch of a viewer's messages.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/compress/compress.h"
#include "internal/protocol/protocol.h"
#include "internal/server/frame_feed.h"
#include "internal/server/internal.h"

namespace pelora::server {

// One second divided by the cap; a cap below 1 counts as 1.
std::chrono::nanoseconds framePeriod(int fps);

class TickWaker;

// A ticker like a wall clock's: ticks at fixed intervals; ticks missed while
// the work ran are dropped, never bunched up. Retune() restarts the interval.
// Ticks fall on a grid common to every ticker of the same period (multiples
// of it on the steady clock), so that viewers of the same pace ask for a
// picture at the same instants and share it (see Desktop).
//
// A ticker that listens to a TickWaker also ticks between slots: a change
// that follows a quiet spell (input just injected, damage reported) then
// does not wait up to a whole period for the next slot. The frame cap still
// holds over any second, because ticks that made a frame are due at least
// one period apart: a wake ticks at once only when the last such tick was
// due a period or more before it, and after an early tick that made a
// frame the next slot closer than a period to it is skipped. A tick counts
// as having made a frame unless the caller says Idle() before the next
// Tick(), so a caller that forgets errs on the side of the cap.
//
// Made, ticked and destroyed on one strand (the caller's coroutine).
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, std::chrono::nanoseconds period, TickWaker* waker = nullptr);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // False when cancelled (the session ended).
  asio::awaitable<bool> Tick();
  void Retune(std::chrono::nanoseconds period);
  std::chrono::nanoseconds Period() const { return period_; }
  // When the last tick was due: its slot, or the instant of the wake that
  // made it (the same for every ticker woken by one Wake, so that they
  // share one capture).
  std::chrono::steady_clock::time_point Due() const { return due_; }
  // The last tick made no frame: it does not count against the cap.
  void Idle() { idle_ = true; }

 private:
  friend class TickWaker;
  // What a wake touches, on the ticker's strand; a wake posted there may
  // find the ticker gone, hence shared.
  struct Woken {
    explicit Woken(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  bool quietBefore(std::chrono::steady_clock::time_point at) const;
  std::shared_ptr<Woken> w_;
  TickWaker* waker_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_, due_;
  // When the last tick that made a frame was due; none yet at first.
  std::optional<std::chrono::steady_clock::time_point> made_;
  bool idle_ = true;  // before the first tick nothing was made
};

// Wakes the tickers that listen to it (see Ticker). Wake() may be called
// on any thread, as often as events come: each ticker decides on its own
// strand whether the wake may tick now. Must outlive its tickers.
class TickWaker {
 public:
  void Wake();

 private:
  friend class Ticker;
  struct Listener {
    Ticker* t;
    asio::any_io_executor ex;
    std::weak_ptr<Ticker::Woken> w;
  };
  std::mutex mu_;
  std::vector<Listener> listeners_;
};

// A deadline for one write on a connection whose reads stay pending
// meanwhile: closes the socket when the write has not finished within the
// limit, which fails the write and the read alike. It keeps clear of the
// stream's own timers on purpose: a read started while such a timer is
// set inherits its deadline and would end a healthy session later. Made and
// destroyed on the connection's strand, where its timer also completes.
class WriteDeadline {
 public:
  WriteDeadline(asio::any_io_executor ex, tcp::socket& sock, std::chrono::milliseconds limit);
  ~WriteDeadline();
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

// Sleeps; false when cancelled.
asio::awaitable<bool> Sleep(std::chrono::nanoseconds d);

// The header of frame number seq for an update (whole or regions). The
// update's payload follows it unchanged: one buffer for every viewer.
std::array<uint8_t, protocol::kHeaderSize> headerOf(uint32_t seq, const FrameFeed::Update& u);
// The bytes of one frame numbered seq for an update, in one buffer.
std::vector<uint8_t> frameOf(uint32_t seq, const FrameFeed::Update& u);

// The clipboard loop of every session kind: reads both selections once
// (nothing is sent for them), and from then on push(text, selection name)
// is called on the caller's executor for each selection whose text
// changed. One loop of the server (ClipboardHub) reads the selections every
// 500 ms for all sessions, with the first watcher's clipboard: a viewer
// costs no read, no timer and no trip to the workers of its own. Ends when
// cancelled; push is not called after that.
asio::awaitable<void> watchClipboard(Server::Impl& srv, std::shared_ptr<clipboard::Manager> clip,
                                     std::function<void(std::string, const char*)> push);

// The quality presets a viewer may ask for, in a hello or a quality change
// (1 low to 3 high); any other value keeps the session's preset.
inline bool validQuality(protocol::Quality q) { return q >= 1 && q <= 3; }

// What a viewer's hello sets in its session, the same for both session
// kinds. Written on the session's own coroutines, read by the frame loops on
// other threads: hence atomics.
struct ViewerPrefs {
  explicit ViewerPrefs(const config::Config& cfg) : quality(cfg.StartQuality()), fps(cfg.MaxFPS) {}
  std::atomic<protocol::Quality> quality;
  std::atomic<int> fps;
  std::atomic<protocol::ConnMode> mode{protocol::kModeAuto};  // the picker's choice first
  std::atomic<bool> p2p{false};
  std::atomic<bool> regions{false};      // the viewer takes region frames
  std::atomic<bool> tellQuality{false};  // the hello asked for the preset in its answer
};

// Applies a hello whose token the caller has checked: a valid quality sets
// the preset (else the server's start preset stays); "regions" and
// "server_quality" are taken as asked; an fps above 0 replaces the frame
// cap; mode 1 forces P2P and 2 relay, any other keeps the mode the session
// has (the picker's, or one an earlier hello forced).
void applyHello(const protocol::Hello& h, ViewerPrefs& p);

// The answer to a hello, for a session with this capturer and these
// prefs (a granted video codec is the caller's to add; the preset only when
// the hello asked for it). Asks the capturer
// for its size: blocking, call it on the worker pool.
protocol::HelloAck helloAckOf(const Server::Impl& srv, capture::Capturer& cap,
                              const ViewerPrefs& p);
// The verbose "session hello" line of an answer.
void logHello(const Server::Impl& srv, const protocol::HelloAck& ack);

// How a viewer's messages after its hello reach its session. The one
// dispatch (dispatchViewerMessage) decides which kind of message goes where;
// each session kind says how it gets there. Called on the session's own
// coroutine, one message at a time, in the order the viewer sent them.
class ViewerPort {
 public:
  // Input (text, key, mouse, clipboard write): applied in the order
  // received, on the session's input strand, so that a clipboard write
  // lands before the paste key that follows it.
  virtual asio::awaitable<void> input(protocol::ClientMessage m) = 0;
  // A clipboard read, pushed to the viewer: once the input received before
  // it has landed (a copy key first, then the read), on the worker pool
  // (it blocks for X round trips), while later input goes on without it.
  virtual asio::awaitable<void> readClipboard(protocol::ClipboardRequest r) = 0;
  // A valid quality preset, at once.
  virtual void setQuality(protocol::Quality q) = 0;
  // Answers a ping, at once (not behind waiting input).
  virtual asio::awaitable<void> pong(protocol::Pong p) = 0;
  // A video viewer's decoder asks for a key frame.
  virtual void keyFrame() {}

 protected:
  ~ViewerPort() = default;
};

// The dispatch of every message after the hello for both session kinds:
// input to input(), clipboard reads (when the clipboard is on) to
// readClipboard(), valid quality changes to setQuality() (logged), pings
// to pong(), key frame requests to keyFrame(); hellos (each session kind
// handles its own), resizes and anything else are ignored.
asio::awaitable<void> dispatchViewerMessage(const Server::Impl& srv, ViewerPort& port,
                                            protocol::ClientMessage m);

// Applies one input message of a viewer (text, key, mouse or a clipboard
// write) to the session's backends, logging failures. Blocking: run it on
// the session's input strand (Server::Impl::inputPool), never on the
// workers. Typing a text longer than kTextLimit is refused; typing stops
// between pieces once stopped() says the session ended. Returns false for a
// message that is not input.
bool applyInput(const Server::Impl& srv, Backends& b, const protocol::ClientMessage& m,
                const std::function<bool()>& stopped);

// How many frames a session keeps queued for a viewer at most. A viewer
// that takes frames more slowly than they are made costs no capture or
// encoding while this many wait for it.
inline constexpr int kFramesQueued = 2;
// Bytes of clipboard texts a session keeps queued for a viewer at most.
inline constexpr size_t kClipboardQueued = 8 * 1024 * 1024;

// Selection helpers for the clipboard messages.
inline clipboard::Selection selectionOf(std::string_view s) { return clipboard::ParseSelection(s); }

}  // namespace pelora::server
