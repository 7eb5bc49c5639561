// The lenient receive rules: a member of the wrong JSON type reads as the
// empty value, never as an error, so one odd member never costs a message.
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/base/encoding.h"
#include "internal/wire/wire.h"

namespace pelora::wire {
namespace json = boost::json;

namespace {

int64_t truncateDouble(double d) {
  // Outside this range the conversion would be undefined; such values read as 0.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

// A JSON number read as a double (the wire's number model), fraction dropped.
int64_t numberOnly(const json::value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::int64:
      return truncateDouble(static_cast<double>(v->get_int64()));
    case json::kind::uint64:
      return truncateDouble(static_cast<double>(v->get_uint64()));
    case json::kind::double_:
      return truncateDouble(v->get_double());
    default:
      return 0;
  }
}

class Reader {
 public:
  explicit Reader(const json::object& o) : o_(o) {}

  std::string str(std::string_view key) const {
    const json::value* v = o_.if_contains(key);
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string());
  }
  bool flag(std::string_view key) const {
    const json::value* v = o_.if_contains(key);
    return v && v->is_bool() && v->get_bool();
  }
  int64_t number(std::string_view key) const { return numberOnly(o_.if_contains(key)); }
  int64_t toInt(std::string_view key) const {
    const json::value* v = o_.if_contains(key);
    return v ? ToInt(*v) : 0;
  }
  Headers headers(std::string_view key) const {
    Headers h;
    const json::value* v = o_.if_contains(key);
    if (!v || !v->is_object()) return h;
    for (const auto& kv : v->get_object()) {
      // A header whose value is not a string has no value to forward.
      if (kv.value().is_string()) h[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    return h;
  }
  // Base64 member into bytes; ok turns false when the text is not valid.
  std::string bytes(std::string_view key, bool* ok) const {
    const json::value* v = o_.if_contains(key);
    if (!v || !v->is_string() || v->get_string().empty()) return {};
    std::string out;
    if (!base::Base64DecodeAppend(out, v->get_string())) {
      *ok = false;
      return {};
    }
    return out;
  }
  // The objects of an array member; other elements are skipped.
  template <class F>
  void objects(std::string_view key, F&& each) const {
    const json::value* v = o_.if_contains(key);
    if (!v || !v->is_array()) return;
    for (const auto& e : v->get_array()) {
      if (e.is_object()) each(Reader(e.get_object()));
    }
  }

 private:
  const json::object& o_;
};

// Parses text into an object and its type; nothing when it is not an object
// with a string `type`.
struct Parsed {
  json::value doc;
  std::string type;
};
std::optional<Parsed> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* t = v.get_object().if_contains("type");
  if (!t || !t->is_string()) return std::nullopt;
  Parsed p;
  p.type = std::string(t->get_string());
  p.doc = std::move(v);
  return p;
}

}  // namespace

int64_t ToInt(const json::value& v) {
  if (v.is_number()) return numberOnly(&v);
  if (!v.is_string()) return 0;
  std::string_view s = v.get_string();
  if (s.empty() || s.size() > 18) return 0;  // 18 digits always fit
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<ServiceMessage> DecodeFromService(std::string_view text) {
  auto p = parseObject(text);
  if (!p) return std::nullopt;
  Reader r(p->doc.get_object());
  const std::string& t = p->type;
  if (t == "connected") {
    Connected m;
    m.public_url = r.str("public_url");
    m.tunnel_code = r.str("tunnel_code");
    m.client_ip = r.str("client_ip");
    m.subdomain_only = r.flag("subdomain_only");
    m.subdomain = r.str("subdomain");
    m.subdomain_url = r.str("subdomain_url");
    m.auth_token = r.str("auth_token");
    m.expires_at = r.str("expires_at");
    return m;
  }
  if (t == "ping") return Ping{};
  if (t == "error") return ErrorMsg{r.str("message")};
  if (t == "request") {
    Request m;
    m.id = r.str("id");
    m.method = r.str("method");
    m.url = r.str("url");
    m.headers = r.headers("headers");
    m.body = r.bytes("body", &m.base64_ok);
    m.routing_mode = r.str("routing_mode");
    m.binary_body = r.flag("binary_body");
    m.body_window = r.number("body_window");
    return m;
  }
  if (t == "request_body_end") return RequestBodyEnd{r.str("id"), r.flag("aborted")};
  if (t == "ws_upgrade") {
    WsUpgrade m;
    m.stream_id = r.str("stream_id");
    m.url = r.str("url");
    m.method = r.str("method");
    m.host = r.str("host");
    m.headers = r.headers("headers");
    return m;
  }
  if (t == "ws_data") {
    WsData m;
    m.stream_id = r.str("stream_id");
    m.msg_type = r.number("msg_type");
    m.data = r.bytes("data", &m.base64_ok);
    return m;
  }
  if (t == "tcp_open") {
    return TcpOpen{r.str("stream_id"), r.toInt("local_port"), r.number("window")};
  }
  if (t == "tcp_close") return TcpClose{r.str("stream_id")};
  if (t == "tcp_ack") return TcpAck{r.str("stream_id"), r.number("bytes")};
  if (t == "tcp_registered") {
    TcpRegistered m;
    r.objects("services", [&](const Reader& s) {
      m.services.push_back(
          {s.str("name"), s.toInt("local_port"), s.toInt("public_port"), s.str("routing")});
    });
    m.subdomain_host = r.str("subdomain_host");
    return m;
  }
  if (t == "subdomain_registered") {
    return SubdomainRegistered{r.str("subdomain"), r.toInt("local_port"), r.str("subdomain_url")};
  }
  if (t == "subdomain_error") return SubdomainError{r.str("message")};
  return std::nullopt;
}

std::optional<ClientMessage> DecodeFromClient(std::string_view text) {
  auto p = parseObject(text);
  if (!p) return std::nullopt;
  Reader r(p->doc.get_object());
  const std::string& t = p->type;
  if (t == "pong") return Pong{};
  if (t == "client_info") {
    return ClientInfo{r.str("local_host"), r.toInt("local_port"), r.number("stream_window"),
                      r.flag("binary_bodies"), r.number("request_body_window")};
  }
  if (t == "tcp_ack") return TcpAck{r.str("stream_id"), r.number("bytes")};
  if (t == "tcp_register") {
    TcpRegister m;
    r.objects("services", [&](const Reader& s) {
      m.services.push_back({s.toInt("local_port"), s.str("name")});
    });
    return m;
  }
  if (t == "response") {
    Response m;
    m.id = r.str("id");
    m.status_code = r.number("status_code");
    m.headers = r.headers("headers");
    m.body = r.bytes("body", &m.base64_ok);
    return m;
  }
  if (t == "response_start") {
    ResponseStart m;
    m.id = r.str("id");
    m.status_code = r.number("status_code");
    m.headers = r.headers("headers");
    m.total_size = r.number("total_size");
    m.streaming = r.flag("streaming");
    return m;
  }
  if (t == "response_chunk") {
    ResponseChunk m;
    m.id = r.str("id");
    m.chunk = r.bytes("chunk_b64", &m.base64_ok);
    m.offset = r.number("offset");
    m.keepalive = r.flag("keepalive");
    return m;
  }
  if (t == "response_end") return ResponseEnd{r.str("id")};
  if (t == "tcp_opened") return TcpOpened{r.str("stream_id")};
  if (t == "tcp_close") return TcpClose{r.str("stream_id")};
  if (t == "ws_close") return WsClose{r.str("stream_id"), r.str("reason")};
  if (t == "ws_data") {
    WsData m;
    m.stream_id = r.str("stream_id");
    m.msg_type = r.number("msg_type");
    m.data = r.bytes("data", &m.base64_ok);
    return m;
  }
  if (t == "p2p_info") {
    P2pInfo m;
    r.objects("urls", [&](const Reader& u) { m.urls.push_back({u.str("url"), u.str("type")}); });
    m.mode = r.str("mode");
    return m;
  }
  return std::nullopt;
}

std::optional<Frame> ParseFrame(std::string_view message) {
  if (message.size() < 2) return std::nullopt;
  size_t len = static_cast<unsigned char>(message[0]);
  if (message.size() < 1 + len) return std::nullopt;
  return Frame{message.substr(1, len), message.substr(1 + len)};
}

base::Status AppendFrame(std::string& out, std::string_view stream_id, std::string_view payload) {
  if (stream_id.size() > kMaxStreamIdBytes) {
    return base::Fail(
        base::Errorf("stream id of {} bytes is longer than a frame can carry", stream_id.size()));
  }
  out.reserve(out.size() + 1 + stream_id.size() + payload.size());
  out.push_back(static_cast<char>(stream_id.size()));
  out.append(stream_id);
  out.append(payload);
  return {};
}

}  // namespace pelora::wire
