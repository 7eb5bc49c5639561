// gdiCapturer against the simulated desktop: sizes, the pixel conversion, and
// that every GDI object is released on every path.
#include <gtest/gtest.h>

#include "internal/capture/capture.h"
#include "internal/win32/sim.h"

namespace pelora::capture {
namespace {

namespace sim = win32::sim;

class GdiCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

std::array<uint8_t, 4> At(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + (size_t(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(GdiCaptureTest, CapturesTheScreenAsRGBA) {
  sim::SetScreen(1920, 1080, 0x000000);
  sim::SetPixel(0, 0, 0xFF0000);
  sim::SetPixel(5, 3, 0x123456);
  sim::SetPixel(1919, 1079, 0x0000FF);
  auto c = NewGDI();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Name(), "windows-gdi");
  Size s = (*c)->GetSize();
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);

  auto img = (*c)->Capture();
  ASSERT_TRUE(img) << img.error().message();
  const Image& i = **img;
  ASSERT_EQ(i.width, 1920);
  ASSERT_EQ(i.height, 1080);
  ASSERT_EQ(i.pix.size(), 1920u * 1080 * 4);
  EXPECT_EQ(At(i, 0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(At(i, 5, 3), (std::array<uint8_t, 4>{0x12, 0x34, 0x56, 255}));
  EXPECT_EQ(At(i, 1919, 1079), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(At(i, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  for (size_t p = 3; p < i.pix.size(); p += 4) ASSERT_EQ(i.pix[p], 255) << "alpha at byte " << p;
  EXPECT_EQ(sim::LiveGdiObjects(), 0);
}

TEST_F(GdiCaptureTest, SeesAResolutionChangeAtTheNextCall) {
  auto c = NewGDI();
  ASSERT_TRUE(c);
  sim::SetScreen(800, 600, 0x00FF00);
  EXPECT_EQ((*c)->GetSize().width, 800);
  sim::SetScreen(1024, 768, 0x00FF00);
  auto img = (*c)->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->width, 1024);
  EXPECT_EQ((*img)->height, 768);
  EXPECT_EQ(At(**img, 1023, 767), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

TEST_F(GdiCaptureTest, UnknownScreenSizeIsAnError) {
  sim::SetScreen(0, 1080);
  auto c = NewGDI();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "windows: cannot determine screen size");

  sim::SetScreen(640, 480);
  c = NewGDI();
  ASSERT_TRUE(c);
  sim::SetScreen(640, 0);
  auto img = (*c)->Capture();
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "windows: cannot determine screen size");
  EXPECT_EQ(sim::LiveGdiObjects(), 0);
}

TEST_F(GdiCaptureTest, EachFailingStepReleasesWhatWasAcquired) {
  struct Case {
    sim::Call call;
    const char* error;
  };
  const Case cases[] = {
      {sim::Call::kGetDC, "GetDC failed"},
      {sim::Call::kCreateCompatibleDC, "CreateCompatibleDC failed"},
      {sim::Call::kCreateCompatibleBitmap, "CreateCompatibleBitmap failed"},
      {sim::Call::kSelectObject, "SelectObject failed"},
      {sim::Call::kBitBlt, "BitBlt failed"},
      {sim::Call::kGetDIBits, "GetDIBits failed"},
  };
  sim::SetScreen(64, 32, 0xABCDEF);
  auto c = NewGDI();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    sim::FailNext(tc.call);
    auto img = (*c)->Capture();
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), tc.error);
    EXPECT_EQ(sim::LiveGdiObjects(), 0);
    // The next tick works again.
    img = (*c)->Capture();
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(At(**img, 63, 31), (std::array<uint8_t, 4>{0xAB, 0xCD, 0xEF, 255}));
  }
}

}  // namespace
}  // namespace pelora::capture
