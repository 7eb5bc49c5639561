#pragma once
// The tray's icon, drawn here rather than shipped as a file: a blue rounded
// square with a white monitor, anti-aliased, at the sizes Windows asks for
// in the notification area at the usual scale factors, and encoded as an
// .ico file (32-bit images with their transparency masks). Pure functions,
// safe from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelora::tray {

// Sizes in the icon file, smallest first.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 64};

struct IconImage {
  int size = 0;               // width and height
  std::vector<uint8_t> rgba;  // size * size pixels, rows top to bottom, straight alpha
};

// The icon at one size.
IconImage DrawIcon(int size);
// An .ico file of the images (each 1 to 256 pixels wide).
std::string EncodeICO(const std::vector<IconImage>& images);
// The icon file with every size of kIconSizes.
std::string IconFile();

// The icon file to show: tray_icon.ico beside the program (selfDir), in its
// "assets" folder, or in <home>/.pelora; when there is none and home is
// known, IconFile() is written to <home>/.pelora/tray_icon.ico and that is
// used (log says so). "" when there is no file to use. Paths in UTF-8.
std::string findIconFile(const std::string& selfDir, const std::string& home,
                         const std::function<void(const std::string&)>& log);

}  // namespace pelora::tray
