#pragma once
// DevTools client: drives the first page of a browser that was started with a
// remote-debugging port.
//
// One Client per server, made by New and kept for the server's whole run (the
// API state owns it); destroy a Client only when none of its calls runs. Every public operation is
// blocking and may be called from any number of request threads at once; each call ends at the
// latest when its Context's deadline passes or its stop token is triggered, and a call that is sent
// but never answered ends after Options::response_limit (30 seconds) whatever its deadline. Do not
// call them from an Asio I/O thread: they park the calling thread while they wait. SendAsync and
// EvaluateAsync are the exceptions: they never block, for callers that
// run on an I/O thread themselves.
//
// Inside, the Client runs its own I/O thread: one WebSocket to the page
// target, a read loop that matches replies to waiting calls by request id,
// and, when the connection breaks, up to five reconnect attempts (to the
// browser's first page at that moment). After five failures the Client stays
// broken and every call fails at once with a "cdp: write: " error.
//
// Values returned from the page are generic JSON: objects, arrays, strings,
// booleans, null and numbers, the numbers always as doubles.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace pelora::cdp {

// The errors of a call whose Context ended, recognisable with Error::Is below
// any wrapping ("cdp: frame eval: context deadline exceeded").
extern const base::Error kErrDeadlineExceeded;  // "context deadline exceeded"
extern const base::Error kErrCanceled;          // "context canceled"

// Per-call limits: a deadline and a cancellation signal (for example the
// HTTP request's "client went away" signal). The default has neither.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  static Context WithTimeout(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return Context{std::chrono::steady_clock::now() + d, std::move(stop)};
  }
  // kErrCanceled once stop is requested, kErrDeadlineExceeded once the
  // deadline has passed, success while the call may go on.
  base::Status Err() const;
  // Pauses for d, or less when the context ends first; false when it ended.
  bool Sleep(std::chrono::steady_clock::duration d) const;
  // For undoing what a call started (releasing a pressed button or key):
  // this context while it is still live, else a fresh one of kCleanupLimit
  // without a stop, so that the undo is still sent after the caller's
  // deadline passed or its client went away.
  Context ForCleanup() const;
};

// How long an undo sent through ForCleanup may wait for the browser.
inline constexpr std::chrono::seconds kCleanupLimit{2};

// One entry of the browser's target list.
struct TargetInfo {
  std::string id, type, title, url, web_socket_debugger_url;
};

// Limits and retry counts. The defaults are the product's; tests shorten the
// pauses and limits so that failure paths run in milliseconds.
struct Options {
  int connect_attempts = 15;  // New: attempts before giving up
  std::chrono::milliseconds connect_pause{2000};
  int reconnect_attempts = 5;  // after a lost connection
  std::chrono::milliseconds reconnect_pause{2000};
  std::chrono::milliseconds response_limit{30000};  // per request, on top of the caller's deadline
  std::chrono::milliseconds dial_limit{10000};      // target discovery, connect and handshake
};

class Client {
 public:
  // Connects to the first page target of the browser whose remote-debugging
  // endpoint listens on addr ("host:port"), retrying as Options say. Fails
  // with "cdp: failed after %d retries: %w" around the last attempt's error.
  // A stop request ends the attempts early with kErrCanceled.
  static base::Result<std::unique_ptr<Client>> New(std::string_view addr, Options opt = {},
                                                   std::stop_token stop = {});
  // One connection attempt as New makes it, without retries, pauses or log
  // lines: for callers that run their own retry policy. A stop request ends
  // it early with kErrCanceled.
  static base::Result<std::unique_ptr<Client>> Dial(std::string_view addr, Options opt = {},
                                                    std::stop_token stop = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET "/json" on the browser: every target, in the browser's order. Bounded
  // by ctx only (the caller's request deadline or cancellation).
  base::Result<std::vector<TargetInfo>> DiscoverTargets(const Context& ctx = {});

  // One protocol call: its "result" object (null when the reply had none).
  // Empty params send no "params" key. Errors: "cdp: not connected",
  // "cdp: write: %w", "cdp: <method>: <message> (code <code>)", the context's
  // errors and "cdp: timeout waiting for response".
  base::Result<boost::json::value> Send(const Context& ctx, std::string_view method,
                                        const boost::json::object& params = {});

  // What an asynchronous call ends with: exactly one call, on the Client's
  // I/O thread, or on the calling thread for a call that fails before it is
  // sent (context already ended, not connected). It must not block.
  using Done = std::move_only_function<void(base::Result<boost::json::value>)>;
  // Send without waiting: done gets what Send would have returned.
  void SendAsync(const Context& ctx, std::string_view method, const boost::json::object& params,
                 Done done);

  // Runs an expression in the page (promises awaited) and returns its value;
  // "" for undefined. A throw gives "cdp: JS exception: <text>".
  base::Result<boost::json::value> Evaluate(const Context& ctx, std::string_view expression);
  // Evaluate without waiting, as SendAsync.
  void EvaluateAsync(const Context& ctx, std::string_view expression, Done done);

  // The page's cookies as the browser describes them.
  base::Result<std::vector<boost::json::object>> GetCookies(const Context& ctx);

  // One mouse event with "clickCount": 1, also for moves.
  base::Status DispatchMouse(const Context& ctx, std::string_view type, std::string_view button,
                             double x, double y);
  // One mouse event; clickCount only when above 0, modifiers only when not 0.
  base::Status DispatchMouseFull(const Context& ctx, std::string_view type, std::string_view button,
                                 int click_count, int modifiers, double x, double y);
  base::Status DispatchMouseWheel(const Context& ctx, int modifiers, double x, double y,
                                  double delta_x, double delta_y);
  // One key event; empty texts and zero numbers are left out.
  base::Status DispatchKeyEvent(const Context& ctx, std::string_view type, std::string_view code,
                                std::string_view key, std::string_view text, int vk, int modifiers,
                                bool auto_repeat);
  // Down, then up. Without modifiers the down is a "keyDown" that carries a
  // one-character printable key as its text (and so types it); with
  // modifiers it is a "rawKeyDown" without text. The up is sent whatever
  // became of the down, under ctx.ForCleanup(): no key stays held.
  base::Status DispatchKeyPress(const Context& ctx, std::string_view code, std::string_view key,
                                int vk, int modifiers);
  // Left-button drag from (x1, y1) to (x2, y2) in `steps` moves (25 when
  // below 1), with the page-friendly pauses between events. Once pressed,
  // the button is always released (under ctx.ForCleanup()). A drag whose
  // context ends midway stops moving, drops where it got to and fails with
  // "drag stopped after step %d of %d: " and the context's error.
  base::Status DispatchMouseDrag(const Context& ctx, int steps, double x1, double y1, double x2,
                                 double y2);
  // Move, left press, left release at (x, y), 50 ms apart. Once the press
  // was sent, the release is sent too (under ctx.ForCleanup()).
  base::Status DispatchClick(const Context& ctx, double x, double y);

  // Evaluates in a fresh isolated world of the first direct child frame
  // whose URL contains frame_url_fragment ("" matches the first child).
  base::Result<boost::json::value> EvalInFrame(const Context& ctx,
                                               std::string_view frame_url_fragment,
                                               std::string_view expression);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::cdp
