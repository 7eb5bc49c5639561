// On Windows the native screen is the GDI capturer.
#include "internal/capture/capture.h"

namespace pelora::capture {

base::Result<std::unique_ptr<Capturer>> NewNative() { return NewGDI(); }

}  // namespace pelora::capture
