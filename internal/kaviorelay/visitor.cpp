// The visitors' HTTP entry (see visitor.h). One exchange: find the tunnel,
// read the body, send one `request` through the tunnel's outbox, then write
// the reply as the tunnel's reader hands its messages over through the
// tunnel's pending replies. Nothing from the visitor's request ever goes
// into a page or a log line unchecked: codes and subdomain names are logged
// only after they matched their patterns, and bodies and cookies never.
#include "internal/kaviorelay/visitor.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/grow.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/direct.h"
#include "internal/kaviorelay/forwarding.h"
#include "internal/kaviorelay/http_reply.h"
#include "internal/kaviorelay/socket_ends.h"

namespace pelora::kaviorelay {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The body of a request must arrive within this after its header.
constexpr auto kUploadTimeout = 60s;

// The relay's own pages. They say what happened in general terms and show
// nothing of the request.
Reply page(int status, std::string_view title, std::string_view text) {
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1>\n<p>{1}</p>\n<p><small>kavio-relay</small></p></body></html>\n",
      title, text);
  return r;
}

Reply offlinePage() {
  return page(502, "Tunnel offline",
              "No tunnel is connected at this address right now: the kavio-client that serves "
              "it is not running or has lost its connection. The address works again as soon as "
              "it reconnects.");
}
Reply closedPage() {
  return page(502, "Tunnel closed",
              "The tunnel's connection ended before its client answered this request. Try "
              "again in a moment.");
}
Reply badReplyPage() {
  return page(502, "Bad gateway", "The tunnel's client sent a reply that cannot be passed on.");
}
Reply timeoutPage() {
  return page(504, "Gateway time-out", "The tunnel's client did not answer in time.");
}
Reply notFoundPage() { return page(404, "Not found", "No tunnel is served at this address."); }
Reply badTargetPage() {
  return page(400, "Bad request", "The request target must be a path beginning with \"/\".");
}
Reply tooLargePage() {
  return page(413, "Request too large",
              fmt::format("A request through a tunnel carries at most {} MiB of body.",
                          kMaxUploadBytes >> 20));
}
Reply wsRefusedPage() {
  return page(502, "Bad gateway",
              "The tunnel's client could not open the WebSocket to its local service.");
}
Reply wsNoServicePage() {
  return page(503, "Service unavailable",
              "The tunnel's client serves no local web service for WebSockets.");
}
// Refusals of requests the relay cannot take now: the visitor may try again
// shortly.
Reply retryLater(Reply r) {
  r.headers.push_back({"Retry-After", std::to_string(kBusyRetryAfterSeconds)});
  return r;
}
Reply tooManyRequestsPage() {
  return retryLater(page(503, "Service unavailable",
                         "The tunnel has too many requests in progress right now. Try again in "
                         "a moment."));
}
Reply overBudgetPage() {
  return retryLater(page(503, "Service unavailable",
                         "The tunnel holds as many uploads as it can right now. Try again in a "
                         "moment."));
}
Reply busyPage() {
  return page(503, "Service unavailable",
              "The tunnel has too many open streams right now. Try again in a moment.");
}
Reply redirectPage(const std::string& location) {
  Reply r = page(301, "Moved permanently", "A tunnel's address ends with a slash.");
  r.headers.push_back({"Location", location});
  return r;
}

template <class Stream>
asio::awaitable<VisitorEnd> answer(Stream& s, unsigned version, bool keep, const Reply& r) {
  bool ok = co_await WriteReply(s, version, keep, r);
  co_return !ok ? VisitorEnd::kCut : keep ? VisitorEnd::kKeep : VisitorEnd::kClose;
}

template <class Stream, class Buffers>
asio::awaitable<bool> writeAll(Stream& s, const Buffers& b) {
  beast::get_lowest_layer(s).expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(s, b, as_tuple(use_awaitable));
  beast::get_lowest_layer(s).expires_never();
  co_return !ec;
}

// The next message of the reply, or nothing when the visitor left first.
asio::awaitable<std::optional<PendingReply::Taken>> nextReply(PendingReply& p,
                                                              Clock::time_point deadline,
                                                              tcp::socket& sock) {
  auto got = co_await p.Next(deadline, &sock);
  if (got.status == PendingReply::Status::kWatchedPeerGone) co_return std::nullopt;
  co_return got;
}

template <class Message>
void setStatus(Message& m, int64_t code) {
  m.result(static_cast<unsigned>(code));
  if (http::int_to_status(static_cast<unsigned>(code)) == http::status::unknown) {
    m.reason("Unknown");
  }
}

template <class Message>
void setHeaders(Message& m, const wire::Headers& h) {
  for (const auto& [name, value] : ReplyHeaders(h)) m.insert(name, value);
}

// A HEAD answer passes on the length the body would have had.
std::optional<uint64_t> originLength(const wire::Headers& h) {
  for (const auto& [name, value] : h) {
    long long n = 0;
    if (base::EqualFold(name, "content-length") && base::ParseInt(base::TrimSpace(value), &n) &&
        n >= 0) {
      return static_cast<uint64_t>(n);
    }
  }
  return std::nullopt;
}

bool bodyless(int64_t status) { return status == 204 || status == 304; }

// A `response`: the whole reply at once, with the relay's own length.
template <class Stream>
asio::awaitable<VisitorEnd> writeComplete(Stream& s, unsigned version, bool keep, bool head,
                                          wire::Response& resp) {
  http::response<http::string_body> res;
  res.version(version);
  setStatus(res, resp.status_code);
  setHeaders(res, resp.headers);
  if (head) {
    if (auto n = originLength(resp.headers)) res.content_length(*n);
  } else if (!bodyless(resp.status_code)) {
    res.content_length(resp.body.size());
    res.body() = std::move(resp.body);
  }
  res.keep_alive(keep);
  bool ok = co_await WriteMessage(s, res);
  co_return !ok ? VisitorEnd::kCut : keep ? VisitorEnd::kKeep : VisitorEnd::kClose;
}

// A `response_start` and what follows it. A body of known size goes out
// with that Content-Length and each chunk must continue it exactly; a
// stream goes out chunked (HTTP/1.0: until the connection closes), each
// chunk as it arrives. Anything that breaks the reply off (a gap, an
// overrun, a second reply, silence, the tunnel or the visitor leaving)
// cuts the connection, so the visitor never takes a partial body for a
// whole one.
template <class Stream>
asio::awaitable<VisitorEnd> writeStarted(Relay::Impl& r, Stream& s, PendingReply& pending,
                                         const std::string& what, unsigned version, bool keep,
                                         bool head, wire::ResponseStart& start) {
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  Framing framing;
  http::response<http::empty_body> res;
  res.version(version);
  setStatus(res, start.status_code);
  setHeaders(res, start.headers);
  if (head || bodyless(start.status_code)) {
    framing = Framing::kNone;
    if (head && !start.streaming) res.content_length(static_cast<uint64_t>(start.total_size));
  } else if (!start.streaming) {
    framing = Framing::kLength;
    res.content_length(static_cast<uint64_t>(start.total_size));
  } else if (version >= 11) {
    framing = Framing::kChunked;
    res.chunked(true);
  } else {
    framing = Framing::kUntilClose;
    keep = false;
  }
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> sr(res);
  beast::get_lowest_layer(s).expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write_header(s, sr, as_tuple(use_awaitable));
  beast::get_lowest_layer(s).expires_never();
  if (ec) co_return VisitorEnd::kCut;
  // No body to pass on: what else comes for this request is dropped.
  if (framing == Framing::kNone) co_return keep ? VisitorEnd::kKeep : VisitorEnd::kClose;

  tcp::socket& sock = beast::get_lowest_layer(s).socket();
  int64_t sent = 0;
  for (;;) {
    auto next = co_await nextReply(pending, Clock::now() + r.opts.stream_idle_limit, sock);
    if (!next) {
      r.logf("{}: the visitor left during the reply", what);
      co_return VisitorEnd::kCut;
    }
    switch (next->status) {
      case PendingReply::Status::kMessage:
        break;
      case PendingReply::Status::kTimeout:
        r.logf("{}: the reply brought nothing for {}, cut", what,
               base::FormatDuration(r.opts.stream_idle_limit));
        co_return VisitorEnd::kCut;
      case PendingReply::Status::kCut:
        r.logf("{}: the visitor did not keep up with the reply, cut", what);
        co_return VisitorEnd::kCut;
      case PendingReply::Status::kTunnelGone:
        r.logf("{}: the tunnel closed during the reply, cut", what);
        co_return VisitorEnd::kCut;
      case PendingReply::Status::kWatchedPeerGone:  // nextReply reports it as nothing
        co_return VisitorEnd::kCut;
    }
    auto* c = std::get_if<wire::ResponseChunk>(&next->message);
    auto* slice = std::get_if<BodySlice>(&next->message);
    if (c || slice) {
      if (c && c->keepalive) continue;  // it kept the reply alive; that is all
      // A binary slice continues where the body stands.
      const std::string_view bytes = c ? std::string_view(c->chunk) : slice->payload();
      const int64_t size = static_cast<int64_t>(bytes.size());
      const int64_t offset = c ? c->offset : sent;
      const bool decoded = !c || c->base64_ok;
      if (!decoded || offset != sent ||
          (framing == Framing::kLength && size > start.total_size - sent)) {
        r.logf("{}: chunk at offset {} ({} bytes) does not continue the {} bytes sent{}, cut", what,
               offset, size, sent, decoded ? "" : " (bad Base64)");
        co_return VisitorEnd::kCut;
      }
      if (size == 0) continue;
      bool ok;
      if (framing == Framing::kChunked) {
        auto chunk = http::make_chunk(asio::buffer(bytes.data(), bytes.size()));
        ok = co_await writeAll(s, chunk);
      } else {
        auto buf = asio::buffer(bytes.data(), bytes.size());
        ok = co_await writeAll(s, buf);
      }
      if (!ok) {
        r.logf("{}: the visitor left during the reply", what);
        co_return VisitorEnd::kCut;
      }
      sent += size;
      continue;
    }
    if (std::holds_alternative<wire::ResponseEnd>(next->message)) {
      if (framing == Framing::kLength && sent != start.total_size) {
        r.logf("{}: reply ended after {} of {} bytes, cut", what, sent, start.total_size);
        co_return VisitorEnd::kCut;
      }
      if (framing == Framing::kChunked) {
        auto last = http::make_chunk_last();
        if (!co_await writeAll(s, last)) co_return VisitorEnd::kCut;
      }
      co_return keep ? VisitorEnd::kKeep : VisitorEnd::kClose;
    }
    // A second reply: the client gave up on this one (its local service
    // failed mid-body). The visitor must not see a clean end.
    r.logf("{}: a second reply after the start, cut", what);
    co_return VisitorEnd::kCut;
  }
}

// ---- WebSocket visitors ----

// A visitor's WebSocket message must fit one tunnel message once in Base64.
constexpr size_t kWSMessageMax = wire::kMaxMessageBytes / 4 * 3 - 64 * 1024;
// The closing handshake with a visitor takes at most this.
constexpr auto kWSCloseTimeout = 5s;

enum class WsEnd { kVisitorClosed, kClientClosed, kCut, kTunnelGone, kWriteFailed };

// Visitor to client: each message as ws_data under the stream's key.
template <class Ws>
asio::awaitable<WsEnd> wsToTunnel(Ws& ws, Tunnel& t, const std::string& id) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
    if (ec) co_return WsEnd::kVisitorClosed;  // closed or broken: the stream ends either way
    auto data = buf.cdata();
    Outbox::Item item{Outbox::Item::kText, {}, 0, wire::StreamKey(id)};
    wire::EncodeWsData(item.data, id, ws.got_text() ? 1 : 2,
                       std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!co_await t.outbox().PushBulk(std::move(item))) co_return WsEnd::kTunnelGone;
  }
}

// Client to visitor: the pipe's messages in order, then the close that fits
// how the stream ended.
template <class Ws>
asio::awaitable<WsEnd> wsToVisitor(Ws& ws, StreamPipe& p) {
  for (;;) {
    auto c = co_await p.Next();
    if (!c) break;
    ws.text(c->type == 1);
    const std::string_view payload = c->payload();
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload.data(), payload.size()),
                                           as_tuple(use_awaitable));
    if (ec) co_return WsEnd::kWriteFailed;
  }
  namespace websocket = beast::websocket;
  if (p.end() == StreamPipe::End::kTunnelGone) {
    (void)co_await ws.async_close(websocket::close_code::going_away, as_tuple(use_awaitable));
    co_return WsEnd::kTunnelGone;
  }
  (void)co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
  co_return WsEnd::kClientClosed;
}

// Ends when the visitor's queue went above its bound: the visitor is cut
// at once, even in the middle of a write it does not take.
asio::awaitable<WsEnd> wsCut(StreamPipe& p) {
  for (;;) {
    co_await p.WaitBroken();
    if (p.end() == StreamPipe::End::kCut) co_return WsEnd::kCut;
    // The tunnel is gone: the writer closes with 1001.
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(as_tuple(use_awaitable));
  }
}

// A visitor's WebSocket upgrade: `ws_upgrade` to the client, and the 101
// only once the client has opened its local WebSocket (tcp_opened); a
// refusal is a page (502 after tcp_close, 503 after ws_close, 504 when the
// client does not answer in time). Then messages go both ways as ws_data
// until either side closes.
template <class Stream>
asio::awaitable<VisitorEnd> serveWebSocket(Relay::Impl& r, Stream& s,
                                           http::request_parser<http::empty_body>& hp,
                                           std::shared_ptr<Tunnel> t, std::string url,
                                           const VisitorConn& conn) {
  namespace websocket = beast::websocket;
  const auto& req = hp.get();
  const unsigned version = req.version();
  const std::string host(req[http::field::host]);
  auto ex = co_await asio::this_coro::executor;
  StreamTable::Admit why = StreamTable::Admit::kGone;
  std::shared_ptr<StreamPipe> p;
  if (!r.stopping) {
    p = t->OpenStream(std::to_string(++r.exchangeIds), StreamPipe::Kind::kWebSocket, ex, &why);
  }
  if (!p) {
    Reply page = why == StreamTable::Admit::kFull ? busyPage() : closedPage();
    co_return co_await answer(s, version, false, page);
  }
  struct Leave {
    Tunnel& t;
    StreamPipe* p;
    ~Leave() { t.streams().Remove(p); }
  } leave{*t, p.get()};
  const std::string id = p->id();
  const std::string what = fmt::format("WebSocket stream {} of tunnel {}", id, t->identity().Key());

  wire::WsUpgrade up;
  up.stream_id = id;
  up.url = std::move(url);
  up.method = std::string(req.method_string());
  up.host = host;
  HeaderList fields;
  for (const auto& f : req)
    fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  up.headers = RequestHeaders(fields, ForwardedFor{conn.ip, conn.secure ? "https" : "http", host});
  std::string msg;
  wire::Encode(msg, up);
  if (!t->outbox().PushControl(std::move(msg))) {
    Reply page = closedPage();
    co_return co_await answer(s, version, false, page);
  }

  tcp::socket& sock = beast::get_lowest_layer(s).socket();
  auto opening = co_await (p->WaitOpened(Clock::now() + r.opts.reply_timeout) || PeerGone(sock));
  if (opening.index() == 1) {
    r.logf("{}: the visitor left before it opened", what);
    co_await t->SendStreamClose(id);
    co_return VisitorEnd::kCut;
  }
  std::optional<Reply> refusal;
  switch (std::get<0>(opening)) {
    case StreamPipe::Opening::kOpened:
      break;
    case StreamPipe::Opening::kClosed:
      r.logf("{}: the client could not open it, 502", what);
      refusal = wsRefusedPage();
      break;
    case StreamPipe::Opening::kRefused:
      r.logf("{}: the client has no local web service, 503", what);
      refusal = wsNoServicePage();
      break;
    case StreamPipe::Opening::kTunnelGone:
      r.logf("{}: the tunnel closed before it opened, 502", what);
      refusal = closedPage();
      break;
    case StreamPipe::Opening::kTimeout:
      r.logf("{}: not opened within {}, 504", what, base::FormatDuration(r.opts.reply_timeout));
      co_await t->SendStreamClose(id);
      refusal = timeoutPage();
      break;
  }
  if (refusal) co_return co_await answer(s, version, false, *refusal);

  websocket::stream<Stream&> ws(s);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = kWSCloseTimeout;  // also bounds the closing handshake
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kavio-relay"); }));
  ws.read_message_max(kWSMessageMax);
  ws.auto_fragment(false);  // whole messages in one frame, not 4 KB pieces
  auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (aec) {
    co_await t->SendStreamClose(id);
    co_return VisitorEnd::kCut;
  }
  r.logf("{} open", what);
  auto ended = co_await (wsToTunnel(ws, *t, id) || wsToVisitor(ws, *p) || wsCut(*p));
  WsEnd end = std::visit([](WsEnd e) { return e; }, ended);
  switch (end) {
    case WsEnd::kVisitorClosed:
      r.logf("{}: the visitor ended it", what);
      co_await t->SendStreamClose(id);
      co_return VisitorEnd::kClose;
    case WsEnd::kClientClosed:
      r.logf("{}: the client ended it", what);
      co_return VisitorEnd::kClose;
    case WsEnd::kTunnelGone:
      r.logf("{}: the tunnel closed", what);
      co_return VisitorEnd::kClose;
    case WsEnd::kCut:
      r.logf("{}: the visitor did not take its messages ({} bytes queued at most), cut", what,
             kStreamQueueBytes);
      AbortClose(sock);
      co_await t->SendStreamClose(id);
      co_return VisitorEnd::kCut;
    case WsEnd::kWriteFailed:
      r.logf("{}: the visitor's connection broke", what);
      co_await t->SendStreamClose(id);
      co_return VisitorEnd::kCut;
  }
  co_return VisitorEnd::kCut;
}

// ---- requests ----

// However a request's exchange ends: later messages for its id are
// dropped, and so is what it still has queued for the client (nobody
// takes the answer any more, and it holds part of the budget). A body in
// frames cut short that way is ended as aborted, so that the client does
// not wait for the rest.
struct RequestLeaves {
  Tunnel& t;
  std::string id;
  bool framed = false;
  ~RequestLeaves() {
    t.pending().Remove(id);
    const std::string key = wire::RequestKey(id);
    if (!t.outbox().DropKey(key) || !framed) return;
    Outbox::Item end{Outbox::Item::kText, {}, 0, key};
    wire::Encode(end.data, wire::RequestBodyEnd{id, true});
    (void)t.outbox().TryPushBulk(end);
  }
};

// A place among the tunnel's requests in flight, waited for (within the
// reply time-out) with nothing of the body read; nothing when the visitor
// hangs up first.
asio::awaitable<std::optional<RequestSlots::Result>> waitForPlace(Relay::Impl& r, Tunnel& t,
                                                                  tcp::socket& sock) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + r.opts.reply_timeout;
  auto got = co_await (t.requests().Acquire(ex, deadline) || PeerGone(sock));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// A request's message without its body, as it will be encoded (a little
// more, never less).
size_t messageBytes(const wire::Request& m) {
  size_t n = 256 + m.id.size() + m.method.size() + m.url.size() + m.routing_mode.size();
  // Escapes may take up to six bytes for one.
  for (const auto& [k, v] : m.headers) n += 6 + 6 * (k.size() + v.size());
  return n;
}

// The request, through the tunnel's outbox. Usually there is room at once;
// only a full outbox needs the timed wait. Nothing when it is queued, else
// the page to answer.
asio::awaitable<std::optional<Reply>> pushRequest(Relay::Impl& r, Tunnel& t, Outbox::Item& item,
                                                  Clock::time_point deadline,
                                                  const std::string& what) {
  std::optional<bool> queued = t.outbox().TryPushBulk(item);
  if (!queued) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto pushed = co_await (t.outbox().PushBulk(std::move(item)) ||
                            timer.async_wait(as_tuple(use_awaitable)));
    if (pushed.index() == 1) {
      r.logf("{}: the tunnel took no request for {}, 504", what,
             base::FormatDuration(r.opts.reply_timeout));
      co_return timeoutPage();
    }
    queued = std::get<0>(pushed);
  }
  if (!*queued) {
    r.logf("{}: the tunnel closed before the request went out, 502", what);
    co_return closedPage();
  }
  co_return std::nullopt;
}

// The client's reply, from its first message on.
template <class Stream>
asio::awaitable<VisitorEnd> passReply(Relay::Impl& r, Stream& s, PendingReply& pending,
                                      const std::string& what, unsigned version, bool keep,
                                      bool head, std::optional<PendingReply::Taken>& first) {
  if (!first) {
    r.logf("{}: the visitor left before the reply", what);
    co_return VisitorEnd::kCut;
  }
  if (first->status == PendingReply::Status::kTimeout) {
    r.logf("{}: no reply within {}, 504", what, base::FormatDuration(r.opts.reply_timeout));
    Reply p = timeoutPage();
    co_return co_await answer(s, version, keep, p);
  }
  if (first->status == PendingReply::Status::kTunnelGone) {
    r.logf("{}: the tunnel closed before the reply, 502", what);
    Reply p = closedPage();
    co_return co_await answer(s, version, keep, p);
  }
  if (first->status != PendingReply::Status::kMessage) {
    r.logf("{}: the visitor did not keep up with the reply, cut", what);
    co_return VisitorEnd::kCut;
  }
  if (auto* resp = std::get_if<wire::Response>(&first->message)) {
    if (!FinalStatus(resp->status_code) || !resp->base64_ok) {
      r.logf("{}: invalid reply (status {}{}), 502", what, resp->status_code,
             resp->base64_ok ? "" : ", bad Base64");
      Reply p = badReplyPage();
      co_return co_await answer(s, version, keep, p);
    }
    co_return co_await writeComplete(s, version, keep, head, *resp);
  }
  if (auto* start = std::get_if<wire::ResponseStart>(&first->message)) {
    if (!FinalStatus(start->status_code) || (!start->streaming && start->total_size < 0)) {
      r.logf("{}: invalid reply start (status {}, size {}), 502", what, start->status_code,
             start->total_size);
      Reply p = badReplyPage();
      co_return co_await answer(s, version, keep, p);
    }
    co_return co_await writeStarted(r, s, pending, what, version, keep, head, *start);
  }
  r.logf("{}: the reply began without a start, 502", what);
  Reply p = badReplyPage();
  co_return co_await answer(s, version, keep, p);
}

// ---- the request-bodies extension ----

enum class BodyEnd { kComplete, kBroken, kTooLarge, kGone };

// The visitor's body in frames of the request's id, read piece by piece as
// the client's window allows, each piece straight into the frame that
// carries it; then request_body_end, which takes the hold along: it comes
// back once the writer has passed the whole body on. The body must arrive
// within kUploadTimeout, as a whole one must.
template <class Stream>
asio::awaitable<BodyEnd> pumpBody(Stream& s, beast::flat_buffer& buf,
                                  http::request_parser<http::buffer_body>& bp, Tunnel& t,
                                  PendingReply& pending, const std::string& id, BodyHold& hold) {
  const std::string key = wire::RequestKey(id);
  const size_t head = 1 + id.size();
  const auto until = Clock::now() + kUploadTimeout;
  auto& lowest = beast::get_lowest_layer(s);
  BodyEnd end = BodyEnd::kComplete;
  while (!bp.is_done()) {
    const int64_t credit = co_await pending.Credit();
    if (credit <= 0) co_return BodyEnd::kGone;
    const size_t room = std::min(static_cast<size_t>(credit), kRequestBodySlice);
    Outbox::Item item{Outbox::Item::kBinary, {}, 0, key};
    base::GrowUninitialized(item.data, head + room);
    item.data[0] = static_cast<char>(id.size());
    std::memcpy(item.data.data() + 1, id.data(), id.size());
    bp.get().body().data = item.data.data() + head;
    bp.get().body().size = room;
    lowest.expires_at(until);
    auto [ec, n] = co_await http::async_read_some(s, buf, bp, as_tuple(use_awaitable));
    lowest.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = room - bp.get().body().size;
    if (ec) {
      end = ec == http::error::body_limit ? BodyEnd::kTooLarge : BodyEnd::kBroken;
      break;
    }
    if (got == 0) continue;
    item.data.resize(head + got);
    pending.Spend(static_cast<int64_t>(got));
    if (!co_await t.outbox().PushBulk(std::move(item))) co_return BodyEnd::kGone;
  }
  Outbox::Item last{Outbox::Item::kText, {}, 0, key};
  wire::Encode(last.data, wire::RequestBodyEnd{id, end != BodyEnd::kComplete});
  last.hold = std::move(hold);
  if (!co_await t.outbox().PushBulk(std::move(last))) co_return BodyEnd::kGone;
  co_return end;
}

// A request whose body goes as frames: the `request` first, then its body
// while the reply is awaited. A reply that comes before the body has all
// gone ends the body (aborted) and the connection after it, since the rest
// of the body is never read.
template <class Stream>
asio::awaitable<VisitorEnd> serveStreamed(Relay::Impl& r, Stream& s, beast::flat_buffer& buf,
                                          http::request_parser<http::empty_body>& hp, Tunnel& t,
                                          wire::Request& msg, BodyHold& hold,
                                          const std::string& what, bool keep, bool head) {
  const unsigned version = hp.get().version();
  auto ex = co_await asio::this_coro::executor;
  auto pending = t.pending().Add(msg.id, ex);
  if (!pending) {
    Reply p = closedPage();
    co_return co_await answer(s, version, false, p);
  }
  RequestLeaves leave{t, msg.id, true};
  pending->SetWindow(msg.body_window);
  Outbox::Item item{Outbox::Item::kText, {}, 0, wire::RequestKey(msg.id)};
  wire::Encode(item.data, msg);
  auto deadline = Clock::now() + r.opts.reply_timeout;
  if (auto refused = co_await pushRequest(r, t, item, deadline, what)) {
    co_return co_await answer(s, version, false, *refused);
  }

  http::request_parser<http::buffer_body> bp(std::move(hp));
  bp.body_limit(kMaxUploadBytes);
  // The client answers once it has the body, or earlier; either way
  // within the time the body may take and the reply time-out.
  const auto bodyDeadline = Clock::now() + kUploadTimeout + r.opts.reply_timeout;
  auto raced =
      co_await (pumpBody(s, buf, bp, t, *pending, msg.id, hold) || pending->Next(bodyDeadline));
  std::optional<PendingReply::Taken> first;
  if (raced.index() == 1) {
    first = std::move(std::get<1>(raced));
    Outbox::Item end{Outbox::Item::kText, {}, 0, wire::RequestKey(msg.id)};
    wire::Encode(end.data, wire::RequestBodyEnd{msg.id, true});
    (void)t.outbox().TryPushBulk(end);
    co_return co_await passReply(r, s, *pending, what, version, false, head, first);
  }
  switch (std::get<0>(raced)) {
    case BodyEnd::kComplete:
    case BodyEnd::kGone:  // the reply's wait tells what happened
      break;
    case BodyEnd::kBroken:
      r.logf("{}: the visitor's body broke off, cut", what);
      co_return VisitorEnd::kCut;
    case BodyEnd::kTooLarge: {
      r.logRefusal("{}: body above {} bytes refused", what, kMaxUploadBytes);
      Reply p = tooLargePage();
      co_return co_await answer(s, version, false, p);
    }
  }
  deadline = Clock::now() + r.opts.reply_timeout;
  first = co_await nextReply(*pending, deadline, beast::get_lowest_layer(s).socket());
  co_return co_await passReply(r, s, *pending, what, version, keep, head, first);
}

}  // namespace

namespace {

// Where a visitor's request goes: its tunnel, and the target and routing
// mode the client sees.
struct Destination {
  std::shared_ptr<Tunnel> t;
  std::string url, routing_mode;
};

// The visitor's tunnel (a registered subdomain by Host, a free tunnel by
// its path code), or the page that answers the visitor here.
std::variant<Destination, Reply> destinationOf(Relay::Impl& r, Route route, const std::string& host,
                                               const std::string& target, const VisitorConn& conn) {
  if (route == Route::kSubdomainVisitor) {
    std::string name = SubdomainOf(r.opts, host);
    if (target.empty() || target.front() != '/') return badTargetPage();
    auto t = r.registry.FindBySubdomain(name);
    if (!t) {
      r.logRefusal("visitor from {} for subdomain {}: no tunnel connected", conn.ip, name);
      return offlinePage();
    }
    return Destination{std::move(t), target, "subdomain"};
  }
  auto pc = SplitPathCode(target);
  if (!pc) return notFoundPage();
  auto t = r.registry.FindByCode(pc->code);
  if (!t) {
    r.logRefusal("visitor from {} for path code {}: no tunnel connected", conn.ip, pc->code);
    return offlinePage();
  }
  if (!pc->redirect.empty()) return redirectPage(pc->redirect);
  return Destination{std::move(t), std::move(pc->url), "relay"};
}

// A client with a checked direct address takes its visitors' page loads
// there (IPv6 only for visitors who came over IPv6); WebSockets and
// requests with bodies stay relayed.
std::optional<Reply> directRedirect(const Tunnel& t, const http::request<http::empty_body>& req,
                                    bool bodyFollows, const std::string& url,
                                    const VisitorConn& conn) {
  const bool pageLoad = req.method() == http::verb::get || req.method() == http::verb::head;
  if (!pageLoad || bodyFollows || beast::websocket::is_upgrade(req)) return std::nullopt;
  auto [v4, v6] = t.DirectBases();
  const std::string& base = !v4.empty() ? v4 : VisitorHasIPv6(conn.ip) ? v6 : v4;
  if (base.empty()) return std::nullopt;
  Reply p = page(302, "Found", "This tunnel is reached directly.");
  p.headers.push_back({"Location", DirectLocation(base, url)});
  return p;
}

// A place among the tunnel's requests in flight: at once, or after waiting
// in turn; an empty slot and the page to answer when there is none, and
// neither when the visitor left while it waited.
template <class Stream>
asio::awaitable<std::pair<RequestSlots::Slot, std::optional<Reply>>> takePlace(
    Relay::Impl& r, Stream& s, Tunnel& t, const VisitorConn& conn) {
  RequestSlots::Slot place = t.requests().TryAcquire();
  if (place) co_return std::pair{std::move(place), std::nullopt};
  auto got = co_await waitForPlace(r, t, beast::get_lowest_layer(s).socket());
  if (!got) co_return std::pair{RequestSlots::Slot(), std::nullopt};
  if (got->outcome == RequestSlots::Outcome::kGranted) {
    co_return std::pair{std::move(got->slot), std::nullopt};
  }
  r.logRefusal(
      "visitor from {} for tunnel {}: {} requests in flight{}, 503", conn.ip, t.identity().Key(),
      kMaxRequestsInFlight,
      got->outcome == RequestSlots::Outcome::kQueueFull ? " and the queue full" : " too long");
  Reply p = got->outcome == RequestSlots::Outcome::kGone ? closedPage() : tooManyRequestsPage();
  co_return std::pair{RequestSlots::Slot(), std::optional<Reply>(std::move(p))};
}

// A request for a client without the request-bodies extension: the whole
// body read first, then one `request` with it, then the reply. The hold
// covers the body and its message until the writer has passed it on.
template <class Stream>
asio::awaitable<VisitorEnd> serveWhole(Relay::Impl& r, Stream& s, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& hp, Tunnel& t,
                                       wire::Request& msg, BodyHold& hold, const std::string& what,
                                       bool keep, bool head) {
  const unsigned version = hp.get().version();
  if (!hp.is_done()) {
    // The header's parser (and the request with it) hands over to one that
    // reads the body; a chunked body is counted against the limit as it
    // comes.
    http::request_parser<http::string_body> bp(std::move(hp));
    bp.body_limit(kMaxUploadBytes);
    beast::get_lowest_layer(s).expires_after(kUploadTimeout);
    auto [ec, n] = co_await http::async_read(s, buf, bp, as_tuple(use_awaitable));
    beast::get_lowest_layer(s).expires_never();
    if (ec == http::error::body_limit) {
      r.logRefusal("{}: body above {} bytes refused", what, kMaxUploadBytes);
      Reply p = tooLargePage();
      co_return co_await answer(s, version, false, p);
    }
    if (ec) co_return VisitorEnd::kClose;
    msg.body = std::move(bp.get().body());
  }

  auto ex = co_await asio::this_coro::executor;
  auto pending = t.pending().Add(msg.id, ex);
  if (!pending) {
    Reply p = closedPage();
    co_return co_await answer(s, version, keep, p);
  }
  RequestLeaves leave{t, msg.id, false};

  // Each request is a key of its own: a large upload takes turns with the
  // tunnel's other traffic.
  Outbox::Item item{Outbox::Item::kText, {}, 0, wire::RequestKey(msg.id)};
  wire::Encode(item.data, msg);
  msg.body = std::string();  // its Base64 in the message is what travels now
  // What the request holds from here on is its message, until the writer
  // has passed it on.
  hold.Resize(item.data.size());
  item.hold = std::move(hold);
  const auto deadline = Clock::now() + r.opts.reply_timeout;
  if (auto refused = co_await pushRequest(r, t, item, deadline, what)) {
    co_return co_await answer(s, version, keep, *refused);
  }
  auto first = co_await nextReply(*pending, deadline, beast::get_lowest_layer(s).socket());
  co_return co_await passReply(r, s, *pending, what, version, keep, head, first);
}

}  // namespace

template <class Stream>
asio::awaitable<VisitorEnd> ServeVisitor(Relay::Impl& r, Stream& s, beast::flat_buffer& buf,
                                         http::request_parser<http::empty_body>& hp, Route route,
                                         const VisitorConn& conn) {
  const auto& req = hp.get();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  const bool bodyFollows = !hp.is_done();
  bool keep = req.keep_alive() && !r.stopping;
  // Answers given before the body is read end the connection when a body
  // follows: it is never read.
  const bool keepEarly = keep && !bodyFollows;
  const std::string host(req[http::field::host]);

  auto found = destinationOf(r, route, host, std::string(req.target()), conn);
  if (auto* p = std::get_if<Reply>(&found)) co_return co_await answer(s, version, keepEarly, *p);
  auto& [t, url, routingMode] = std::get<Destination>(found);
  const std::string tunnelKey = t->identity().Key();
  if (auto p = directRedirect(*t, req, bodyFollows, url, conn)) {
    co_return co_await answer(s, version, keepEarly, *p);
  }
  if (beast::websocket::is_upgrade(req)) {
    co_return co_await serveWebSocket(r, s, hp, std::move(t), std::move(url), conn);
  }
  if (auto len = hp.content_length(); len && *len > kMaxUploadBytes) {
    r.logRefusal("visitor from {} for tunnel {}: body of {} bytes refused (limit {})", conn.ip,
                 tunnelKey, *len, kMaxUploadBytes);
    Reply p = tooLargePage();
    co_return co_await answer(s, version, false, p);
  }
  auto [place, refusal] = co_await takePlace(r, s, *t, conn);
  if (refusal) co_return co_await answer(s, version, keepEarly, *refusal);
  if (!place) co_return VisitorEnd::kCut;  // the visitor left while it waited

  wire::Request msg;
  msg.url = std::move(url);
  msg.routing_mode = std::move(routingMode);
  msg.id = std::to_string(++r.exchangeIds);
  msg.binary_body = t->BinaryBodies();
  msg.method = std::string(req.method_string());
  HeaderList fields;
  for (const auto& f : req) {
    fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  msg.headers = RequestHeaders(fields, ForwardedFor{conn.ip, conn.secure ? "https" : "http", host});
  const std::string what = fmt::format("request {} for tunnel {}", msg.id, tunnelKey);

  // What this request will hold at most, taken before anything of its body
  // is read: its message and, with the request-bodies extension, a window
  // of its body; without it the whole body and its Base64 at once.
  const int64_t window = bodyFollows ? std::min(t->RequestBodyWindow(), kMaxRequestBodyWindow) : 0;
  const size_t length = bodyFollows ? hp.content_length().value_or(kMaxUploadBytes) : 0;
  const size_t need =
      messageBytes(msg) + (window > 0 ? std::min(static_cast<size_t>(window), length)
                                      : length + base::Base64Len(length));
  auto hold = BodyHold::Take(t->bodies(), r.bodies, need);
  if (!hold) {
    r.logRefusal("{}: {} bytes would go past the budget (tunnel {} of {}, relay {} of {}), 503",
                 what, need, t->bodies().Held(), t->bodies().limit(), r.bodies.Held(),
                 r.bodies.limit());
    Reply p = overBudgetPage();
    co_return co_await answer(s, version, keepEarly, p);
  }
  if (bodyFollows && beast::iequals(req[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go{http::status::continue_, version};
    beast::get_lowest_layer(s).expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(s, go, as_tuple(use_awaitable));
    beast::get_lowest_layer(s).expires_never();
    if (ec) co_return VisitorEnd::kCut;
  }
  if (window > 0) {
    msg.body_window = window;
    co_return co_await serveStreamed(r, s, buf, hp, *t, msg, *hold, what, keep, head);
  }
  co_return co_await serveWhole(r, s, buf, hp, *t, msg, *hold, what, keep, head);
}

template asio::awaitable<VisitorEnd> ServeVisitor(Relay::Impl&, beast::tcp_stream&,
                                                  beast::flat_buffer&,
                                                  http::request_parser<http::empty_body>&, Route,
                                                  const VisitorConn&);
template asio::awaitable<VisitorEnd> ServeVisitor(Relay::Impl&,
                                                  beast::ssl_stream<beast::tcp_stream>&,
                                                  beast::flat_buffer&,
                                                  http::request_parser<http::empty_body>&, Route,
                                                  const VisitorConn&);

}  // namespace pelora::kaviorelay
