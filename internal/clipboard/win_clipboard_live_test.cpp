// The Windows clipboard manager on a real Windows desktop (or wine).
#include <gtest/gtest.h>

#include "internal/clipboard/clipboard.h"

namespace pelora::clipboard {
namespace {

using namespace std::string_literals;

TEST(WinClipboardLive, RoundTripsUnicodeText) {
  auto clip = NewNative();
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ((*clip)->Name(), "windows-clipboard");
  ASSERT_TRUE((*clip)->Write("héllo 😀 中文", Selection::kClipboard));
  EXPECT_EQ((*clip)->Read(Selection::kPrimary).value_or("(error)"), "héllo 😀 中文");
  ASSERT_TRUE((*clip)->Write("abc\0def"s, Selection::kClipboard));  // cannot be written: no change
  EXPECT_EQ((*clip)->Read(Selection::kClipboard).value_or("(error)"), "héllo 😀 中文");
  std::string big(100000, 'x');
  ASSERT_TRUE((*clip)->Write(big, Selection::kClipboard));
  EXPECT_EQ((*clip)->Read(Selection::kClipboard).value_or("(error)"), big);
}

}  // namespace
}  // namespace pelora::clipboard
