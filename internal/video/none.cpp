// Builds without a video encoder: no codec is offered, so no viewer is ever
// granted video and every frame stays a picture.
#include "internal/video/video.h"

namespace pelora::video {

std::span<const std::string_view> Codecs() { return {}; }

base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view codec, int, int, int,
                                                  protocol::Quality) {
  return base::Fail(base::Errorf("video: this build encodes no video ({} asked)", codec));
}

}  // namespace pelora::video
