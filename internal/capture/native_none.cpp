#include "internal/capture/capture.h"

namespace pelora::capture {

base::Result<std::unique_ptr<Capturer>> NewNative() {
  return base::Fail("no native screen capture on this platform");
}

}  // namespace pelora::capture
