#include "internal/tray/icon.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/base/utf8_path.h"

namespace pelora::tray {
namespace {

struct Rgba {
  double r, g, b, a;
};

// Inside a rectangle with rounded corners (unit coordinates)?
bool inRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The colour at one point of the unit square (straight alpha).
Rgba shade(double x, double y) {
  if (!inRoundRect(x, y, 0.02, 0.02, 0.98, 0.98, 0.22)) return {0, 0, 0, 0};
  // The monitor: a white frame around a light screen, on a stand.
  bool frame = inRoundRect(x, y, 0.17, 0.22, 0.83, 0.66, 0.05);
  bool screen = inRoundRect(x, y, 0.25, 0.30, 0.75, 0.58, 0.02);
  bool neck = x >= 0.44 && x <= 0.56 && y >= 0.66 && y <= 0.75;
  bool foot = inRoundRect(x, y, 0.30, 0.74, 0.70, 0.81, 0.03);
  if (screen) return {0.58, 0.77, 0.99, 1};  // light blue
  if (frame || neck || foot) return {1, 1, 1, 1};
  // The square: blue, a little lighter at the top.
  double t = y;
  return {0.15 - 0.04 * t, 0.39 - 0.08 * t, 0.92 - 0.07 * t, 1};
}

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xFF);
}

// One image as an icon resource: a 40-byte header whose height counts the
// colour rows and the mask rows, BGRA rows bottom to top, then the 1-bit
// mask (set where the pixel is transparent), rows padded to 32 bits.
std::string dib(const IconImage& img) {
  const int n = img.size;
  const int maskStride = ((n + 31) / 32) * 4;
  std::string out;
  put32(out, 40);
  put32(out, uint32_t(n));
  put32(out, uint32_t(2 * n));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, uint32_t(n * n * 4 + maskStride * n));
  for (int i = 0; i < 4; i++) put32(out, 0);
  for (int y = n - 1; y >= 0; y--) {
    for (int x = 0; x < n; x++) {
      const uint8_t* p = &img.rgba[(size_t(y) * n + x) * 4];
      out += char(p[2]);
      out += char(p[1]);
      out += char(p[0]);
      out += char(p[3]);
    }
  }
  for (int y = n - 1; y >= 0; y--) {
    std::string row(maskStride, '\0');
    for (int x = 0; x < n; x++) {
      if (img.rgba[(size_t(y) * n + x) * 4 + 3] == 0)
        row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    }
    out += row;
  }
  return out;
}

}  // namespace

IconImage DrawIcon(int size) {
  IconImage img{size, std::vector<uint8_t>(size_t(size) * size * 4)};
  constexpr int kSub = 4;  // 4 x 4 samples per pixel
  for (int py = 0; py < size; py++) {
    for (int px = 0; px < size; px++) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; sy++) {
        for (int sx = 0; sx < kSub; sx++) {
          Rgba c = shade((px + (sx + 0.5) / kSub) / size, (py + (sy + 0.5) / kSub) / size);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      uint8_t* p = &img.rgba[(size_t(py) * size + px) * 4];
      const double samples = kSub * kSub;
      if (a > 0) {
        p[0] = uint8_t(std::lround(255 * r / a));
        p[1] = uint8_t(std::lround(255 * g / a));
        p[2] = uint8_t(std::lround(255 * b / a));
      }
      p[3] = uint8_t(std::lround(255 * a / samples));
    }
  }
  return img;
}

std::string EncodeICO(const std::vector<IconImage>& images) {
  std::string head, body;
  put16(head, 0);
  put16(head, 1);  // an icon, not a cursor
  put16(head, uint16_t(images.size()));
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const auto& img : images) {
    std::string res = dib(img);
    head += char(img.size >= 256 ? 0 : img.size);  // 0 means 256
    head += char(img.size >= 256 ? 0 : img.size);
    head += char(0);  // no palette
    head += char(0);
    put16(head, 1);
    put16(head, 32);
    put32(head, uint32_t(res.size()));
    put32(head, offset);
    offset += uint32_t(res.size());
    body += res;
  }
  return head + body;
}

std::string IconFile() {
  std::vector<IconImage> images;
  for (int s : kIconSizes) images.push_back(DrawIcon(s));
  return EncodeICO(images);
}

std::string findIconFile(const std::string& selfDir, const std::string& home,
                         const std::function<void(const std::string&)>& log) {
  namespace fs = std::filesystem;
  const auto& path = base::PathFromUtf8;
  const auto& text = base::Utf8FromPath;
  std::vector<fs::path> places;
  if (!selfDir.empty()) {
    places.push_back(path(selfDir) / "tray_icon.ico");
    places.push_back(path(selfDir) / "assets" / "tray_icon.ico");
  }
  if (!home.empty()) places.push_back(path(home) / ".pelora" / "tray_icon.ico");
  std::error_code ec;
  for (const auto& p : places) {
    if (fs::is_regular_file(p, ec)) return text(p);
  }
  if (home.empty()) return "";
  fs::path dir = path(home) / ".pelora";
  fs::create_directories(dir, ec);
  fs::path file = dir / "tray_icon.ico";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string bytes = IconFile();
    if (!out.write(bytes.data(), std::streamsize(bytes.size()))) return "";
  }
  if (log) log("[tray] no tray_icon.ico on disk — wrote embedded icon to " + text(file));
  return text(file);
}

}  // namespace pelora::tray
