#pragma once
// Shared by the server's own .cpp files only: Beast/Asio types, the request
// exchange handed to every handler, and the Server's private state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/offload.h"
#include "internal/base/sparse_log.h"
#include "internal/capture/capture.h"
#include "internal/clipboard/clipboard.h"
#include "internal/input/input.h"
#include "internal/relay/relay.h"
#include "internal/server/server.h"
#include "internal/server/token_check.h"

namespace pelora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One accepted connection as the connection limits see it. `closer` is set
// and called on the connection's strand only (it closes whatever socket the
// connection owns now: the HTTP stream, later the WebSocket); the rest is
// guarded by Server::Impl::connMu.
struct connSlot {
  asio::any_io_executor ex;
  std::function<void()> closer;
  bool proven = false;
  bool listed = false;
  std::list<std::shared_ptr<connSlot>>::iterator pos;
};

// One HTTP request as a handler sees it. A handler either fills `res` (the
// connection writes it and goes on), or takes the connection over (`taken`):
// WebSocket upgrades and event streams write to `stream` themselves. By the
// time a handler runs, serveConn has judged the request's token by its
// route's rule (see guardOf in http_serve.cpp): handlers check no query or
// header token themselves, and a viewer's hello adds its own to `token`.
struct Exchange {
  Request& req;
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  std::string path;   // decoded path, no query
  std::string query;  // raw query text after '?'
  Response res;
  bool taken = false;
  // Called by a handler that upgrades the connection: from then on it is no
  // longer a running request that an orderly stop waits for.
  std::function<void()> hijack;
  std::shared_ptr<connSlot> slot;
  std::string peer;  // the client's address, for log lines
  TokenCheck token;  // what the query and the header carry

  // First value of a query parameter, decoded ("" when absent).
  std::string QueryParam(std::string_view name) const;
};

// What a request asks for, by its path alone: the last element of the path
// decides (a path that ends with "/ws" is a WebSocket, under any prefix such
// as a tunnel's path code), except for the API, which sits anywhere below
// "/api/". serveConn picks the body limit and the token rule by it,
// handleHTTP the handler.
enum class routeKind { api, ws, stream, input, poll, state, page };
routeKind routeOf(std::string_view path);

// Plain-text error body: the text and a line feed.
void SetTextError(Response& res, http::status status, std::string_view text);
// The headers of every automation API reply (JSON, and open to pages of
// any origin, which still need the token).
void SetAPIHeaders(Response& res);
// JSON body with the given content type.
void SetJSON(Response& res, http::status status, std::string body,
             std::string_view content_type = "application/json");

// The three desktop backends of one session.
struct Backends {
  std::shared_ptr<capture::Capturer> capturer;
  std::shared_ptr<input::Injector> injector;
  std::shared_ptr<clipboard::Manager> clip;
  void Close();
};

class HTTPSession;
class Desktop;
class ClipboardHub;
struct apiState;

struct Server::Impl {
  explicit Impl(std::string relay, config::Config c);
  ~Impl();

  config::Config cfg;
  relay::Picker picker;

  mutable std::mutex mu;  // guards relayURL
  std::string relayURL;

  std::mutex httpMu;  // guards httpSess
  std::shared_ptr<HTTPSession> httpSess;

  // The desktop that every viewer session shares while any shows frames
  // (see desktop.h).
  std::shared_ptr<Desktop> desktop();
  std::mutex deskMu;
  std::weak_ptr<Desktop> desk;

  // Both selections of the desktop's one clipboard, read at most once per
  // kSelectionsShared: a caller within that time of the last read gets that
  // reading again. The callers are the one clipboard loop (ClipboardHub,
  // every 500 ms for every session that watches) and each new watcher's
  // first look (watchClipboard), so viewers that join together, or just
  // after the loop's read, cost no read of their own. Blocking (X round
  // trips): call it on the worker pool.
  using Selections = std::pair<base::Result<std::string>, base::Result<std::string>>;
  Selections readSelections(clipboard::Manager& clip);
  static constexpr std::chrono::milliseconds kSelectionsShared{250};
  std::mutex selMu;  // held while reading; guards the two fields below
  std::optional<Selections> selRead;
  std::chrono::steady_clock::time_point selAt;
  // The one loop that watches the selections for every session that wants
  // clipboard pushes (see watchClipboard), made for the first.
  std::shared_ptr<ClipboardHub> clipboardHub();
  std::mutex hubMu;
  std::shared_ptr<ClipboardHub> hub;

  Server* self = nullptr;

  // Serving. What coroutine frames may still touch while the io_context
  // destroys them comes before it: the counters and their lock, and the
  // worker pool (sessions that end then hand their backends to it). The pool
  // is drained at Shutdown, so nothing of the io_context is left in it.
  std::atomic<bool> stopping{false};
  std::mutex activeMu;
  std::condition_variable activeCv;
  int active = 0;  // requests being handled (upgraded WebSockets excluded)
  void requestStarted();
  void requestEnded();
  asio::thread_pool workers{2};
  // Input for the desktop (typing can take seconds) runs here, each
  // session's on a strand of its own, never on the workers that capture
  // and encode frames. Drained at Shutdown like the workers.
  asio::thread_pool inputPool{4};

  asio::io_context ioc;
  // Closed once at shutdown, which hands every waiter its end. It is an I/O
  // object of ioc and must go before it (see ~Impl).
  using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::unique_ptr<Latch> shutdownLatch;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::function<void(const base::Error&)> on_fatal;

  // Connection limits (see Limits in server.h).
  Limits limits;
  std::mutex connMu;
  size_t conns = 0;
  std::list<std::shared_ptr<connSlot>> unproven;  // oldest first
  // Takes a new connection in, closing the oldest unproven one when there
  // are too many; false when the server holds all the connections it may.
  bool admit(const std::shared_ptr<connSlot>& slot);
  // The connection passed a token check or a hello: never closed for room.
  void prove(connSlot& slot);
  void release(connSlot& slot);

  // Logs a refused token, at most one line per few seconds with a count of
  // the refusals in between, so that a flood of guesses cannot flood the log.
  void tokenRejected(std::string_view peer, std::string_view where);
  base::SparseLog rejectLog;

  // The automation API's backends, made with the server. It goes first
  // (~Impl): its workers finish before the io_context they report to.
  std::shared_ptr<apiState> api;

  // The session's backends: the demo desktop when the server runs on it
  // (chosen at start-up), else the native desktop, or an error when the
  // native desktop cannot be opened now (a viewer is never shown a fake
  // desktop that its input would not reach). `announce` logs the demo line
  // (WebSocket sessions do, HTTP sessions do not). Blocking: call it on the
  // worker pool.
  base::Result<Backends> newBackends(bool announce);

  asio::awaitable<void> accept();
  asio::awaitable<void> serveConn(tcp::socket sock, std::shared_ptr<connSlot> slot);
  asio::awaitable<void> handleHTTP(Exchange& ex);
  void handleStatic(Exchange& ex);
  asio::awaitable<void> handleWS(Exchange& ex);
  asio::awaitable<void> handlePoll(Exchange& ex);
  asio::awaitable<void> handleStream(Exchange& ex);
  asio::awaitable<void> handleInput(Exchange& ex);
  asio::awaitable<void> handleState(Exchange& ex);
  asio::awaitable<void> handleAPI(Exchange& ex);

  std::shared_ptr<HTTPSession> currentHTTP();
  void setCurrentHTTP(std::shared_ptr<HTTPSession> s);

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (cfg.Verbose) base::LogLine("[pelora] " + fmt::format(f, std::forward<A>(a)...));
  }
};

// offload(pool, f) and offloadTo(executor, f): see internal/base/offload.h.
using base::offload;
using base::offloadTo;

// The most text (UTF-8 bytes) that one viewer message or one API request may
// type. The same for every transport; above it a request gets 413 and a
// viewer message is refused. Typing is slow (one key event pair per
// character), so this also bounds how long one message keeps an injector.
inline constexpr size_t kTextLimit = 16 * 1024;

// Types text through the injector in small pieces of whole characters and
// checks stopped() before each piece, so that typing ends soon after its
// session or request does. Blocking: call it off the I/O threads. Returns
// the first error, or an error when stopped before the end.
base::Status typeInPieces(input::Injector& inj, std::string_view text,
                          const std::function<bool()>& stopped);

// Milliseconds since 1970-01-01 UTC.
int64_t NowMillis();

// Embedded web client files.
struct Asset {
  std::string_view name, content_type, data;
};
const Asset* FindAsset(std::string_view name);

}  // namespace pelora::server
