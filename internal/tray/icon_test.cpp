#include "internal/tray/icon.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pelora::tray {
namespace {

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// Reads an .ico back: each entry's image as RGBA, checking the directory,
// the bitmap headers and the masks on the way.
std::vector<IconImage> decode(const std::string& ico) {
  std::vector<IconImage> out;
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  const size_t count = le(ico, 4, 2);
  size_t expectOffset = 6 + 16 * count;
  for (size_t i = 0; i < count; i++) {
    const size_t e = 6 + 16 * i;
    const int n = uint8_t(ico[e]) == 0 ? 256 : uint8_t(ico[e]);
    EXPECT_EQ(uint8_t(ico[e + 1]), uint8_t(ico[e]));
    EXPECT_EQ(le(ico, e + 4, 2), 1u);
    EXPECT_EQ(le(ico, e + 6, 2), 32u);
    const size_t bytes = le(ico, e + 8, 4), off = le(ico, e + 12, 4);
    EXPECT_EQ(off, expectOffset) << "images follow each other";
    expectOffset += bytes;
    const size_t stride = ((n + 31) / 32) * 4;
    EXPECT_EQ(bytes, 40 + size_t(n) * n * 4 + stride * n);
    EXPECT_EQ(le(ico, off, 4), 40u);
    EXPECT_EQ(le(ico, off + 4, 4), uint32_t(n));
    EXPECT_EQ(le(ico, off + 8, 4), uint32_t(2 * n));
    IconImage img{n, std::vector<uint8_t>(size_t(n) * n * 4)};
    const size_t pix = off + 40, mask = pix + size_t(n) * n * 4;
    for (int y = 0; y < n; y++) {
      for (int x = 0; x < n; x++) {
        const size_t s = pix + (size_t(n - 1 - y) * n + x) * 4;
        uint8_t* p = &img.rgba[(size_t(y) * n + x) * 4];
        p[0] = uint8_t(ico[s + 2]), p[1] = uint8_t(ico[s + 1]), p[2] = uint8_t(ico[s]),
        p[3] = uint8_t(ico[s + 3]);
        bool clear = uint8_t(ico[mask + (n - 1 - y) * stride + x / 8]) & (0x80 >> (x % 8));
        EXPECT_EQ(clear, p[3] == 0) << n << " at " << x << "," << y;
      }
    }
    out.push_back(std::move(img));
  }
  EXPECT_EQ(expectOffset, ico.size());
  return out;
}

TEST(Icon, FileHoldsEverySizeExactly) {
  std::string ico = IconFile();
  auto images = decode(ico);
  ASSERT_EQ(images.size(), std::size(kIconSizes));
  for (size_t i = 0; i < images.size(); i++) {
    EXPECT_EQ(images[i].size, kIconSizes[i]);
    EXPECT_EQ(images[i].rgba, DrawIcon(kIconSizes[i]).rgba) << kIconSizes[i];
  }
  // 256 pixels is written as 0 in the directory.
  auto big = decode(EncodeICO({DrawIcon(256)}));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].size, 256);
}

TEST(Icon, ShapeAndSmoothEdges) {
  for (int n : kIconSizes) {
    auto img = DrawIcon(n);
    auto px = [&](double fx, double fy) {
      const uint8_t* p = &img.rgba[(size_t(fy * n) * n + size_t(fx * n)) * 4];
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0)[3], 0) << n << ": a transparent corner";
    auto screen = px(0.5, 0.44), square = px(0.5, 0.9);
    EXPECT_EQ(screen[3], 255) << n;
    EXPECT_EQ(square[3], 255) << n;
    EXPECT_GT(square[2], square[0] + 100) << n << ": the square is blue";
    EXPECT_GT(screen[0], square[0] + 60) << n << ": the screen is lighter";
    int partial = 0;
    for (size_t i = 3; i < img.rgba.size(); i += 4) partial += img.rgba[i] > 0 && img.rgba[i] < 255;
    EXPECT_GT(partial, 0) << n << ": anti-aliased corners";
  }
}

TEST(Icon, FoundBesideTheProgramInAssetsOrHomeElseWritten) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pelora-icon-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path self = root / "bin", home = root / "home";
  fs::create_directories(self / "assets");
  fs::create_directories(home);
  auto put = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "ico";
  };
  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };

  // Nothing on disk: the icon is written under home and used.
  const fs::path written = home / ".pelora" / "tray_icon.ico";
  EXPECT_EQ(findIconFile(self.string(), home.string(), log), written.string());
  std::ifstream in(written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), IconFile());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "[tray] no tray_icon.ico on disk — wrote embedded icon to " + written.string());

  // The order: beside the program, then assets, then home.
  put(self / "assets" / "tray_icon.ico");
  EXPECT_EQ(findIconFile(self.string(), home.string(), log),
            (self / "assets" / "tray_icon.ico").string());
  put(self / "tray_icon.ico");
  EXPECT_EQ(findIconFile(self.string(), home.string(), log), (self / "tray_icon.ico").string());
  EXPECT_EQ(findIconFile("", home.string(), log), written.string());
  // No home and nothing found: no icon file.
  EXPECT_EQ(findIconFile((root / "empty").string(), "", log), "");
  EXPECT_EQ(logs.size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelora::tray
