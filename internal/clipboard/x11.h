#pragma once
// The X11 clipboard manager ("x11"): the CLIPBOARD and PRIMARY selections of
// an X display. Reads ask the selection's owner for UTF8_STRING (STRING as
// a fallback) and accept incremental (INCR) transfers; writes make the
// manager the owner, served by a thread of its own until another client
// takes the selection over. Linux only; NewNative uses it with $DISPLAY.
#include <chrono>
#include <cstddef>
#include <string>

#include "internal/clipboard/clipboard.h"

namespace pelora::clipboard {

struct X11Options {
  std::string display;  // empty: $DISPLAY
  // How long the server may take to answer a request.
  std::chrono::milliseconds limit{5000};
  // How long a selection owner may take to answer a read (per INCR chunk).
  std::chrono::milliseconds answer{2000};
  // Largest text read or written.
  size_t max_bytes = size_t(64) << 20;
};

base::Result<std::unique_ptr<Manager>> NewX11(const X11Options& opt);

}  // namespace pelora::clipboard
