// The send rules. Every message is described as a small list of members that
// writeObject sorts by name and writes, so the key order is decided in one
// place and never by hand. Base64 members are appended straight into the
// output buffer.
#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/wire/wire.h"

namespace pelora::wire {
namespace {

struct Member {
  enum Kind { kString, kInt, kBool, kBase64, kHeaders, kRaw };
  std::string_view key;
  Kind kind = kString;
  std::string_view text;  // kString, kBase64 (raw bytes), kRaw (encoded JSON)
  int64_t number = 0;
  bool flag = false;
  const Headers* headers = nullptr;
};

Member member(std::string_view key, Member::Kind kind, std::string_view text = {}) {
  Member m;
  m.key = key;
  m.kind = kind;
  m.text = text;
  return m;
}
Member str(std::string_view key, std::string_view v) { return member(key, Member::kString, v); }
Member integer(std::string_view key, int64_t v) {
  Member m = member(key, Member::kInt);
  m.number = v;
  return m;
}
Member boolean(std::string_view key, bool v) {
  Member m = member(key, Member::kBool);
  m.flag = v;
  return m;
}
Member b64(std::string_view key, std::string_view bytes) {
  return member(key, Member::kBase64, bytes);
}
Member headers(std::string_view key, const Headers& h) {
  Member m = member(key, Member::kHeaders);
  m.headers = &h;
  return m;
}
Member raw(std::string_view key, std::string_view json) { return member(key, Member::kRaw, json); }

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, base::JSONEscape::kWeb);
}

void appendHeaders(std::string& out, const Headers& h) {
  // std::map keeps its names in byte order already.
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : h) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, name);
    out.push_back(':');
    appendString(out, value);
  }
  out.push_back('}');
}

// Writes one object with its members in ascending byte order of their names,
// then the line feed when `line` is set.
void writeObject(std::string& out, std::span<Member> members, bool line = true) {
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t extra = 2;
  for (const auto& m : members) {
    extra += m.key.size() + 4;
    if (m.kind == Member::kBase64) extra += base::Base64Len(m.text.size()) + 2;
    if (m.kind == Member::kString || m.kind == Member::kRaw) extra += m.text.size() + 2;
  }
  out.reserve(out.size() + extra);
  out.push_back('{');
  bool first = true;
  for (const auto& m : members) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, m.key);
    out.push_back(':');
    switch (m.kind) {
      case Member::kString:
        appendString(out, m.text);
        break;
      case Member::kInt:
        appendInt(out, m.number);
        break;
      case Member::kBool:
        out += m.flag ? "true" : "false";
        break;
      case Member::kBase64:
        // The Base64 alphabet needs no escaping: straight into the buffer.
        out.push_back('"');
        base::Base64Append(
            out, std::span(reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size()));
        out.push_back('"');
        break;
      case Member::kHeaders:
        appendHeaders(out, *m.headers);
        break;
      case Member::kRaw:
        out.append(m.text);
        break;
    }
  }
  out.push_back('}');
  if (line) out.push_back('\n');
}

template <size_t N>
void write(std::string& out, std::array<Member, N> members) {
  writeObject(out, members);
}

}  // namespace

void Encode(std::string& out, const Connected& m) {
  Member ms[9] = {str("type", "connected"),
                  str("public_url", m.public_url),
                  str("tunnel_code", m.tunnel_code),
                  str("client_ip", m.client_ip),
                  boolean("subdomain_only", m.subdomain_only),
                  str("subdomain", m.subdomain),
                  str("subdomain_url", m.subdomain_url)};
  size_t n = 7;
  if (!m.auth_token.empty()) ms[n++] = str("auth_token", m.auth_token);
  if (!m.expires_at.empty()) ms[n++] = str("expires_at", m.expires_at);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const Ping&) { write<1>(out, {str("type", "ping")}); }

void Encode(std::string& out, const ErrorMsg& m) {
  write<2>(out, {str("type", "error"), str("message", m.message)});
}

void Encode(std::string& out, const Request& m) {
  Member ms[9] = {str("type", "request"), str("id", m.id), str("method", m.method),
                  str("url", m.url), headers("headers", m.headers)};
  size_t n = 5;
  if (!m.body.empty()) ms[n++] = b64("body", m.body);
  if (!m.routing_mode.empty()) ms[n++] = str("routing_mode", m.routing_mode);
  if (m.binary_body) ms[n++] = boolean("binary_body", true);
  if (m.body_window > 0) ms[n++] = integer("body_window", m.body_window);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const RequestBodyEnd& m) {
  Member ms[3] = {str("type", "request_body_end"), str("id", m.id)};
  size_t n = 2;
  if (m.aborted) ms[n++] = boolean("aborted", true);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const WsUpgrade& m) {
  write<6>(out, {str("type", "ws_upgrade"), str("stream_id", m.stream_id), str("url", m.url),
                 str("method", m.method), str("host", m.host), headers("headers", m.headers)});
}

void Encode(std::string& out, const WsData& m) {
  EncodeWsData(out, m.stream_id, m.msg_type, m.data);
}

void EncodeWsData(std::string& out, std::string_view stream_id, int64_t msg_type,
                  std::string_view data) {
  write<4>(out, {str("type", "ws_data"), str("stream_id", stream_id), integer("msg_type", msg_type),
                 b64("data", data)});
}

void Encode(std::string& out, const TcpOpen& m) {
  Member ms[4] = {str("type", "tcp_open"), str("stream_id", m.stream_id),
                  integer("local_port", m.local_port)};
  size_t n = 3;
  if (m.window > 0) ms[n++] = integer("window", m.window);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const TcpAck& m) {
  write<3>(out, {str("type", "tcp_ack"), str("stream_id", m.stream_id), integer("bytes", m.bytes)});
}

void Encode(std::string& out, const TcpClose& m) {
  write<2>(out, {str("type", "tcp_close"), str("stream_id", m.stream_id)});
}

void Encode(std::string& out, const TcpRegistered& m) {
  std::string list = "[";
  for (const auto& s : m.services) {
    if (list.size() > 1) list.push_back(',');
    Member item[4] = {str("name", s.name), integer("local_port", s.local_port),
                      integer("public_port", s.public_port), str("routing", s.routing)};
    writeObject(list, item, false);
  }
  list.push_back(']');
  write<3>(out, {str("type", "tcp_registered"), raw("services", list),
                 str("subdomain_host", m.subdomain_host)});
}

void Encode(std::string& out, const SubdomainRegistered& m) {
  write<4>(out, {str("type", "subdomain_registered"), str("subdomain", m.subdomain),
                 integer("local_port", m.local_port), str("subdomain_url", m.subdomain_url)});
}

void Encode(std::string& out, const SubdomainError& m) {
  write<2>(out, {str("type", "subdomain_error"), str("message", m.message)});
}

void Encode(std::string& out, const Pong&) { write<1>(out, {str("type", "pong")}); }

void Encode(std::string& out, const ClientInfo& m) {
  Member ms[6] = {str("type", "client_info"), str("local_host", m.local_host)};
  size_t n = 2;
  if (m.local_port > 0) ms[n++] = integer("local_port", m.local_port);
  if (m.stream_window > 0) ms[n++] = integer("stream_window", m.stream_window);
  if (m.binary_bodies) ms[n++] = boolean("binary_bodies", true);
  if (m.request_body_window > 0) ms[n++] = integer("request_body_window", m.request_body_window);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const TcpRegister& m) {
  std::string list = "[";
  for (const auto& s : m.services) {
    if (list.size() > 1) list.push_back(',');
    Member item[2] = {integer("local_port", s.local_port), str("name", s.name)};
    writeObject(list, item, false);
  }
  list.push_back(']');
  write<2>(out, {str("type", "tcp_register"), raw("services", list)});
}

void Encode(std::string& out, const Response& m) {
  EncodeResponse(out, m.id, m.status_code, m.headers, m.body);
}

void EncodeResponse(std::string& out, std::string_view id, int64_t status_code, const Headers& h,
                    std::string_view body) {
  Member ms[5] = {str("type", "response"), str("id", id), integer("status_code", status_code),
                  headers("headers", h)};
  size_t n = 4;
  if (!body.empty()) ms[n++] = b64("body", body);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const ResponseStart& m) {
  write<5>(out, {str("type", "response_start"), str("id", m.id),
                 integer("status_code", m.status_code), headers("headers", m.headers),
                 m.streaming ? boolean("streaming", true) : integer("total_size", m.total_size)});
}

void Encode(std::string& out, const ResponseChunk& m) {
  EncodeResponseChunk(out, m.id, m.chunk, m.offset, m.keepalive);
}

void EncodeResponseChunk(std::string& out, std::string_view id, std::string_view chunk,
                         int64_t offset, bool keepalive) {
  Member ms[5] = {str("type", "response_chunk"), str("id", id), b64("chunk_b64", chunk),
                  integer("offset", offset)};
  size_t n = 4;
  if (keepalive) ms[n++] = boolean("keepalive", true);
  writeObject(out, std::span(ms, n));
}

void Encode(std::string& out, const ResponseEnd& m) {
  write<2>(out, {str("type", "response_end"), str("id", m.id)});
}

void Encode(std::string& out, const TcpOpened& m) {
  write<2>(out, {str("type", "tcp_opened"), str("stream_id", m.stream_id)});
}

void Encode(std::string& out, const WsClose& m) {
  write<3>(out, {str("type", "ws_close"), str("stream_id", m.stream_id), str("reason", m.reason)});
}

void Encode(std::string& out, const P2pInfo& m) {
  std::string list;
  if (m.urls.empty()) {
    list = "null";
  } else {
    // The one place where members are not sorted: peers read `url` first.
    list = "[";
    for (const auto& u : m.urls) {
      if (list.size() > 1) list.push_back(',');
      list += "{\"url\":";
      appendString(list, u.url);
      list += ",\"type\":";
      appendString(list, u.type);
      list.push_back('}');
    }
    list.push_back(']');
  }
  write<3>(out, {str("type", "p2p_info"), raw("urls", list), str("mode", m.mode)});
}

void Encode(std::string& out, const ServiceMessage& m) {
  std::visit([&](const auto& v) { Encode(out, v); }, m);
}

void Encode(std::string& out, const ClientMessage& m) {
  std::visit([&](const auto& v) { Encode(out, v); }, m);
}

void EncodeErrorReply(std::string& out, std::string_view id, std::string_view message) {
  std::string body;
  Member err[1] = {str("error", message)};
  writeObject(body, err, false);
  static const Headers kJSON = {{"Content-Type", "application/json"}};
  EncodeResponse(out, id.empty() ? "unknown" : id, 502, kJSON, body);
}

CompleteReply::CompleteReply(std::string_view id, int64_t status_code, const Headers& headers,
                             std::string_view body)
    : id_(id), status_(status_code), headers_(headers), body_(body) {}

bool CompleteReply::Next(std::string& out) {
  out.clear();
  switch (step_) {
    case 0:
      if (body_.size() <= kMaxSingleResponseBody) {
        EncodeResponse(out, id_, status_, headers_, body_);
        step_ = 3;
        return true;
      }
      {
        Member ms[5] = {str("type", "response_start"), str("id", id_),
                        integer("status_code", status_), headers("headers", headers_),
                        integer("total_size", static_cast<int64_t>(body_.size()))};
        writeObject(out, ms);
      }
      step_ = 1;
      return true;
    case 1: {
      size_t n = std::min(kResponseChunkBytes, body_.size() - offset_);
      EncodeResponseChunk(out, id_, body_.substr(offset_, n), static_cast<int64_t>(offset_));
      offset_ += n;
      if (offset_ == body_.size()) step_ = 2;
      return true;
    }
    case 2:
      write<2>(out, {str("type", "response_end"), str("id", id_)});
      step_ = 3;
      return true;
    default:
      return false;
  }
}

}  // namespace pelora::wire
