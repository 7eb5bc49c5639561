#pragma once
// The X11 injector ("x11"): XTest input on an X display. Keys go by their
// physical position (the DOM code matched to the keyboard's XKB key names),
// falling back to the key text; Type finds each character on the current
// layout or, when the layout lacks it, lends it a spare keycode for a
// moment. Linux only; NewNative uses it with the DISPLAY environment variable.
#include <chrono>
#include <string>

#include "internal/input/input.h"

namespace pelora::input {

struct X11Options {
  std::string display;  // empty: $DISPLAY
  // How long the server may take to answer before the connection is given
  // up (and reopened at the next call).
  std::chrono::milliseconds limit{5000};
};

base::Result<std::unique_ptr<Injector>> NewX11(const X11Options& opt);

}  // namespace pelora::input
