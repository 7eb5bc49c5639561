#pragma once
// Video streams for viewers of a moving screen: when most of the desktop
// changes frame after frame, a real-time video encoder sends a small
// difference per frame where pictures would send the whole screen again.
//
// An Encoder is one stream: it remembers the frames it made, so each viewer
// has its own, used by one thread at a time (the session's capture loop, on
// a worker). Encode() is CPU-heavy: never call it on an I/O thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/capture.h"
#include "internal/protocol/protocol.h"

namespace pelora::video {

// The codecs this build encodes, as WebCodecs names them, best first.
std::span<const std::string_view> Codecs();

// The first codec of the viewer's list (its order of preference) that this
// build encodes; empty when there is none.
std::string Pick(std::span<const std::string> offered);

// Bits per second for preset q at width x height and fps frames a second:
// at 1920x1080 and 30 frames, 1.5, 3 and 4.5 Mbit/s for low, medium and high,
// in proportion to pixels and frames elsewhere.
int64_t Bitrate(protocol::Quality q, int width, int height, int fps);

// The size a stream codes pictures of width x height at preset q: the
// picture's own, or scaled down (aspect kept, even sides) to at most 960x540
// worth of pixels at low, 1280x720 at medium and 1920x1080 at high. Motion
// is soft anyway, and the cost of encoding and decoding follows the pixels;
// the picture that ends the motion is sharp again.
capture::Size CodedSize(protocol::Quality q, int width, int height);

struct Frame {
  std::vector<uint8_t> bytes;
  bool key = false;  // decodes without the frames before it
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes the next picture of the stream, a key frame when asked (and
  // always the first). The picture has the stream's size. A delta frame may
  // come back empty: the rate control dropped the picture to keep to the
  // bit rate; send nothing, and the next frame refers to the last one made.
  virtual base::Result<Frame> Encode(const capture::Image& img, bool key) = 0;
  // The pictures' size (the frames are coded at CodedSize of it).
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

// A real-time encoder of `codec` (one of Codecs()) for pictures of width x
// height at up to fps frames a second at preset q: no look-ahead, no
// reordering, one frame out for every picture in.
base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view codec, int width, int height,
                                                  int fps, protocol::Quality q);

}  // namespace pelora::video
