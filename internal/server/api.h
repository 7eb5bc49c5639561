#pragma once
// The automation API's shared pieces, private to the server's api*.cpp files.
//
// handleAPI (an I/O coroutine) answers preflights and unknown paths itself
// (token failures never reach it: serveConn refuses them with the header)
// and hands every endpoint to the API's own worker threads (offload): the
// endpoints block (DevTools calls, pauses between input events, captures), so
// they never run on an I/O thread nor on the session workers. Each endpoint
// runs on one API worker with an apiCall: the request, the reply to fill,
// and a stop token that fires when the client disconnects or the server
// stops. The reply is written by the connection after the endpoint returns.
// The one exception is /api/eval once the DevTools client is connected,
// agents' most frequent call: it waits for the browser without a worker.
//
// apiState is made once per server and lives as long as it. Its DevTools
// client is published once through an atomic pointer and never replaced;
// the capturer is used by one screenshot at a time; the injector may be used
// by any number of requests at once (it locks what it keeps).
//
// Every endpoint is bounded and ends with its client: DevTools calls run
// under deadlines that also end with the request, pauses and typing stop
// when the request's stop fires, drags have at most kMaxDragSteps steps,
// texts at most kTextLimit bytes, and an input batch runs under the caps
// below. Whatever an endpoint pressed and did not mean to leave pressed
// (a drag's button, a batch's buttons and keys) is released on every way
// out, also after its client left.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/capture/capture.h"
#include "internal/cdp/cdp.h"
#include "internal/input/input.h"
#include "internal/server/internal.h"

namespace pelora::server {

namespace json = boost::json;

// Test seams: DevTools client options (retry counts and pauses) and the
// batch time cap for API states made after the call. The product keeps the
// defaults.
void SetAPICDPOptions(const cdp::Options& opt);
void SetAPIBatchTimeLimit(std::chrono::milliseconds d);

// Caps of the input endpoints, far above what an agent needs (see the
// README's API section): a batch runs at most kMaxBatchEvents events, a
// single wait lasts at most kMaxWaitMs, and a whole batch at most
// kMaxBatchTime (then its remaining events are not run). A drag has at most
// kMaxDragSteps steps.
inline constexpr size_t kMaxBatchEvents = 1000;
inline constexpr int64_t kMaxWaitMs = 60'000;
inline constexpr std::chrono::minutes kMaxBatchTime{5};
inline constexpr int kMaxDragSteps = 10'000;

// Threads for blocking endpoint work. A thread is added whenever a task
// arrives and none is idle (up to a ceiling, beyond which tasks queue), and
// stays for later tasks: requests that wait for seconds (a lazy DevTools
// connect, a long drag) must not hold up quick ones.
class blockingPool {
 public:
  explicit blockingPool(size_t max_threads) : max_(max_threads) {}
  ~blockingPool() { join(); }
  void post(std::move_only_function<void()> f);
  // Runs what is queued, then ends every thread. Later posts run inline.
  void join();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  const size_t max_;
  bool stopping_ = false;
};

struct apiState {
  apiState(std::string cdpAddr, cdp::Options opt, std::chrono::milliseconds batchLimit);
  ~apiState();

  // The DevTools client. When there is none yet, one connection attempt is
  // made (or the one already running is waited for), ending early when stop
  // fires; after a failure the background connector tries again. Null when
  // there is still no client.
  cdp::Client* getCDP(std::stop_token stop);
  void initCDP(std::stop_token stop);
  // The client if connected; never starts an attempt.
  cdp::Client* currentCDP() const { return cdp.load(std::memory_order_acquire); }

  const std::string cdpAddr;
  const cdp::Options cdpOpt;
  const std::chrono::milliseconds batchLimit;  // kMaxBatchTime but in tests
  std::atomic<cdp::Client*> cdp{nullptr};      // set once, read without the lock
  std::mutex cdpMu;                       // guards the three after cdpCv; no attempt runs under it
  std::condition_variable_any cdpCv;      // an attempt ended, or a retry is wanted
  bool connecting = false;                // one attempt at a time
  bool retryWanted = false;               // the connector's next round
  std::unique_ptr<cdp::Client> cdpOwned;  // the published client

  std::unique_ptr<capture::Capturer> capturer;  // null: screenshots disabled
  std::mutex captureMu;                         // one capture and encode at a time
  std::unique_ptr<input::Injector> injector;    // null: no desktop input

  std::stop_source shutdown;  // fired when the server goes away
  blockingPool pool{256};     // joined before the rest is torn down
  std::thread connector;      // background connects; joined after the pool

 private:
  // One attempt under cdpMu's rules (l held on entry and on return).
  base::Status attempt(std::unique_lock<std::mutex>& l, std::stop_token stop, bool background);
  void publish(std::unique_ptr<cdp::Client> c);  // under cdpMu
  void connectLoop();
};

std::shared_ptr<apiState> newAPIState(const std::string& cdpAddr);

class fieldReader;

// One API request, on its worker thread (apiEvalAsync: on the connection's).
struct apiCall {
  apiState& api;
  const Exchange& ex;
  Response& res;
  std::stop_token stop;  // the client went away, or the server stops

  const Request& req() const { return ex.req; }
  // A DevTools context with a deadline counted from now that also ends with
  // the request.
  cdp::Context within(std::chrono::steady_clock::duration d) const {
    return cdp::Context::WithTimeout(d, stop);
  }
  // The request's own context: no deadline of its own.
  cdp::Context request() const {
    return cdp::Context{std::chrono::steady_clock::time_point::max(), stop};
  }

  // Success: the object plus "ok": true, keys sorted, trailing line feed.
  void ok(json::object o);
  // Error reply: {"error": msg} as text/plain with a line feed.
  void fail(http::status status, std::string_view msg);
  void badJSON() { fail(http::status::bad_request, "invalid json"); }
  // A field reader over the request body (see below); it is bad from the
  // start when the body is missing, malformed or not an object.
  fieldReader body() const;
};

using apiHandler = void (*)(apiCall&);

// The endpoint for a path (after the prefix cut), or null.
apiHandler findAPIHandler(std::string_view path);

// ---- request bodies ----

// Reads the first JSON value of a body as an object (null reads as an empty
// object; anything after the value is ignored). Fails for a missing body,
// malformed JSON or a value that is not an object.
base::Result<json::object> decodeBody(std::string_view body);

// Field readers over a decoded body. Keys match without regard to case; a
// missing key or null leaves the field as it is; a wrong type (or a fraction
// or an out-of-range number for an integer) marks the whole body bad.
class fieldReader {
 public:
  explicit fieldReader(const json::object& o) : o_(&o) {}
  explicit fieldReader(base::Result<json::object> body) : good_(body.has_value()) {
    if (body) owned_ = std::move(*body);
  }
  fieldReader(const fieldReader&) = delete;
  fieldReader& operator=(const fieldReader&) = delete;
  fieldReader& num(std::string_view key, double* out);
  fieldReader& integer(std::string_view key, int* out);
  fieldReader& integer64(std::string_view key, int64_t* out);
  fieldReader& text(std::string_view key, std::string* out);
  fieldReader& texts(std::string_view key, std::vector<std::string>* out);
  bool good() const { return good_; }

 private:
  json::object owned_;  // a decoded body's own fields
  const json::object* o_ = &owned_;
  bool good_ = true;
};

inline fieldReader apiCall::body() const { return fieldReader(decodeBody(req().body())); }

// ---- name tables and shared input steps (desktop endpoints and the batch) ----

inline constexpr char kNeither[] = "neither cdp nor injector available";

std::string normalizeButton(std::string_view name);  // "left", "right" or "middle"
uint16_t protocolButtonMask(std::string_view name);
int domToCDPModifier(const std::vector<std::string>& names);
struct domKey {
  std::string code, key;
};
domKey normalizeDOMKey(std::string_view name);
int domKeyToVK(std::string_view key);

// Screen coordinate from a request number: truncated toward zero, saturated
// to the 32-bit range.
int64_t screenCoord(double v);
// Wheel ticks for a vertical delta: dy/33 toward zero as a 16-bit number,
// at least one tick for any non-zero delta.
int16_t wheelTicks(double dy);
// The i-th of `steps` points from a to b, integer arithmetic (products
// first, division toward zero).
int64_t dragPoint(int64_t a, int64_t b, int64_t i, int64_t steps);
inline int64_t dragJitter(int64_t i) { return i % 3 - 1; }

protocol::MouseEvent mouseAt(int64_t x, int64_t y, uint16_t mask, int16_t wheel = 0);
protocol::KeyEvent keyEvent(std::string key, std::string code, bool down, int modifiers);

// The 413 reply for a text above kTextLimit bytes: true when it was sent.
bool textTooLong(apiCall& c, std::string_view text);
// The same check's message ("text too long: ..."), empty when the text fits.
std::string textLimitError(std::string_view text);
// The 400 reply for a drag above kMaxDragSteps steps: true when it was sent.
bool tooManySteps(apiCall& c, int steps);
// The same check's message ("steps ... above the limit ..."), empty when fine.
std::string stepsLimitError(int steps);

// A desktop click: a move to the point, then press and release `clicks`
// times (1 to 3: a double click is two real clicks), each event `gap` after
// the previous (zero: back to back). The first error ends it, with "move: ",
// "press: " or "release: " in front when withPrefix.
base::Status injectorClick(input::Injector& inj, int64_t x, int64_t y, uint16_t mask, int clicks,
                           std::chrono::milliseconds gap, bool withPrefix);

// A desktop drag: move to the start, press, `steps` jittered moves with the
// button held (their errors ignored, logged when logSteps), release at the
// end. Pauses and the step loop end early when `limits` ends (its deadline
// or its stop); the button is still released, where the drag got to, and
// the drag fails with "drag stopped after step %d of %d: " and the reason.
// Errors get "move: ", "press: " or "release: " in front when withPrefix.
base::Status injectorDrag(input::Injector& inj, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                          int steps, uint16_t mask, std::chrono::milliseconds settle,
                          std::chrono::milliseconds stepPause, const cdp::Context& limits,
                          bool withPrefix, bool logSteps);

// A DevTools click: move (button "none", no click count), pause, press,
// pause, release, with the modifiers on all three; the release is sent on
// every way out once the press was (under ctx.ForCleanup()). The first
// error wins, with "move: ", "press: " or "release: " in front when
// withPrefix.
base::Status cdpClick(cdp::Client& c, const cdp::Context& ctx, const std::string& button,
                      int clickCount, int modifiers, double x, double y, bool withPrefix);

// A DevTools key event the way the key endpoints send it: a one-character
// printable key travels as text on an unmodified keyDown; a keyDown without
// text becomes rawKeyDown when the key has a virtual-key code.
base::Status cdpKey(cdp::Client& c, const cdp::Context& ctx, std::string_view type,
                    std::string_view code, std::string_view key, int modifiers);
// The same key through the injector: one event, flags from the modifier bits.
base::Status injectorKey(input::Injector& inj, std::string_view type, const std::string& code,
                         const std::string& key, int modifiers);

// A key combination such as ctrl+shift+t, through DevTools when there is a
// client (getCDP with ctx's stop), else through the injector. Returns the
// method taken. Modifiers pressed on the way are released on every way out.
base::Result<std::string> dispatchCombo(apiState& api, const cdp::Context& ctx,
                                        const std::vector<std::string>& names);

// ---- endpoints, grouped by file (api.cpp holds the table of paths) ----

// api.cpp
void apiStatus(apiCall& c);
void apiScreenshot(apiCall& c);
// api_input.cpp: desktop and "either" input
void apiClick(apiCall& c);
void apiType(apiCall& c);
void apiDrag(apiCall& c);
void apiMouseMove(apiCall& c);
void apiMouseDown(apiCall& c);
void apiMouseUp(apiCall& c);
void apiMouseClick(apiCall& c);
void apiMouseDouble(apiCall& c);
void apiMouseRight(apiCall& c);
void apiMouseMiddle(apiCall& c);
void apiMouseWheel(apiCall& c);
void apiMouseDrag(apiCall& c);
void apiMousePosition(apiCall& c);
void apiKeyDown(apiCall& c);
void apiKeyUp(apiCall& c);
void apiKeyPress(apiCall& c);
void apiKeyType(apiCall& c);
void apiKeyCombo(apiCall& c);
// api_batch.cpp
void apiInputBatch(apiCall& c);
// api_browser.cpp: DevTools only
void apiScroll(apiCall& c);
void apiEval(apiCall& c);
// apiEval for a connected DevTools client, run on the connection's own
// thread: the browser's answer resumes the request directly instead of
// waking a parked worker, so an evaluation costs little more than the
// browser's own round trip. Same checks, replies and limits as apiEval.
asio::awaitable<void> apiEvalAsync(apiCall& c, cdp::Client& cdp);
void apiNavigate(apiCall& c);
void apiCookies(apiCall& c);
void apiDom(apiCall& c);
void apiTargets(apiCall& c);
void apiIframeEval(apiCall& c);
void apiIframeDom(apiCall& c);
void apiIframeClick(apiCall& c);
void apiIframeType(apiCall& c);
void apiCDPDrag(apiCall& c);
void apiCDPClick(apiCall& c);
void apiCDPType(apiCall& c);

}  // namespace pelora::server
