#include <algorithm>
#include <cmath>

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

capture::Size CodedSize(protocol::Quality q, int width, int height) {
  const double most = q == protocol::kQualityLow    ? 960.0 * 540
                      : q == protocol::kQualityHigh ? 1920.0 * 1080
                                                    : 1280.0 * 720;
  const double px = double(width) * height;
  if (px <= most) return {width, height};
  const double f = std::sqrt(most / px);
  auto even = [](double v) { return std::max(2, static_cast<int>(v / 2) * 2); };
  return {even(width * f), even(height * f)};
}

}  // namespace pelora::video
