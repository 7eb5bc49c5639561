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
// A frame made of changed rectangles (see "Region frames" below). Only sent
// to a viewer that asked for it with Hello::regions.
inline constexpr ImageFormat kFormatRegions = 3;
// A frame of a video stream (see "Video frames" below). Only sent to a
// viewer that offered the codec with Hello::video.
inline constexpr ImageFormat kFormatVideo = 4;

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
  // The viewer takes region frames and wants no frame while nothing changed
  // ("regions": true). Absent in the viewers that predate it.
  bool regions = false;
  // The video codecs the viewer can decode, as WebCodecs names them, best
  // first ("video": ["vp8", ...]). Absent in the viewers that predate it.
  std::vector<std::string> video;
  // The viewer wants to be told the session's quality preset in the answer
  // ("server_quality": true): one that sends quality 0 starts at the
  // server's preset and shows it. Absent in the viewers that predate it.
  bool server_quality = false;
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
// A video viewer whose decoder lost its place asks for a key frame
// ("keyframe"). Only meaningful in a session that granted video.
struct KeyFrameRequest {};

using ClientMessage = std::variant<Hello, KeyEvent, MouseEvent, TextEvent, ClipboardEvent,
                                   ClipboardRequest, QualityChange, Ping, Resize, KeyFrameRequest>;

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
  // Written (as "regions": true, last) only when the session granted the
  // viewer's request, so that a viewer that did not ask gets the same bytes
  // as ever.
  bool regions = false;
  // The codec of the session's video frames ("video": "vp8", last), only
  // when the session granted one of the viewer's codecs.
  std::string video;
  // The session's quality preset ("quality": n, last), only for a viewer
  // whose hello asked for it (0: not written).
  Quality quality = 0;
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
// A video frame that starts a group: it decodes without the frames before.
inline constexpr uint8_t kFlagKey = 2;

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

// A region frame: header (Format kFormatRegions, Flags 0) then the payload
// of BuildRegionsPayload, in one buffer.
std::vector<uint8_t> BuildRegionFrame(uint32_t seq, int width, int height, Quality quality,
                                      std::span<const uint8_t> payload);

// ---- video frames ----
// A video frame has the usual 24-byte header with Format kFormatVideo, Flags
// kFlagFull, plus kFlagKey on a key frame, Width and Height the desktop's
// size, and Length the size of the payload: one compressed frame of the
// codec named in the hello_ack, as WebCodecs takes it (an
// EncodedVideoChunk's data). The frame may be coded smaller than the
// desktop; the viewer draws it over the whole desktop. Frames decode in the order of their
// numbers; after a gap in the numbers the next video frame is a key frame.

// ---- region frames ----
// A region frame has the usual 24-byte header with Format kFormatRegions,
// Flags 0 (not the whole desktop), Width and Height the desktop's size, and
// Length the size of everything after the header, which is:
//   count (u16), 0 (u16),
//   then count times: x, y, width, height (u16 each), format (u8: 1 JPEG,
//   2 PNG), 0 (u8), 0 (u16), length (u32), and that many image bytes.
// All little-endian. The rectangles lie inside the desktop and are drawn in
// order, each at its own place and size, over the picture the viewer has.
inline constexpr size_t kRegionsHead = 4, kRegionHead = 16;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct RegionImage {
  Rect rect;
  ImageFormat format = kFormatJPEG;
  std::vector<uint8_t> bytes;
};

// The payload of a region frame (everything after the header).
std::vector<uint8_t> BuildRegionsPayload(std::span<const RegionImage> regions);

// A rectangle of a received region frame; bytes point into the payload.
struct RegionView {
  Rect rect;
  ImageFormat format = kFormatJPEG;
  std::span<const uint8_t> bytes;
};
// Reads a region frame's payload; an error when it is cut short or a
// rectangle lies outside a desktop of the given size.
base::Result<std::vector<RegionView>> ParseRegionsPayload(std::span<const uint8_t> payload,
                                                          int width, int height);

}  // namespace pelora::protocol
