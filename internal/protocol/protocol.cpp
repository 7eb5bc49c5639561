#include "internal/protocol/protocol.h"

#include <cstring>

#include <boost/json/value.hpp>

#include "internal/base/json.h"

namespace pelora::protocol {
namespace json = boost::json;
using base::Status;

const base::Error kErrUnknownType = base::Error::Sentinel("protocol: unknown message type");

namespace {

// Each record is read from the same object: keys matched without regard to
// letter case, unknown keys ignored, missing keys left at zero, and any value
// that does not fit its field fails the whole message.
Status readRecord(const json::object& o, Hello& m) {
  constexpr auto w = "Hello";
  if (auto s = base::ReadIntAs(o, "version", INT64_MIN, INT64_MAX, &m.version, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "quality", 0, 255, &m.quality, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "width", INT64_MIN, INT64_MAX, &m.width, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "height", INT64_MIN, INT64_MAX, &m.height, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "mode", 0, 255, &m.mode, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "fps", INT64_MIN, INT64_MAX, &m.fps, w); !s) return s;
  if (auto s = base::ReadString(o, "token", &m.token, w); !s) return s;
  if (auto s = base::ReadBool(o, "regions", &m.regions, w); !s) return s;
  if (auto s = base::ReadBool(o, "server_quality", &m.server_quality, w); !s) return s;
  // A list of short names: anything else in it is not a codec we know, and
  // a hello is never refused for it.
  if (const auto* v = base::FindFold(o, "video"); v && v->is_array()) {
    for (const auto& c : v->get_array()) {
      if (c.is_string() && c.get_string().size() <= 64 && m.video.size() < 16) {
        m.video.emplace_back(c.get_string());
      }
    }
  }
  return {};
}

Status readRecord(const json::object& o, KeyEvent& m) {
  constexpr auto w = "KeyEvent";
  if (auto s = base::ReadString(o, "key", &m.key, w); !s) return s;
  if (auto s = base::ReadString(o, "code", &m.code, w); !s) return s;
  for (auto [k, p] : {std::pair{"down", &m.down},
                      {"repeat", &m.repeat},
                      {"ctrl", &m.ctrl},
                      {"alt", &m.alt},
                      {"shift", &m.shift},
                      {"meta", &m.meta}}) {
    if (auto s = base::ReadBool(o, k, p, w); !s) return s;
  }
  return {};
}

Status readRecord(const json::object& o, MouseEvent& m) {
  constexpr auto w = "MouseEvent";
  if (auto s = base::ReadIntAs(o, "x", INT64_MIN, INT64_MAX, &m.x, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "y", INT64_MIN, INT64_MAX, &m.y, w); !s) return s;
  if (auto s = base::ReadIntAs(o, "mask", 0, 65535, &m.mask, w); !s) return s;
  return base::ReadIntAs(o, "wheel", -32768, 32767, &m.wheel, w);
}

Status readRecord(const json::object& o, TextEvent& m) {
  return base::ReadString(o, "text", &m.text, "TextEvent");
}

Status readRecord(const json::object& o, ClipboardEvent& m) {
  if (auto s = base::ReadString(o, "text", &m.text, "ClipboardEvent"); !s) return s;
  return base::ReadString(o, "selection", &m.selection, "ClipboardEvent");
}

Status readRecord(const json::object& o, ClipboardRequest& m) {
  return base::ReadString(o, "selection", &m.selection, "ClipboardRequest");
}

Status readRecord(const json::object& o, QualityChange& m) {
  return base::ReadIntAs(o, "quality", 0, 255, &m.quality, "QualityChange");
}

Status readRecord(const json::object& o, Ping& m) {
  return base::ReadIntAs(o, "t", INT64_MIN, INT64_MAX, &m.t, "Ping");
}

Status readRecord(const json::object& o, Resize& m) {
  if (auto s = base::ReadIntAs(o, "width", INT64_MIN, INT64_MAX, &m.width, "Resize"); !s) return s;
  return base::ReadIntAs(o, "height", INT64_MIN, INT64_MAX, &m.height, "Resize");
}

template <class T>
base::Result<ClientMessage> decodeAs(const json::object& o) {
  T rec;
  if (auto s = readRecord(o, rec); !s) return std::unexpected(s.error());
  return ClientMessage(std::move(rec));
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One client message from an object already parsed.
base::Result<ClientMessage> decodeObject(const json::object& o) {
  std::string type;
  if (auto s = base::ReadString(o, "type", &type, "message"); !s) return std::unexpected(s.error());

  if (type == "key") return decodeAs<KeyEvent>(o);
  if (type == "ping") return decodeAs<Ping>(o);
  if (type == "text") return decodeAs<TextEvent>(o);
  if (type == "hello") return decodeAs<Hello>(o);
  if (type == "mouse") return decodeAs<MouseEvent>(o);
  if (type == "resize") return decodeAs<Resize>(o);
  if (type == "quality") return decodeAs<QualityChange>(o);
  if (type == "clipboard") return decodeAs<ClipboardEvent>(o);
  if (type == "clipboard_request") return decodeAs<ClipboardRequest>(o);
  if (type == "keyframe") return ClientMessage(KeyFrameRequest{});
  return base::Fail(base::Error::Wrap(kErrUnknownType.message() + ": " + type, kErrUnknownType));
}

}  // namespace

base::Result<ClientMessage> DecodeClientMessage(std::string_view bytes) {
  auto parsed = base::ParseJSON(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into message of type object",
                                   base::JSONKindName(*parsed)));
  }
  return decodeObject(parsed->get_object());
}

PollRequest DecodePollBody(std::string_view body) {
  PollRequest r;
  if (body.empty()) return r;
  auto v = base::ParseJSON(body);
  if (!v || !v->is_object()) return r;
  const json::object& o = v->get_object();
  int64_t seq = 0;
  // Only the low 32 bits count: frame numbers are 32-bit on the wire.
  if (base::ReadInt(o, "seq", INT64_MIN, INT64_MAX, &seq)) r.seq = static_cast<uint32_t>(seq);
  if (const json::value* in = base::FindFold(o, "inputs"); in && in->is_array()) {
    for (const auto& e : in->get_array()) {
      if (!e.is_object()) continue;
      if (auto m = decodeObject(e.get_object())) r.inputs.push_back(std::move(*m));
    }
  }
  (void)base::ReadString(o, "clip_req", &r.clip_req);
  return r;
}

std::string ToJSON(const HelloAck& m) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("type")
      .String("hello_ack")
      .Key("version")
      .Int(m.version)
      .Key("width")
      .Int(m.width)
      .Key("height")
      .Int(m.height)
      .Key("format")
      .Uint(m.format)
      .Key("mode")
      .Uint(m.mode)
      .Key("server")
      .String(m.server)
      .Key("p2p")
      .Bool(m.p2p)
      .Key("relay_url")
      .String(m.relay_url);
  if (m.regions) w.Key("regions").Bool(true);
  if (!m.video.empty()) w.Key("video").String(m.video);
  if (m.quality != 0) w.Key("quality").Uint(m.quality);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const ClipboardEvent& m) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("type")
      .String("clipboard")
      .Key("text")
      .String(m.text)
      .Key("selection")
      .String(m.selection)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const Stats& m) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("type")
      .String("stats")
      .Key("fps")
      .Double(m.fps)
      .Key("kbps")
      .Double(m.kbps)
      .Key("latency_ms")
      .Int(m.latency_ms)
      .Key("mode")
      .Uint(m.mode)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const Pong& m) {
  base::JsonWriter w;
  w.BeginObject().Key("type").String("pong").Key("t").Int(m.t).Key("ts").Int(m.ts).EndObject();
  return w.Take();
}

std::string ToJSON(const ErrorMsg& m) {
  base::JsonWriter w;
  w.BeginObject().Key("type").String("error").Key("reason").String(m.reason).EndObject();
  return w.Take();
}

void BinHeader::Encode(std::span<uint8_t, kHeaderSize> out) const {
  uint8_t* p = out.data();
  put16(p + 0, magic);
  p[2] = reserved1;
  p[3] = format;
  put32(p + 4, seq);
  put16(p + 8, x);
  put16(p + 10, y);
  put16(p + 12, width);
  put16(p + 14, height);
  p[16] = quality;
  p[17] = flags;
  put32(p + 18, length);
  put16(p + 22, reserved2);
}

BinHeader BinHeader::Decode(std::span<const uint8_t, kHeaderSize> in) {
  const uint8_t* p = in.data();
  BinHeader h;
  h.magic = get16(p);
  h.reserved1 = p[2];
  h.format = p[3];
  h.seq = get32(p + 4);
  h.x = get16(p + 8);
  h.y = get16(p + 10);
  h.width = get16(p + 12);
  h.height = get16(p + 14);
  h.quality = p[16];
  h.flags = p[17];
  h.length = get32(p + 18);
  h.reserved2 = get16(p + 22);
  return h;
}

std::vector<uint8_t> BuildFrame(uint32_t seq, int width, int height, int scale, ImageFormat format,
                                Quality quality, std::span<const uint8_t> payload) {
  if (scale < 1) scale = 1;
  BinHeader h;
  h.format = format;
  h.seq = seq;
  // Field widths truncate, as the header format says.
  h.width = static_cast<uint16_t>(width / scale);
  h.height = static_cast<uint16_t>(height / scale);
  h.quality = quality;
  h.flags = kFlagFull;
  h.length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> buf(kHeaderSize + payload.size());
  h.Encode(std::span<uint8_t, kHeaderSize>(buf.data(), kHeaderSize));
  if (!payload.empty()) std::memcpy(buf.data() + kHeaderSize, payload.data(), payload.size());
  return buf;
}

std::vector<uint8_t> BuildRegionFrame(uint32_t seq, int width, int height, Quality quality,
                                      std::span<const uint8_t> payload) {
  auto buf = BuildFrame(seq, width, height, 1, kFormatRegions, quality, payload);
  buf[17] = 0;  // Flags: not the whole desktop
  return buf;
}

std::vector<uint8_t> BuildRegionsPayload(std::span<const RegionImage> regions) {
  size_t n = kRegionsHead;
  for (const auto& r : regions) n += kRegionHead + r.bytes.size();
  std::vector<uint8_t> out(n);
  uint8_t* p = out.data();
  put16(p, static_cast<uint16_t>(regions.size()));
  put16(p + 2, 0);
  p += kRegionsHead;
  for (const auto& r : regions) {
    put16(p, static_cast<uint16_t>(r.rect.x));
    put16(p + 2, static_cast<uint16_t>(r.rect.y));
    put16(p + 4, static_cast<uint16_t>(r.rect.width));
    put16(p + 6, static_cast<uint16_t>(r.rect.height));
    p[8] = r.format;
    p[9] = 0;
    put16(p + 10, 0);
    put32(p + 12, static_cast<uint32_t>(r.bytes.size()));
    p += kRegionHead;
    if (!r.bytes.empty()) std::memcpy(p, r.bytes.data(), r.bytes.size());
    p += r.bytes.size();
  }
  return out;
}

base::Result<std::vector<RegionView>> ParseRegionsPayload(std::span<const uint8_t> payload,
                                                          int width, int height) {
  if (payload.size() < kRegionsHead) return base::Fail("regions: payload too short");
  size_t count = get16(payload.data());
  size_t off = kRegionsHead;
  std::vector<RegionView> out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (payload.size() - off < kRegionHead) return base::Fail("regions: rectangle cut short");
    const uint8_t* p = payload.data() + off;
    RegionView v;
    v.rect = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6)};
    v.format = p[8];
    size_t len = get32(p + 12);
    off += kRegionHead;
    if (payload.size() - off < len) return base::Fail("regions: image cut short");
    if (v.rect.width == 0 || v.rect.height == 0 || v.rect.x + v.rect.width > width ||
        v.rect.y + v.rect.height > height) {
      return base::Fail(base::Errorf("regions: rectangle {}x{}+{}+{} outside the desktop",
                                     v.rect.width, v.rect.height, v.rect.x, v.rect.y));
    }
    v.bytes = payload.subspan(off, len);
    off += len;
    out.push_back(v);
  }
  return out;
}

}  // namespace pelora::protocol
