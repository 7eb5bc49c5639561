#pragma once
// The viewer protocol spoken between the server and its browser viewers:
// JSON control messages both ways, three small enumerations, and the 24-byte
// little-endian header that precedes every frame. Stateless; safe to use
// from any thread. KeyEvent and MouseEvent are also what the automation API
// hands to the desktop injector.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace pelora::protocol {

using Quality = uint8_t;  // 0 not given, 1 low, 2 medium, 3 high
inline constexpr Quality kQualityNone = 0, kQualityLow = 1, kQualityMedium = 2, kQualityHigh = 3;
using ConnMode = uint8_t;  // 0 auto, 1 P2P, 2 relay
inline constexpr ConnMode kModeAuto = 0, kModeP2P = 1, kModeRelay = 2;
using ImageFormat = uint8_t;
inline constexpr ImageFormat kFormatJPEG = 1, kFormatPNG = 2;

// Mouse button bits of MouseEvent::mask.
inline constexpr uint16_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 4, kButtonBack = 8,
                          kButtonForward = 16;

// ---- client to server ----
struct Hello {
  int64_t version = 0;
  Quality quality = 0;
  int64_t width = 0, height = 0;
  ConnMode mode = 0;
  int64_t fps = 0;
  std::string token;
};
struct KeyEvent {
  std::string key, code;
  bool down = false, repeat = false, ctrl = false, alt = false, shift = false, meta = false;
};
struct MouseEvent {
  int64_t x = 0, y = 0;
  uint16_t mask = 0;
  int16_t wheel = 0;
};
struct TextEvent {
  std::string text;
};
struct ClipboardEvent {
  std::string text, selection;
};
struct ClipboardRequest {
  std::string selection;
};
struct QualityChange {
  Quality quality = 0;
};
struct Ping {
  int64_t t = 0;
};
struct Resize {
  int64_t width = 0, height = 0;
};

using ClientMessage = std::variant<Hello, KeyEvent, MouseEvent, TextEvent, ClipboardEvent,
                                   ClipboardRequest, QualityChange, Ping, Resize>;

// Recognised below any wrapping: every unknown "type" wraps this error.
extern const base::Error kErrUnknownType;  // "protocol: unknown message type"

// Decodes one client message (see the protocol notes in protocol.cpp).
base::Result<ClientMessage> DecodeClientMessage(std::string_view bytes);

// The body of a long-poll request: the last frame number the viewer has,
// the client messages it sends along, and the selection it asks for.
struct PollRequest {
  uint32_t seq = 0;  // 0: the first poll, answered with the hello ack too
  std::vector<ClientMessage> inputs;
  std::string clip_req;
};
// Decodes a poll body leniently, since a poll must always be answered: a
// body that is not a JSON object leaves every field at zero, a field of the
// wrong type leaves that field at zero, and inputs that are not valid client
// messages are skipped.
PollRequest DecodePollBody(std::string_view body);

// ---- server to client ----
struct HelloAck {
  int64_t version = 1;
  int64_t width = 0, height = 0;
  ImageFormat format = kFormatJPEG;
  ConnMode mode = 0;
  std::string server;
  bool p2p = false;
  std::string relay_url;
};
struct Stats {
  double fps = 0, kbps = 0;
  int64_t latency_ms = 0;
  ConnMode mode = 0;
};
struct Pong {
  int64_t t = 0, ts = 0;
};
struct ErrorMsg {
  std::string reason;
};

// JSON of each server message, keys in protocol order, every field written.
std::string ToJSON(const HelloAck& m);
std::string ToJSON(const ClipboardEvent& m);
std::string ToJSON(const Stats& m);
std::string ToJSON(const Pong& m);
std::string ToJSON(const ErrorMsg& m);

// ---- frames ----
inline constexpr uint16_t kMagic = 0x5356;  // "VS" on the wire
inline constexpr size_t kHeaderSize = 24;
inline constexpr uint8_t kFlagFull = 1;

struct BinHeader {
  uint16_t magic = kMagic;
  uint8_t reserved1 = 0;
  ImageFormat format = kFormatJPEG;
  uint32_t seq = 0;
  uint16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  Quality quality = 0;
  uint8_t flags = kFlagFull;
  uint32_t length = 0;
  uint16_t reserved2 = 0;

  // Writes exactly the 24 header bytes, little-endian. out must hold 24.
  void Encode(std::span<uint8_t, kHeaderSize> out) const;
  static BinHeader Decode(std::span<const uint8_t, kHeaderSize> in);
};

// One whole frame (header then payload) in a single buffer, allocated once.
std::vector<uint8_t> BuildFrame(uint32_t seq, int width, int height, int scale, ImageFormat format,
                                Quality quality, std::span<const uint8_t> payload);

}  // namespace pelora::protocol
