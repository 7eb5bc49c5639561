#pragma once
// The frame encoder: turns a captured RGBA image into a JPEG or PNG payload
// according to the session's quality preset. One Encoder per session: the
// capture loop encodes while message handlers change the preset, so the
// preset is an atomic byte, read once per Encode.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/capture.h"
#include "internal/protocol/protocol.h"

namespace pelora::compress {

struct Encoded {
  std::vector<uint8_t> payload;
  protocol::ImageFormat format = protocol::kFormatJPEG;
  protocol::Quality quality = 0;  // the preset used
  int scale = 1;
};

// The preset table: 1 -> JPEG 40, 2 -> JPEG 60, 3 -> PNG below 65,536 pixels
// else JPEG 85, anything else -> JPEG 50.
struct Choice {
  protocol::ImageFormat format;
  int jpeg_quality;  // 0 for PNG
};
Choice ChooseFormat(protocol::Quality q, int width, int height);

// Plain encoders, used by the Encoder and by screenshots.
base::Result<std::vector<uint8_t>> EncodeJPEG(const capture::Image& img, int quality);
// kSmall: the encoder's defaults (frames, screenshots); kFast: a few times
// faster for somewhat more bytes (refinement, which has a time budget).
enum class PNGEffort : uint8_t { kSmall, kFast };
base::Result<std::vector<uint8_t>> EncodePNG(const capture::Image& img,
                                             PNGEffort effort = PNGEffort::kSmall);
// The rectangle r of img (which must lie inside it), losslessly.
base::Result<std::vector<uint8_t>> EncodePNGRect(const capture::Image& img, const protocol::Rect& r,
                                                 PNGEffort effort = PNGEffort::kSmall);

class Encoder {
 public:
  explicit Encoder(protocol::Quality q = protocol::kQualityMedium);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void SetQuality(protocol::Quality q) { q_.store(q, std::memory_order_relaxed); }
  protocol::Quality GetQuality() const { return q_.load(std::memory_order_relaxed); }

  // Not for concurrent use by two encoding threads (one capture loop per
  // session); SetQuality may race with it freely.
  base::Result<Encoded> Encode(const capture::Image& img);
  // The same at a given preset, ignoring the stored one: for callers that
  // serve several viewers with one encoder.
  base::Result<Encoded> EncodeAt(const capture::Image& img, protocol::Quality q);
  // Encodes the rectangle r of img (which must lie inside it) at preset q;
  // the preset table applies to the rectangle's size, so small rectangles
  // at "high" are lossless PNG.
  base::Result<Encoded> EncodeRect(const capture::Image& img, const protocol::Rect& r,
                                   protocol::Quality q);

 private:
  std::atomic<protocol::Quality> q_;
  struct Handles;
  std::unique_ptr<Handles> h_;  // reused TurboJPEG handle
};

}  // namespace pelora::compress
