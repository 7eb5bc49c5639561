// HTTP forwarding: one visitor request replayed against the local service,
// its answer sent back whole, in slices of a known total, or streamed.
#include "internal/client/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/offload.h"
#include "internal/base/text.h"
#include "internal/client/console.h"
#include "internal/client/rewrite.h"
#include "internal/client/timescale.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A streamed body that has been silent this long gets a keep-alive chunk,
// so that nothing between the visitor and us gives up on it.
constexpr auto kStreamKeepAlive = 20s;
// Single replies up to this size go ahead of bulk data (interactive answers
// do not wait behind a download).
constexpr size_t kSmallReply = 16 * 1024;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

enum class BodyKind { kOther, kHTML, kCSS, kJS };

BodyKind bodyKind(std::string_view ct) {
  if (ct.find("text/html") != std::string_view::npos) return BodyKind::kHTML;
  if (ct.find("text/css") != std::string_view::npos) return BodyKind::kCSS;
  if (ct.find("text/javascript") != std::string_view::npos ||
      ct.find("application/javascript") != std::string_view::npos) {
    return BodyKind::kJS;
  }
  return BodyKind::kOther;
}

const wire::Headers kJSONHeaders{{"Content-Type", "application/json"}};

// The length of a body that comes in frames: the visitor's Content-Length
// when the request has one (the relay checked it), else none (chunked).
std::optional<uint64_t> framedLength(const wire::Headers& h) {
  for (const auto& [k, v] : h) {
    if (base::ToLower(k) != "content-length") continue;
    std::string_view digits = base::TrimSpace(v);
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoull(std::string(digits));
  }
  return std::nullopt;
}

}  // namespace

bool shouldStreamResponse(std::string_view ct, int status) {
  if (status < 200 || status == 204 || status == 304) return false;
  return ct.starts_with("text/event-stream") || ct.starts_with("application/x-ndjson") ||
         ct.starts_with("application/json-seq");
}

base::Status checkRequest(const wire::Request& r) {
  if (!isToken(r.method)) return base::Fail("invalid method");
  if (!r.url.starts_with("/")) return base::Fail("invalid URL: it must begin with \"/\"");
  for (unsigned char c : r.url) {
    if (c <= 0x20 || c == 0x7f) return base::Fail("invalid URL: space or control character");
  }
  for (const auto& [k, v] : r.headers) {
    if (!isToken(k)) return base::Fail("invalid header name");
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(fmt::format("invalid value for header {}", k));
    }
  }
  return {};
}

struct Forwarder::Ctx {
  wire::Request req;
  std::string prefix;  // "/" + tunnel code when bodies are rewritten; else empty
  SendFn send;
  std::shared_ptr<CancelScope> scope;
  std::shared_ptr<BodySource> body;  // a body that comes in frames
  std::shared_ptr<Exchange> ex;
  uint64_t cancelId = 0;

  asio::awaitable<base::Status> out(std::string& msg, bool bulk) {
    co_return co_await send(msg, bulk, false);
  }
  // Body slices go as binary frames when the service asked for them (no
  // Base64, no JSON), else as response_chunk messages.
  bool binaryBody() const { return req.binary_body && req.id.size() <= wire::kMaxStreamIdBytes; }
  // One slice, copied into msg in the form the service takes.
  asio::awaitable<base::Status> outSlice(std::string& msg, std::string_view chunk, int64_t offset) {
    msg.clear();
    if (binaryBody()) {
      (void)wire::AppendFrame(msg, req.id, chunk);
      co_return co_await send(msg, true, true);
    }
    wire::EncodeResponseChunk(msg, req.id, chunk, offset);
    co_return co_await send(msg, true, false);
  }
};

Forwarder::Forwarder(asio::io_context& io, std::string localHost, int localPort)
    : io_(io), localHost_(std::move(localHost)), localPort_(localPort), heldFreed_(io) {
  if (localPort_ > 0)
    http_ = std::make_unique<LocalHTTP>(io.get_executor(), localHost_, localPort_);
}

Forwarder::~Forwarder() { rewritePool_.join(); }

asio::awaitable<void> Forwarder::Serve(wire::Request req, std::string tunnelCode, SendFn send,
                                       std::shared_ptr<CancelScope> scope,
                                       std::shared_ptr<BodySource> body) {
  if (localPort_ <= 0) {
    // One reply: the service has nothing to send this request to.
    Outf("  [Proxy error] {}\n", "no local HTTP port configured (TCP-only mode)");
    std::string msg;
    wire::EncodeResponse(msg, req.id.empty() ? "unknown" : req.id, 503, kJSONHeaders,
                         R"({"error":"no local HTTP service configured"})");
    co_await send(msg, false, false);
    co_return;
  }
  if (inFlight_ >= kMaxInFlight) {
    std::string msg;
    wire::EncodeResponse(msg, req.id.empty() ? "unknown" : req.id, 503, kJSONHeaders,
                         R"({"error":"too many requests in progress, retry later"})");
    co_await send(msg, false, false);
    co_return;
  }
  inFlight_++;
  Ctx c;
  c.req = std::move(req);
  c.send = std::move(send);
  c.scope = std::move(scope);
  c.body = std::move(body);
  const std::string& mode = c.req.routing_mode;
  if ((mode.empty() || mode == "relay") && validTunnelCode(tunnelCode)) c.prefix = "/" + tunnelCode;

  base::Status st;
  std::string panic;
  try {
    st = co_await proxyRequest(c);
  } catch (const std::exception& e) {
    panic = e.what();
  }
  if (c.cancelId) c.scope->Remove(c.cancelId);
  c.ex.reset();
  inFlight_--;
  if (!panic.empty()) {
    // A fault still answers the visitor, who would otherwise wait in vain.
    Outf("  [Proxy error] panic: {}\n", panic);
    st = base::Fail("internal error in the tunnel client");
  } else if (!st) {
    Outf("  [Proxy error] {}\n", st.error());
  }
  if (!st && !c.scope->cancelled()) {
    std::string msg;
    wire::EncodeErrorReply(msg, c.req.id, st.error().message());
    co_await c.send(msg, false, false);
  }
}

asio::awaitable<base::Status> Forwarder::proxyRequest(Ctx& c) {
  const wire::Request& r = c.req;
  if (auto ok = checkRequest(r); !ok) {
    co_return base::Fail(base::Wrapf(ok.error(), "Create request failed"));
  }
  if (!r.base64_ok) co_return base::Fail("Base64 decode failed: illegal base64 data");

  LocalRequest lr;
  lr.method = r.method;
  lr.target = r.url;
  bool hasAcceptEncoding = false, hasRange = false;
  for (const auto& [k, v] : r.headers) {
    std::string lower = base::ToLower(k);
    if (lower == "host" || lower == "connection" || lower == "transfer-encoding" ||
        lower == "content-length") {
      continue;
    }
    // A body that may be rewritten must arrive as plain text: the local
    // client's own gzip handling decodes it.
    if (lower == "accept-encoding" && !c.prefix.empty()) continue;
    if (lower == "accept-encoding") hasAcceptEncoding = true;
    if (lower == "range") hasRange = true;
    lr.headers.emplace_back(wire::CanonicalHeaderName(k), v);
  }
  lr.body = r.body;
  lr.has_body = !r.body.empty();
  if (r.body_window > 0) {
    if (!c.body) co_return base::Fail("Create request failed: its body cannot be received");
    lr.source = c.body;
    lr.source_length = framedLength(r.headers);
    lr.has_body = true;
  }
  bool head = r.method == "HEAD";
  lr.want_gzip = !hasAcceptEncoding && !head && !hasRange;

  auto res = co_await http_->Do(lr, [&c](std::shared_ptr<Exchange> e) {
    c.ex = e;
    if (c.cancelId) c.scope->Remove(c.cancelId);
    c.cancelId = c.scope->Add([w = std::weak_ptr<Exchange>(e)] {
      if (auto p = w.lock()) p->Close();
    });
  });
  if (!res) co_return base::Fail(base::Wrapf(res.error(), "Request local service failed"));
  if (c.scope->cancelled()) co_return base::Fail("WebSocket not connected");
  Exchange& ex = **res;
  int status = ex.status();

  wire::Headers h;
  for (const auto& [name, value] : ex.headers()) {
    std::string lower = base::ToLower(name);
    if (lower == "transfer-encoding" || lower == "connection") continue;
    if (ex.decoded() && (lower == "content-encoding" || lower == "content-length")) continue;
    std::string key = wire::CanonicalHeaderName(name);
    auto [it, fresh] = h.try_emplace(key, value);
    if (!fresh) it->second += ", " + value;
  }
  std::string ct;
  if (auto it = h.find("Content-Type"); it != h.end()) ct = base::ToLower(it->second);

  if (shouldStreamResponse(ct, status)) co_return co_await proxyRequestStreaming(c, ex, h);

  if (!c.prefix.empty()) {
    h = rewriteRedirectHeaders(status, std::move(h), c.prefix);
    h = rewriteCookieHeaders(std::move(h), c.prefix);
  }
  BodyKind kind = c.prefix.empty() ? BodyKind::kOther : bodyKind(ct);
  if (kind == BodyKind::kOther || h.contains("Content-Encoding")) {
    co_return co_await sendSliced(c, ex, status, h);
  }

  // A page to rewrite is held whole, within bounds.
  co_await acquireHeld();
  struct Release {
    Forwarder* f;
    ~Release() { f->releaseHeld(); }
  } release{this};
  std::string body;
  for (;;) {
    auto n = co_await ex.read(body, kMaxHeldBody + 1 - body.size());
    if (!n) co_return base::Fail(base::Wrapf(n.error(), "Read response failed"));
    if (*n == 0) break;
    if (body.size() > kMaxHeldBody) {
      co_return base::Fail(fmt::format(
          "Read response failed: a page to rewrite is larger than {} MiB", kMaxHeldBody >> 20));
    }
  }
  if (!body.empty()) {
    std::string prefix = c.prefix;
    body = co_await base::offload(rewritePool_, [&body, &prefix, kind] {
      switch (kind) {
        case BodyKind::kHTML:
          return rewriteHTML(body, prefix);
        case BodyKind::kCSS:
          return rewriteCSS(body, prefix);
        default:
          return rewriteJS(body, prefix);
      }
    });
  }
  // The length is the rewritten body's, not the local one's.
  if (h.contains("Content-Length") || !body.empty())
    h["Content-Length"] = std::to_string(body.size());
  wire::CompleteReply reply(c.req.id, status, h, body);
  bool bulk = body.size() > kSmallReply;
  std::string msg;
  while (reply.Next(msg)) {
    if (auto s = co_await c.out(msg, bulk); !s) co_return s;
  }
  co_return base::Status{};
}

// A body that is not held: one `response` when it ends within 65,536 bytes;
// else response_start with its total size when that is known, or streaming
// when not, and slices of 131,072 bytes as they are read.
asio::awaitable<base::Status> Forwarder::sendSliced(Ctx& c, Exchange& ex, int status,
                                                    const wire::Headers& h) {
  const std::string& id = c.req.id;
  std::optional<uint64_t> total = ex.length();
  std::string slice;
  bool ended = false;
  if (!total || *total <= wire::kMaxSingleResponseBody) {
    while (slice.size() <= wire::kMaxSingleResponseBody) {
      auto n = co_await ex.read(slice, wire::kMaxSingleResponseBody + 1 - slice.size());
      if (!n) co_return base::Fail(base::Wrapf(n.error(), "Read response failed"));
      if (*n == 0) {
        ended = true;
        break;
      }
    }
    if (ended) {
      std::string msg;
      wire::EncodeResponse(msg, id, status, h, slice);
      co_return co_await c.out(msg, slice.size() > kSmallReply);
    }
  }
  std::string msg;
  wire::ResponseStart start{id, status, h, total ? static_cast<int64_t>(*total) : 0, !total};
  wire::Encode(msg, start);
  if (auto s = co_await c.out(msg, true); !s) co_return s;
  uint64_t offset = 0;
  if (c.binaryBody()) {
    // Each slice is read straight behind its frame's header (no copy);
    // what was read above goes first.
    const size_t hdr = 1 + id.size();
    for (;;) {
      msg.clear();
      msg.reserve(hdr + wire::kResponseChunkBytes);
      (void)wire::AppendFrame(msg, id, slice);
      slice = std::string();
      while (!ended && msg.size() - hdr < wire::kResponseChunkBytes) {
        auto n = co_await ex.read(msg, wire::kResponseChunkBytes - (msg.size() - hdr));
        if (!n) co_return base::Fail(base::Wrapf(n.error(), "Read response failed"));
        if (*n == 0) ended = true;
      }
      const size_t got = msg.size() - hdr;
      if (got > 0) {
        if (auto s = co_await c.send(msg, true, true); !s) co_return s;
        offset += got;
      }
      if (ended) break;
    }
  }
  while (!c.binaryBody()) {
    while (!ended && slice.size() < wire::kResponseChunkBytes) {
      auto n = co_await ex.read(slice, wire::kResponseChunkBytes - slice.size());
      if (!n) co_return base::Fail(base::Wrapf(n.error(), "Read response failed"));
      if (*n == 0) ended = true;
    }
    if (!slice.empty()) {
      std::string_view part(slice);
      part = part.substr(0, wire::kResponseChunkBytes);
      if (auto s = co_await c.outSlice(msg, part, static_cast<int64_t>(offset)); !s) co_return s;
      offset += part.size();
      slice.erase(0, part.size());
    }
    if (ended && slice.empty()) break;
  }
  if (total && offset != *total) co_return base::Fail("Read response failed: unexpected EOF");
  msg.clear();
  wire::Encode(msg, wire::ResponseEnd{id});
  co_return co_await c.out(msg, true);
}

asio::awaitable<base::Status> Forwarder::proxyRequestStreaming(Ctx& c, Exchange& ex,
                                                               const wire::Headers& h) {
  const std::string& id = c.req.id;
  std::string msg;
  wire::Encode(msg, wire::ResponseStart{id, ex.status(), h, 0, true});
  if (auto s = co_await c.out(msg, true); !s) {
    co_return base::Fail(base::Wrapf(s.error(), "send response_start failed"));
  }
  // One read of the body is outstanding at a time; the wait for it wakes
  // up to send keep-alive chunks while the stream is silent.
  struct Pending {
    explicit Pending(asio::io_context& io) : wake(io) {}
    asio::steady_timer wake;
    std::string buf;
    bool done = false;
    base::Result<size_t> res = size_t{0};
  };
  auto exchange = c.ex;
  int64_t total = 0;
  auto lastSend = Clock::now();
  const auto keepAlive = Scaled(kStreamKeepAlive);
  for (;;) {
    auto p = std::make_shared<Pending>(io_);
    asio::co_spawn(
        io_,
        [p, exchange]() -> asio::awaitable<void> {
          p->res = co_await exchange->read(p->buf, kStreamPiece);
          p->done = true;
          p->wake.cancel();
        },
        [p](std::exception_ptr e) {
          if (!e) return;
          p->res = base::Fail("internal error while reading");
          p->done = true;
          p->wake.cancel();
        });
    while (!p->done) {
      p->wake.expires_at(lastSend + keepAlive);
      co_await p->wake.async_wait(as_tuple(use_awaitable));
      if (p->done || Clock::now() < lastSend + keepAlive) continue;
      msg.clear();
      wire::EncodeResponseChunk(msg, id, "", total, true);
      (void)co_await c.out(msg, true);
      lastSend = Clock::now();
    }
    if (!p->res) co_return base::Fail(base::Wrapf(p->res.error(), "stream read failed"));
    if (*p->res == 0) break;
    msg.clear();
    if (auto s = co_await c.outSlice(msg, p->buf, total); !s) {
      co_return base::Fail(base::Wrapf(s.error(), "send response_chunk failed"));
    }
    total += static_cast<int64_t>(p->buf.size());
    lastSend = Clock::now();
  }
  msg.clear();
  wire::Encode(msg, wire::ResponseEnd{id});
  if (auto s = co_await c.out(msg, true); !s) {
    co_return base::Fail(base::Wrapf(s.error(), "send response_end failed"));
  }
  co_return base::Status{};
}

asio::awaitable<void> Forwarder::acquireHeld() {
  while (held_ >= kMaxHeldBodies) {
    heldFreed_.expires_at(Clock::time_point::max());
    co_await heldFreed_.async_wait(as_tuple(use_awaitable));
  }
  held_++;
}

void Forwarder::releaseHeld() {
  held_--;
  heldFreed_.cancel();
}

}  // namespace pelora::client
