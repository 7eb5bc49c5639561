#pragma once
// Text for the demo picture: the embedded font at the three faces of the
// picture, anti-aliased glyphs rasterised once per face and cached. The
// faces are made on first use and live for the whole process. Not
// thread-safe: only Render calls it, under the process-wide render lock.
#include <string_view>

#include "internal/capture/capture.h"
#include "internal/demo/demo.h"

namespace pelora::demo::text {

// False when the embedded font cannot be read; Draw then draws nothing.
bool Available();

// Draws UTF-8 text with the left end of its baseline at (x, y), blended over
// the pixels already in img and clipped to it. Invalid bytes draw as U+FFFD.
void Draw(capture::Image& img, Face face, int x, int y, Rgba colour, std::string_view utf8);

}  // namespace pelora::demo::text
