#pragma once
// The tunnel wire codec: everything that travels on the one WebSocket between
// kavio-client and the tunnel service (kavio-relay). Both sides use this
// package: the client encodes the client-to-service messages and decodes the
// service-to-client ones; the relay does the reverse.
//
// Stateless and thread-safe. Encoders append to a caller-owned std::string
// (so one buffer can be reused per connection); nothing here sends.
//
// Send rules (every Encode*): compact JSON, the members of every object in
// ascending byte order of their names (the one exception: inside the `urls`
// of p2p_info each object is written `url` then `type`), "<", ">" and "&"
// inside strings written as \u003c \u003e \u0026, then one line feed.
// Messages that carry bytes (request, response, response_chunk, ws_data) take
// the raw bytes and append their standard Base64 straight into the buffer.
//
// Receive rules (Decode*): a text that is not a JSON object, or whose `type`
// is missing, not a string or not a message of that direction, decodes to
// nothing (the caller ignores it silently). A member that is missing or of
// another JSON type reads as "", 0, false or empty. Numbers are read as
// doubles; `local_port` and `public_port` also accept a string of decimal
// digits (ToInt); `msg_type` and the other integers accept only numbers.
// Base64 members are decoded into bytes; when the text is not valid standard
// Base64 the bytes are empty and `base64_ok` is false.
//
// The binary TCP frame: [L][L bytes stream id][payload], both directions.
// Binary-bodies extension: the same frame with a request id in place of the
// stream id carries the next slice of that request's reply body (client to
// service only, between response_start and response_end, in order; it
// stands for a response_chunk at the offset where the previous one ended).
// The service keeps request and stream ids apart (one counter for both).
// Request-bodies extension: the same frame with a request id, service to
// client, carries the next slice of that request's body (see Request's
// body_window): in order, each continuing where the previous one ended,
// after the `request` and before its request_body_end. The client
// acknowledges with tcp_ack (the request id as stream_id, `bytes` it has
// written to its local service), and the service never has more than the
// window sent and unacknowledged; a client that is sent more than that may
// drop the request.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/base/error.h"

namespace pelora::wire {

// Limits both sides state. A peer that sends a larger WebSocket message has
// its connection closed with 1009 (message too big).
inline constexpr size_t kMaxMessageBytes = 4 << 20;
// A complete reply body up to this size goes as one `response`; a larger one
// as response_start / response_chunk... / response_end.
inline constexpr size_t kMaxSingleResponseBody = 65536;
// Slice size of a complete body sent in chunks.
inline constexpr size_t kResponseChunkBytes = 131072;
// Payload bytes of one TCP frame at most (one local read).
inline constexpr size_t kMaxFramePayload = 262144;
// Stream ids longer than this cannot be carried by a frame.
inline constexpr size_t kMaxStreamIdBytes = 255;

// WebSocket close codes of the tunnel connection.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseTryLater = 1013;   // the service refuses for now (a limit)
inline constexpr uint16_t kCloseHeartbeat = 4008;  // no inbound traffic for too long
inline constexpr uint16_t kCloseReplaced = 4009;   // a newer connection of the same client
inline constexpr uint16_t kCloseOccupied = 4010;   // the tunnel is held by another client

// A header object: one string value per name; written in byte order of names.
using Headers = std::map<std::string, std::string>;

// The one spelling of a header name both ends put into header objects and
// onto their HTTP hops: "content-TYPE" -> "Content-Type", each
// hyphen-separated word with an upper-case first letter and the rest lower
// case. Only ASCII letters change; every other byte stays as it is.
std::string CanonicalHeaderName(std::string_view name);

// ---- the send queue (the outbox each end puts in front of its writer) ----
// One writer per tunnel connection takes whole messages out of the outbox
// in two lanes: control messages go before bulk ones, so a ping or an
// acknowledgement never waits behind a download. Bulk messages are grouped
// by key, the exchange they belong to: each key's messages keep their order
// and the writer takes the keys in turn, so one stream's large transfer
// cannot hold back another's keystroke. How big a lane may grow and who
// waits for room is each end's own outbox's business.
enum class Lane { kControl, kBulk };
// The keys of a stream's and of a request's bulk messages. Stream ids and
// request ids come from the service, and a service other than ours need not
// keep the two apart, so a stream and a request never share a key.
inline std::string StreamKey(std::string_view stream_id) { return "s" + std::string(stream_id); }
inline std::string RequestKey(std::string_view request_id) { return "r" + std::string(request_id); }

// ---- service to client ----
struct Connected {
  std::string public_url, tunnel_code, client_ip;
  bool subdomain_only = false;
  std::string subdomain, subdomain_url;
  std::string auth_token;  // written only when non-empty
  std::string expires_at;  // written only when non-empty
  bool operator==(const Connected&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct ErrorMsg {
  std::string message;
  bool operator==(const ErrorMsg&) const = default;
};
struct Request {
  std::string id, method, url;  // url: path and query, beginning with "/"
  Headers headers;
  std::string body;          // raw bytes; `body` is written only when non-empty
  std::string routing_mode;  // written only when non-empty ("" means relay)
  // Binary-bodies extension: the service takes this request's body slices
  // as binary frames (see BodyFrame below). Written only when true, and only
  // to a client that offered it in client_info.
  bool binary_body = false;
  // Request-bodies extension: above 0, the body does not travel in `body`
  // but follows as binary frames (see the frame above), at most this many
  // bytes unacknowledged, then request_body_end. Its length is the
  // Content-Length header when there is one; else it is as long as the
  // frames before the end make it. Written only when above 0, and only to
  // a client that offered request_body_window (never above the offer).
  int64_t body_window = 0;
  bool base64_ok = true;  // decoding only
  bool operator==(const Request&) const = default;
};
// Request-bodies extension: the body of request `id` has ended, whole, or
// (aborted) broken off on the visitor's side: the client must not pass it
// on to its local service as a whole body. `aborted` is written only when
// true.
struct RequestBodyEnd {
  std::string id;
  bool aborted = false;
  bool operator==(const RequestBodyEnd&) const = default;
};
struct WsUpgrade {
  std::string stream_id, url, method, host;
  Headers headers;
  bool operator==(const WsUpgrade&) const = default;
};
struct TcpOpen {
  std::string stream_id;
  int64_t local_port = 0;
  // Flow-control extension: present (above 0) only when the client offered
  // a stream window and the service accepts it for this stream; it is the
  // service's own window for the client's bytes. Written only when above 0.
  int64_t window = 0;
  bool operator==(const TcpOpen&) const = default;
};
struct TcpService {
  std::string name;
  int64_t local_port = 0, public_port = 0;
  std::string routing;  // "subdomain" or another value
  bool operator==(const TcpService&) const = default;
};
struct TcpRegistered {
  std::vector<TcpService> services;
  std::string subdomain_host;
  bool operator==(const TcpRegistered&) const = default;
};
struct SubdomainRegistered {
  std::string subdomain;
  int64_t local_port = 0;
  std::string subdomain_url;
  bool operator==(const SubdomainRegistered&) const = default;
};
struct SubdomainError {
  std::string message;
  bool operator==(const SubdomainError&) const = default;
};

// ---- both directions ----
struct WsData {
  std::string stream_id;
  int64_t msg_type = 0;  // 1 text, 2 binary
  std::string data;      // raw bytes
  bool base64_ok = true;
  bool operator==(const WsData&) const = default;
};
struct TcpClose {
  std::string stream_id;
  bool operator==(const TcpClose&) const = default;
};
// Flow-control extension, both directions: `bytes` more payload bytes of the
// stream were delivered to the receiver's own end, so the sender may send
// that many more. Only on streams whose tcp_open carried a window, and
// (client to service) for request bodies sent as frames, by request id.
struct TcpAck {
  std::string stream_id;
  int64_t bytes = 0;
  bool operator==(const TcpAck&) const = default;
};

// ---- client to service ----
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct ClientInfo {
  std::string local_host;
  int64_t local_port = 0;  // written only when above 0
  // Flow-control extension: the window (bytes of one TCP stream in flight
  // towards the client) the client offers; written only when above 0.
  int64_t stream_window = 0;
  // Binary-bodies extension: the client can send reply bodies as binary
  // frames instead of Base64 inside JSON; written only when true.
  bool binary_bodies = false;
  // Request-bodies extension: the client takes visitors' request bodies as
  // binary frames, at most this many bytes of one request in flight
  // towards it; written only when above 0.
  int64_t request_body_window = 0;
  bool operator==(const ClientInfo&) const = default;
};
struct TcpRegisterService {
  int64_t local_port = 0;
  std::string name;
  bool operator==(const TcpRegisterService&) const = default;
};
struct TcpRegister {
  std::vector<TcpRegisterService> services;
  bool operator==(const TcpRegister&) const = default;
};
struct Response {
  std::string id;
  int64_t status_code = 0;
  Headers headers;
  std::string body;  // raw bytes; written only when non-empty
  bool base64_ok = true;
  bool operator==(const Response&) const = default;
};
struct ResponseStart {
  std::string id;
  int64_t status_code = 0;
  Headers headers;
  // Exactly one is written: total_size when streaming is false, else streaming true.
  int64_t total_size = 0;
  bool streaming = false;
  bool operator==(const ResponseStart&) const = default;
};
struct ResponseChunk {
  std::string id;
  std::string chunk;  // raw bytes, as chunk_b64
  int64_t offset = 0;
  bool keepalive = false;  // written only when true
  bool base64_ok = true;
  bool operator==(const ResponseChunk&) const = default;
};
struct ResponseEnd {
  std::string id;
  bool operator==(const ResponseEnd&) const = default;
};
struct TcpOpened {
  std::string stream_id;
  bool operator==(const TcpOpened&) const = default;
};
struct WsClose {
  std::string stream_id, reason;
  bool operator==(const WsClose&) const = default;
};
struct P2pUrl {
  std::string url, type;  // type "ipv6" or "upnp"
  bool operator==(const P2pUrl&) const = default;
};
struct P2pInfo {
  std::vector<P2pUrl> urls;  // written as null when empty
  std::string mode;          // "ipv6", "upnp", "dual" or "relay"
  bool operator==(const P2pInfo&) const = default;
};

using ServiceMessage =
    std::variant<Connected, Ping, ErrorMsg, Request, WsUpgrade, WsData, TcpOpen, TcpClose,
                 TcpRegistered, SubdomainRegistered, SubdomainError, TcpAck, RequestBodyEnd>;
using ClientMessage =
    std::variant<Pong, ClientInfo, TcpRegister, Response, ResponseStart, ResponseChunk, ResponseEnd,
                 TcpOpened, TcpClose, WsClose, WsData, P2pInfo, TcpAck>;

// The visitor of a decoded message, one lambda per message it handles:
//   std::visit(Overloaded{[&](const Ping&) {...}, [&](const auto&) {}}, m);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- encoding: each appends one whole message (with its line feed) to out ----
void Encode(std::string& out, const Connected& m);
void Encode(std::string& out, const Ping& m);
void Encode(std::string& out, const ErrorMsg& m);
void Encode(std::string& out, const Request& m);
void Encode(std::string& out, const WsUpgrade& m);
void Encode(std::string& out, const WsData& m);
void Encode(std::string& out, const TcpOpen& m);
void Encode(std::string& out, const TcpClose& m);
void Encode(std::string& out, const TcpAck& m);
void Encode(std::string& out, const RequestBodyEnd& m);
void Encode(std::string& out, const TcpRegistered& m);
void Encode(std::string& out, const SubdomainRegistered& m);
void Encode(std::string& out, const SubdomainError& m);
void Encode(std::string& out, const Pong& m);
void Encode(std::string& out, const ClientInfo& m);
void Encode(std::string& out, const TcpRegister& m);
void Encode(std::string& out, const Response& m);
void Encode(std::string& out, const ResponseStart& m);
void Encode(std::string& out, const ResponseChunk& m);
void Encode(std::string& out, const ResponseEnd& m);
void Encode(std::string& out, const TcpOpened& m);
void Encode(std::string& out, const WsClose& m);
void Encode(std::string& out, const P2pInfo& m);
void Encode(std::string& out, const ServiceMessage& m);
void Encode(std::string& out, const ClientMessage& m);

// The body-carrying messages from bytes the caller holds, without copying
// them into a struct first.
void EncodeResponse(std::string& out, std::string_view id, int64_t status_code,
                    const Headers& headers, std::string_view body);
void EncodeResponseChunk(std::string& out, std::string_view id, std::string_view chunk,
                         int64_t offset, bool keepalive = false);
void EncodeWsData(std::string& out, std::string_view stream_id, int64_t msg_type,
                  std::string_view data);

// The 502 reply for a request that could not be served: `response` with
// Content-Type application/json and the body {"error":message} (compact, no
// line feed). An empty id is written as "unknown".
void EncodeErrorReply(std::string& out, std::string_view id, std::string_view message);

// A complete reply cut into its messages: one `response` for a body of at
// most kMaxSingleResponseBody bytes, else response_start (total_size),
// kResponseChunkBytes slices in order of offset, and response_end. The
// caller keeps id, headers and body alive while it iterates:
//   CompleteReply r(id, 200, headers, body);
//   while (r.Next(buf)) send(buf);
class CompleteReply {
 public:
  CompleteReply(std::string_view id, int64_t status_code, const Headers& headers,
                std::string_view body);
  // Clears out and encodes the next message into it; false when all are out.
  bool Next(std::string& out);

 private:
  std::string_view id_;
  int64_t status_;
  const Headers& headers_;
  std::string_view body_;
  size_t offset_ = 0;
  int step_ = 0;  // 0 first message, 1 chunks, 2 end, 3 done
};

// ---- decoding ----
// The client's side: a message of the service-to-client table, or nothing.
std::optional<ServiceMessage> DecodeFromService(std::string_view text);
// The relay's side: a message of the client-to-service table, or nothing.
std::optional<ClientMessage> DecodeFromClient(std::string_view text);

// A received integer member: a JSON number with any fraction dropped (0 when
// out of the int64 range), or a string of decimal digits; anything else 0.
int64_t ToInt(const boost::json::value& v);

// ---- the binary TCP frame ----
struct Frame {
  std::string_view stream_id;  // views into the message
  std::string_view payload;
};
// A received frame, or nothing for a message shorter than 2 bytes or than its
// stated stream id (such frames are ignored). An empty payload is valid.
std::optional<Frame> ParseFrame(std::string_view message);
// Appends one frame; fails for a stream id longer than kMaxStreamIdBytes.
base::Status AppendFrame(std::string& out, std::string_view stream_id, std::string_view payload);

}  // namespace pelora::wire
