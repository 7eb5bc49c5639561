#include "internal/client/local_http.h"
#include "internal/base/grow.h"

#include <zlib.h>

#include <deque>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/host_port.h"
#include "internal/base/text.h"
#include "internal/base/write_now.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kRawReadBytes = 64 * 1024;  // compressed bytes per read while decoding
constexpr size_t kBodyReadBuffer = 128 * 1024;
// Room for a reply's header, and a small body behind it, in one read.
constexpr size_t kHeaderReadBuffer = 8 * 1024;
// A streamed request body is written in pieces of at most this.
constexpr size_t kStreamedPiece = 64 * 1024;

struct LocalConn {
  explicit LocalConn(asio::any_io_executor ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  Clock::time_point idleSince{};
};

// A gzip stream (any number of members, as a concatenation is still valid
// gzip) decoded piece by piece.
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  void feed(std::string_view in) {
    pending_.erase(0, consumed_);
    consumed_ = 0;
    pending_.append(in);
  }
  bool hasInput() const { return pending_.size() > consumed_; }
  // Decodes into out (at most max bytes); the bytes produced, or an error.
  base::Result<size_t> drain(std::string& out, size_t max) {
    if (!ok_) return base::Fail("gzip: cannot start the decoder");
    size_t produced = 0;
    while (produced < max && hasInput()) {
      if (ended_) {
        // Another member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) return base::Fail("gzip: invalid header");
        ended_ = false;
      }
      size_t old = out.size();
      base::GrowUninitialized(out, old + (max - produced));
      z_.next_in = reinterpret_cast<Bytef*>(pending_.data() + consumed_);
      z_.avail_in = static_cast<uInt>(pending_.size() - consumed_);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z_.avail_out = static_cast<uInt>(max - produced);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = (max - produced) - z_.avail_out;
      consumed_ = pending_.size() - z_.avail_in;
      out.resize(old + got);
      produced += got;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && got == 0) break;  // needs more input
      if (rc != Z_OK) return base::Fail("gzip: invalid compressed data");
    }
    return produced;
  }
  // At the end of the input: the last member must be complete.
  bool complete() const { return ended_ && !hasInput(); }
  bool started() const { return z_.total_in > 0 || ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::string pending_;
  size_t consumed_ = 0;
};

// Errors of a connection that the local service closed while it sat idle.
bool staleConnError(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

}  // namespace

struct LocalHTTP::Pool : std::enable_shared_from_this<Pool> {
  Pool(asio::any_io_executor ex, std::string h, int p)
      : ex(std::move(ex)), host(std::move(h)), port(p), resolver(this->ex) {}

  asio::any_io_executor ex;
  std::string host;
  int port;
  tcp::resolver resolver;
  std::deque<std::unique_ptr<LocalConn>> idle;  // newest at the back

  std::unique_ptr<LocalConn> takeIdle() {
    auto now = Clock::now();
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idleSince < kIdleLimit && c->stream.socket().is_open()) return c;
    }
    return nullptr;
  }
  void putIdle(std::unique_ptr<LocalConn> c) {
    auto now = Clock::now();
    while (!idle.empty() && now - idle.front()->idleSince >= kIdleLimit) idle.pop_front();
    if (idle.size() >= kMaxIdle) idle.pop_front();
    c->idleSince = now;
    c->buf.clear();
    // An idle connection keeps room for the next header, not a body buffer.
    if (c->buf.capacity() > kHeaderReadBuffer) c->buf.shrink_to_fit();
    idle.push_back(std::move(c));
  }

  asio::awaitable<base::Result<std::unique_ptr<LocalConn>>> dial() {
    std::string where = base::JoinHostPort(host, port);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable));
    if (rec) co_return base::Fail(fmt::format("dial tcp {}: {}", where, rec.message()));
    auto c = std::make_unique<LocalConn>(ex);
    c->stream.expires_after(kDialLimit);
    auto [cec, ep] = co_await c->stream.async_connect(results, as_tuple(use_awaitable));
    c->stream.expires_never();
    if (cec) {
      std::string why = cec == beast::error::timeout ? "i/o timeout" : cec.message();
      co_return base::Fail(fmt::format("dial tcp {}: {}", where, why));
    }
    error_code ignored;
    c->stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return c;
  }
};

namespace {

class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<LocalHTTP::Pool> pool, std::unique_ptr<LocalConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~ExchangeImpl() override {
    if (!closed_ && finished_ && parser_ && parser_->keep_alive() && conn_) {
      pool_->putIdle(std::move(conn_));
    }
  }

  int status() const override { return parser_->get().result_int(); }
  const std::vector<std::pair<std::string, std::string>>& headers() const override {
    return headers_;
  }
  bool decoded() const override { return gunzip_ != nullptr; }
  std::optional<uint64_t> length() const override {
    if (gunzip_ || !parser_->content_length()) return std::nullopt;
    return *parser_->content_length();
  }

  void Close() override {
    closed_ = true;
    error_code ignored;
    if (conn_) conn_->stream.socket().close(ignored);
  }

  // Writes the request and reads the header of the final answer.
  asio::awaitable<error_code> start(const http::request<http::string_body>& req, bool head,
                                    bool wantGzip, bool* anyAnswer) {
    *anyAnswer = false;
    http::serializer<true, http::string_body> sr(req);
    if (auto wec = co_await base::WriteHttpNow(conn_->stream, sr)) co_return wec;
    co_return co_await readAnswer(head, wantGzip, anyAnswer);
  }

  // The same with a body that streams in: the header, then the body as
  // the source gives it (raw up to its length, or chunked), each piece
  // acknowledged to the source once written.
  asio::awaitable<base::Status> startStreamed(http::request<http::empty_body>& req, BodySource& src,
                                              std::optional<uint64_t> length, bool head,
                                              bool wantGzip) {
    http::request_serializer<http::empty_body> sr(req);
    auto [hec, hn] = co_await http::async_write_header(conn_->stream, sr, as_tuple(use_awaitable));
    if (hec) co_return base::Fail(hec.message());
    uint64_t sent = 0;
    std::string piece;
    for (;;) {
      piece.clear();
      auto n = co_await src.read(piece, kStreamedPiece);
      if (!n) co_return base::Fail(base::Wrapf(n.error(), "request body"));
      if (*n == 0) break;
      if (length && sent + *n > *length)
        co_return base::Fail("request body longer than its length");
      error_code wec;
      if (length) {
        std::tie(wec, std::ignore) =
            co_await asio::async_write(conn_->stream, asio::buffer(piece), as_tuple(use_awaitable));
      } else {
        std::tie(wec, std::ignore) = co_await asio::async_write(
            conn_->stream, http::make_chunk(asio::buffer(piece)), as_tuple(use_awaitable));
      }
      if (wec) co_return base::Fail(wec.message());
      sent += *n;
      co_await src.written(*n);
    }
    if (length && sent != *length) co_return base::Fail("request body shorter than its length");
    if (!length) {
      auto [lec, ln] = co_await asio::async_write(conn_->stream, http::make_chunk_last(),
                                                  as_tuple(use_awaitable));
      if (lec) co_return base::Fail(lec.message());
    }
    bool anyAnswer = false;
    if (auto ec = co_await readAnswer(head, wantGzip, &anyAnswer)) {
      co_return base::Fail(ec == http::error::end_of_stream || ec == asio::error::eof
                               ? std::string("EOF")
                               : ec.message());
    }
    co_return base::Status{};
  }

  // Reads the header of the final answer.
  asio::awaitable<error_code> readAnswer(bool head, bool wantGzip, bool* anyAnswer) {
    *anyAnswer = false;
    // The header, and a small body with it, in one read (a buffer that
    // starts empty reads 512 bytes first).
    conn_->buf.reserve(kHeaderReadBuffer);
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);
      if (head) parser_->skip(true);
      auto [ec, n] = co_await http::async_read_header(conn_->stream, conn_->buf, *parser_,
                                                      as_tuple(use_awaitable));
      if (n > 0 || conn_->buf.size() > 0) *anyAnswer = true;
      if (ec) co_return ec;
      int st = parser_->get().result_int();
      // Interim answers (100 Continue, 103 Early Hints) are not the answer.
      if (st >= 100 && st < 200 && st != 101) continue;
      break;
    }
    const auto& res = parser_->get();
    for (const auto& f : res) headers_.emplace_back(f.name_string(), f.value());
    // Body reads take as much as the buffer has room for: give it room for
    // large reads (it was sized for the header), so a download is not read
    // in small pieces. A body that came whole with the header needs none.
    auto left = parser_->content_length_remaining();
    if (!parser_->is_done() && (!left || *left > conn_->buf.size()))
      conn_->buf.reserve(kBodyReadBuffer);
    if (wantGzip && !head) {
      auto enc = res[http::field::content_encoding];
      if (base::EqualFold(enc, "gzip")) gunzip_ = std::make_unique<Gunzip>();
    }
    if (parser_->is_done()) finished_ = !gunzip_;
    co_return error_code{};
  }

  asio::awaitable<base::Result<size_t>> read(std::string& out, size_t max) override {
    if (max == 0) co_return size_t{0};
    if (!gunzip_) co_return co_await readRaw(out, max);
    for (;;) {
      auto got = gunzip_->drain(out, max);
      if (!got) co_return base::Fail(got.error());
      if (*got > 0) co_return *got;
      if (rawDone_) {
        if (gunzip_->started() && !gunzip_->complete()) {
          co_return base::Fail("gzip: unexpected EOF");
        }
        finished_ = true;
        co_return size_t{0};
      }
      raw_.clear();
      auto n = co_await readRaw(raw_, kRawReadBytes);
      if (!n) co_return base::Fail(n.error());
      if (*n == 0) {
        rawDone_ = true;
        continue;
      }
      gunzip_->feed(raw_);
    }
  }

 private:
  asio::awaitable<base::Result<size_t>> readRaw(std::string& out, size_t max) {
    if (closed_) co_return base::Fail("local connection closed");
    for (;;) {
      if (parser_->is_done()) {
        if (!gunzip_) finished_ = true;
        co_return size_t{0};
      }
      size_t old = out.size();
      // The read fills what it returns; the rest is cut off below.
      base::GrowUninitialized(out, old + max);
      auto& body = parser_->get().body();
      body.data = out.data() + old;
      body.size = max;
      // Some bytes at a time: a stream's small event must not wait for more.
      auto [ec, n] = co_await http::async_read_some(conn_->stream, conn_->buf, *parser_,
                                                    as_tuple(use_awaitable));
      size_t got = max - body.size;
      out.resize(old + got);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (closed_) co_return base::Fail("local connection closed");
        if (ec == http::error::partial_message) co_return base::Fail("unexpected EOF");
        co_return base::Fail(ec.message());
      }
      if (got > 0) co_return got;
    }
  }

  std::shared_ptr<LocalHTTP::Pool> pool_;
  std::unique_ptr<LocalConn> conn_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Gunzip> gunzip_;
  std::string raw_;
  bool rawDone_ = false;
  bool finished_ = false;  // the body was read to its end
  bool closed_ = false;
};

}  // namespace

LocalHTTP::LocalHTTP(asio::any_io_executor ex, std::string host, int port)
    : pool_(std::make_shared<Pool>(std::move(ex), std::move(host), port)) {}

LocalHTTP::~LocalHTTP() = default;

size_t LocalHTTP::idleCount() const { return pool_->idle.size(); }

namespace {

// The request line and headers of lr for the service at host: its own
// Host, gzip asked for when lr wants it, and no length (each body sets its
// own).
template <class Body>
void fillRequest(http::request<Body>& req, const LocalRequest& lr, const std::string& host) {
  req.version(11);
  req.method_string(lr.method);
  req.target(lr.target);
  for (const auto& [k, v] : lr.headers) req.insert(k, v);
  req.set(http::field::host, host);
  if (lr.want_gzip) req.set(http::field::accept_encoding, "gzip");
  req.erase(http::field::content_length);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Exchange>>> LocalHTTP::doStreamed(
    const LocalRequest& lr, const std::function<void(std::shared_ptr<Exchange>)>& started,
    bool head) {
  http::request<http::empty_body> req;
  fillRequest(req, lr, base::JoinHostPort(pool_->host, pool_->port));
  req.erase(http::field::transfer_encoding);
  if (lr.source_length) {
    req.content_length(*lr.source_length);
  } else {
    req.chunked(true);
  }
  auto d = co_await pool_->dial();
  if (!d) co_return base::Fail(d.error());
  auto ex = std::make_shared<ExchangeImpl>(pool_, std::move(*d));
  if (started) started(ex);
  auto st = co_await ex->startStreamed(req, *lr.source, lr.source_length, head, lr.want_gzip);
  if (!st) {
    ex->Close();
    co_return base::Fail(fmt::format("{} \"http://{}{}\": {}", lr.method,
                                     base::JoinHostPort(pool_->host, pool_->port), lr.target,
                                     st.error().message()));
  }
  co_return std::shared_ptr<Exchange>(ex);
}

asio::awaitable<base::Result<std::shared_ptr<Exchange>>> LocalHTTP::Do(
    const LocalRequest& lr, const std::function<void(std::shared_ptr<Exchange>)>& started) {
  http::request<http::string_body> req;
  fillRequest(req, lr, base::JoinHostPort(pool_->host, pool_->port));
  req.body() = lr.body;
  if (lr.has_body || !lr.body.empty()) req.content_length(lr.body.size());
  bool head = base::EqualFold(lr.method, "HEAD");
  if (lr.source) co_return co_await doStreamed(lr, started, head);

  for (int attempt = 0;; attempt++) {
    auto conn = pool_->takeIdle();
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = co_await pool_->dial();
      if (!d) co_return base::Fail(d.error());
      conn = std::move(*d);
    }
    auto ex = std::make_shared<ExchangeImpl>(pool_, std::move(conn));
    if (started) started(ex);
    bool anyAnswer = false;
    error_code ec = co_await ex->start(req, head, lr.want_gzip, &anyAnswer);
    if (!ec) co_return std::shared_ptr<Exchange>(ex);
    ex->Close();
    if (reused && attempt == 0 && !anyAnswer && staleConnError(ec)) continue;
    std::string why = ec.message();
    if (ec == http::error::end_of_stream || ec == asio::error::eof) why = "EOF";
    co_return base::Fail(fmt::format("{} \"http://{}{}\": {}", lr.method,
                                     base::JoinHostPort(pool_->host, pool_->port), lr.target, why));
  }
}

}  // namespace pelora::client
