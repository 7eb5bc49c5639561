// winClipboard against the simulated desktop: UTF-16 conversion both ways,
// texts it must not write, and that no memory block is lost on any path.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/clipboard/clipboard.h"
#include "internal/win32/sim.h"

namespace pelora::clipboard {
namespace {

using namespace std::string_literals;
namespace sim = win32::sim;

class WinClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }

  static void PutUnits(std::u16string units) {
    std::vector<uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    sim::PutClipboard(win32::kCfUnicodeText, bytes);
  }

  std::unique_ptr<Manager> clip_ = NewWindows();
};

TEST_F(WinClipboardTest, WritesAndReadsUnicodeTextForBothSelections) {
  EXPECT_EQ(clip_->Name(), "windows-clipboard");
  ASSERT_TRUE(clip_->Write("héllo", Selection::kClipboard));
  EXPECT_EQ(sim::ClipboardUnicode(), u"héllo\0"s);
  EXPECT_EQ(clip_->Read(Selection::kPrimary).value_or("(error)"), "héllo");

  ASSERT_TRUE(clip_->Write("😀 on primary", Selection::kPrimary));
  EXPECT_EQ(sim::ClipboardUnicode(), u"\xD83D\xDE00 on primary\0"s);
  EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), "😀 on primary");

  std::string big;
  for (int i = 0; i < 20000; ++i) big += "ab€😀\n";  // 100,000 characters
  ASSERT_TRUE(clip_->Write(big, Selection::kClipboard));
  EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), big);
  EXPECT_EQ(sim::LiveGlobalBlocks(), 1);  // the clipboard's own
}

TEST_F(WinClipboardTest, ReadDecodesWhatOtherProgramsLeave) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string want;
  };
  const Case cases[] = {
      {"pair and lone low surrogate",
       u"a\xD83D\xDE00"
       u"b\xDC00"
       u"c\0"s,
       "a😀bc"},
      {"lone high surrogate at the end", u"ab\xD800\0"s, "ab"},
      {"text after the terminator", u"one\0two\0"s, "one"},
      {"no terminator at all", u"open-ended"s, "open-ended"},
      {"empty", u"\0"s, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PutUnits(tc.units);
    EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), tc.want);
  }
  sim::PutClipboard(win32::kCfBitmap, {1, 2, 3, 4});
  EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), "");
}

TEST_F(WinClipboardTest, WhatCannotBeWrittenChangesNothing) {
  ASSERT_TRUE(clip_->Write("abc", Selection::kClipboard));
  struct Case {
    const char* name;
    std::string text;
    void (*arrange)();
    const char* after;  // the clipboard's text afterwards
  };
  const Case cases[] = {
      {"text with NUL", "abc\0"s, [] {}, "abc"},
      {"clipboard held open elsewhere", "new", [] { sim::HoldClipboard(true); }, "abc"},
      {"no memory", "new", [] { sim::FailNext(sim::Call::kGlobalAlloc); }, "abc"},
      {"block cannot be locked", "new", [] { sim::FailNext(sim::Call::kGlobalLock); }, "abc"},
      // Emptied before it refused: the old text is gone as well.
      {"clipboard refuses the block", "new", [] { sim::FailNext(sim::Call::kSetClipboardData); },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    EXPECT_TRUE(clip_->Write(tc.text, Selection::kClipboard));  // never an error
    sim::HoldClipboard(false);
    EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), tc.after);
    EXPECT_LE(sim::LiveGlobalBlocks(), 1);  // nothing but the clipboard's own block
    ASSERT_TRUE(clip_->Write("abc", Selection::kClipboard));
  }

  sim::HoldClipboard(true);
  EXPECT_EQ(clip_->Read(Selection::kClipboard).value_or("(error)"), "");
}

}  // namespace
}  // namespace pelora::clipboard
