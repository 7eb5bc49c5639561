#include <algorithm>

#include "internal/video/video.h"

namespace pelora::video {

std::string Pick(std::span<const std::string> offered) {
  for (const auto& c : offered) {
    for (auto ours : Codecs()) {
      if (c == ours) return c;
    }
  }
  return {};
}

int64_t Bitrate(protocol::Quality q, int width, int height, int fps) {
  int64_t at1080p30 = q == protocol::kQualityLow    ? 1'500'000
                      : q == protocol::kQualityHigh ? 4'500'000
                                                    : 3'000'000;
  const double scale = (double(std::max(width, 1)) * std::max(height, 1)) / (1920.0 * 1080.0) *
                       std::clamp(fps, 1, 60) / 30.0;
  return std::max<int64_t>(150'000, static_cast<int64_t>(at1080p30 * scale));
}

}  // namespace pelora::video
