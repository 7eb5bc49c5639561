#pragma once
// The HTTP viewer session, shared by the long-poll (".../poll") and the
// event-stream (".../stream" + ".../input") transports. At most one is
// current (Server::Impl::httpSess under httpMu).
//
// The capture loop publishes the newest frame under frameMu and wakes
// waiting polls through a one-notice signal; a region viewer on either
// transport also gets its settled soft tiles again sharp, as WebSocket
// viewers do, in the one frame of a tick (FrameFeed::Sharpened); polls and inputs arrive on
// their own request coroutines, on any thread. The event stream's writer and
// loops run on the stream request's strand. close() runs once and ends every
// loop and every waiting poll.
#include <atomic>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "internal/compress/compress.h"
#include "internal/protocol/protocol.h"
#include "internal/server/desktop.h"
#include "internal/server/frame_feed.h"
#include "internal/server/internal.h"
#include "internal/server/session_common.h"

namespace pelora::server {

class HTTPSession : public std::enable_shared_from_this<HTTPSession>, private ViewerPort {
 public:
  struct SSEMsg {
    std::string event;  // "" for a comment line
    std::string data;
    std::shared_ptr<const std::vector<uint8_t>> frame;  // "frame": Base64 at write time
    size_t clipBytes = 0;  // a clipboard push: its share of kClipboardQueued
  };
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, SSEMsg)>;
  using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Asks the picker, which may block: call it on the worker pool (see
  // make()). The session owns the backends from then on.
  HTTPSession(Server::Impl& srv, asio::any_io_executor ex, Backends b);
  // Opens the backends and makes a session off the I/O thread; an error
  // when the desktop cannot be opened now.
  static asio::awaitable<base::Result<std::shared_ptr<HTTPSession>>> make(Server::Impl& srv,
                                                                          asio::any_io_executor ex);
  ~HTTPSession();

  bool Ended() const { return done_.load(); }
  void close();

  std::string helloAck();
  void sendAck();
  void sendError(const char* reason);
  // A client message from /poll or /input, whose query and header tokens
  // `request` holds: a hello is applied when its token passes with them
  // (else an error event is queued and false returned), everything else goes
  // to the one viewer dispatch (session_common.h).
  asio::awaitable<bool> handleClientMessage(const protocol::ClientMessage& m,
                                            const TokenCheck& request);

  struct Waited {
    std::shared_ptr<const std::vector<uint8_t>> frame;  // null when none
    uint32_t seq = 0;
  };
  asio::awaitable<Waited> waitFrame(uint32_t seq, std::chrono::milliseconds limit);

  asio::awaitable<void> captureLoop();
  asio::awaitable<void> clipboardLoop();
  asio::awaitable<void> statsLoop();
  asio::awaitable<void> heartbeatLoop();
  // Writes queued events to the open event-stream response.
  asio::awaitable<void> writer(beast::tcp_stream& stream);
  // Completes when the session ends.
  asio::awaitable<void> waitDone();

  void touchPoll();
  // A poll says which frame the viewer holds (0: none); region frames for it
  // are made from that picture.
  void pollHolds(uint32_t seq);
  bool pollMode = false;

  Server::Impl& srv;
  Backends b;
  ViewerPrefs prefs;  // the picker's mode first, then what hellos set

 private:
  // ViewerPort: where dispatchViewerMessage sends a message.
  asio::awaitable<void> input(protocol::ClientMessage m) override;
  asio::awaitable<void> readClipboard(protocol::ClipboardRequest r) override;
  void setQuality(protocol::Quality q) override;
  asio::awaitable<void> pong(protocol::Pong p) override;

  // Without waiting; dropped when full. A poll session has no stream to
  // write to, so nothing is kept for it.
  bool queue(SSEMsg m) {
    return !pollMode && writeCh_.try_send(boost::system::error_code{}, std::move(m));
  }
  void pushClipboard(std::string text, const char* sel);

  Queue writeCh_;
  Latch doneLatch_;
  Latch frameSig_;  // capacity one: at most one pending notice

  std::mutex frameMu_;
  std::shared_ptr<const std::vector<uint8_t>> latestFrame_;
  uint32_t latestSeq_ = 0;
  uint64_t frameGen_ = 0;
  uint64_t qualGen_ = 0;
  std::chrono::steady_clock::time_point lastPoll_;
  // Region frames on the poll transport: the latest frame's picture and the
  // picture it was made from (0 for a whole frame), what the viewer holds
  // once it has drawn each frame published lately (by number: its picture,
  // and which tiles are soft, for refinement), and what it said it holds.
  uint64_t latestPic_ = 0, latestBase_ = 0;
  struct Published {
    uint32_t seq;
    ViewerState held;  // the viewer once it has drawn the frame
  };
  std::vector<Published> published_;
  ViewerState polled_;
  uint32_t polledSeq_ = 0;         // the frame the poller said it holds (0: none it may use)
  std::shared_ptr<Desktop> desk_;  // shared with every viewer of the desktop

  // Input runs in order here, off the workers that make frames.
  asio::strand<asio::thread_pool::executor_type> inputStrand_;
  // What waits for the event stream's writer (see kFramesQueued).
  std::atomic<int> framesQueued_{0};
  std::atomic<size_t> clipQueued_{0};

  std::vector<uint8_t> lastPayload_;  // capture loop only
  uint64_t lastPayloadGen_ = 0;

  std::atomic<bool> done_{false};
};

}  // namespace pelora::server
