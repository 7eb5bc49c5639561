#pragma once
// The X11 capturer ("x11"): the root window of an X display, through MIT-SHM
// when the server can share memory with this process, else XGetImage.
// Linux only; NewNative uses it with the DISPLAY environment variable.
#include <chrono>
#include <string>

#include "internal/capture/capture.h"

namespace pelora::capture {

struct X11Options {
  std::string display;  // empty: $DISPLAY
  bool shm = true;      // false: always XGetImage
  // How long the server may take to answer one request before the
  // connection is given up (and reopened at the next capture).
  std::chrono::milliseconds limit{5000};
};

base::Result<std::unique_ptr<Capturer>> NewX11(const X11Options& opt);

}  // namespace pelora::capture
