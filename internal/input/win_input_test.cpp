// sendInputInjector against the simulated desktop: the records it inserts
// for mouse, key and text events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/input/input.h"
#include "internal/win32/sim.h"

namespace pelora::input {
namespace {

namespace sim = win32::sim;
namespace w = win32;

// One inserted record, reduced to what the events decide.
struct Rec {
  uint32_t type;
  uint32_t flags;
  int32_t data;  // mouse data, or the keyboard record's scan code
  uint16_t vk;
  bool operator==(const Rec&) const = default;
};
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{type " << r.type << " flags 0x" << std::hex << r.flags << std::dec << " data " << r.data
      << " vk " << r.vk << "}";
}
Rec M(uint32_t flags, int32_t data = 0) { return {w::kInputMouse, flags, data, 0}; }
Rec K(uint16_t vk, bool down) { return {w::kInputKeyboard, down ? 0u : w::kKeyEventKeyUp, 0, vk}; }
Rec U(uint16_t unit, bool down) {
  return {w::kInputKeyboard, w::kKeyEventUnicode | (down ? 0u : w::kKeyEventKeyUp), unit, 0};
}

std::vector<Rec> Log() {
  std::vector<Rec> out;
  for (const auto& in : sim::InputLog()) {
    if (in.type == w::kInputMouse) {
      out.push_back({in.type, in.mi.flags, int32_t(in.mi.mouse_data), 0});
    } else {
      out.push_back({in.type, in.ki.flags, in.ki.scan, in.ki.vk});
    }
  }
  return out;
}

class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  std::unique_ptr<Injector> inj_ = NewSendInput();
};

TEST_F(SendInputTest, MouseSendsButtonTransitionsAndWheel) {
  EXPECT_EQ(inj_->Name(), "windows-sendinput");
  struct Step {
    protocol::MouseEvent e;
    std::vector<Rec> want;
  };
  const Step steps[] = {
      {{.x = 10, .y = 20, .mask = 1}, {M(w::kMouseLeftDown)}},
      {{.x = 11, .y = 20, .mask = 3}, {M(w::kMouseMiddleDown)}},
      {{.x = 12, .y = 20, .mask = 2}, {M(w::kMouseLeftUp)}},
      {{.x = 13, .y = 20, .mask = 0}, {M(w::kMouseMiddleUp)}},
      {{.x = 14, .y = 20, .mask = 4}, {M(w::kMouseRightDown)}},
      {{.x = 15, .y = 21, .mask = 4}, {}},  // held already: only the move
      {{.x = 16, .y = 20, .mask = 8}, {M(w::kMouseRightUp), M(w::kMouseXDown, w::kXButton1)}},
      {{.x = 17, .y = 20, .mask = 16},
       {M(w::kMouseXUp, w::kXButton1), M(w::kMouseXDown, w::kXButton2)}},
      {{.x = 18, .y = 20, .mask = 0}, {M(w::kMouseXUp, w::kXButton2)}},
      {{.x = 19, .y = 20, .wheel = 2}, {M(w::kMouseWheel, -240)}},
      {{.x = 20, .y = 20, .wheel = -1}, {M(w::kMouseWheel, 120)}},
      {{.x = 21, .y = 22, .mask = 1, .wheel = 1}, {M(w::kMouseLeftDown), M(w::kMouseWheel, -120)}},
  };
  size_t seen = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(testing::Message() << "mask " << st.e.mask << " wheel " << st.e.wheel);
    ASSERT_TRUE(inj_->Mouse(st.e));
    auto log = Log();
    EXPECT_THAT(std::vector<Rec>(log.begin() + seen, log.end()),
                testing::ElementsAreArray(st.want));
    seen = log.size();
    EXPECT_EQ(sim::CursorPos(), std::make_pair(int(st.e.x), int(st.e.y)));
  }
}

TEST_F(SendInputTest, EachInjectorKeepsItsOwnHeldButtons) {
  auto other = NewSendInput();
  ASSERT_TRUE(inj_->Mouse({.mask = 1}));
  ASSERT_TRUE(other->Mouse({.mask = 0}));  // it never pressed left: nothing to release
  ASSERT_TRUE(other->Mouse({.mask = 1}));  // its own press
  ASSERT_TRUE(inj_->Mouse({.mask = 0}));
  EXPECT_THAT(Log(),
              testing::ElementsAre(M(w::kMouseLeftDown), M(w::kMouseLeftDown), M(w::kMouseLeftUp)));
}

TEST_F(SendInputTest, KeysByCodeWithTheKeyTextAsFallback) {
  struct Case {
    const char* code;
    const char* key;
    std::vector<Rec> press;  // what a press sends; a release sends the same keys up
  };
  const Case cases[] = {
      {"KeyA", "a", {K(65, true)}},
      {"", "A", {K(65, true)}},
      {"", "z", {K(90, true)}},
      {"", "5", {K(53, true)}},
      {"Digit7", "&", {K(55, true)}},
      {"Numpad1", "1", {K(49, true)}},
      {"F1", "F1", {K(112, true)}},
      {"F12", "F12", {K(123, true)}},
      {"Enter", "Enter", {K(13, true)}},
      {"MetaLeft", "Meta", {K(91, true)}},
      {"MetaRight", "Meta", {K(91, true)}},
      {"AltRight", "AltGraph", {K(18, true)}},
      {"Semicolon", ";", {K(186, true)}},
      {"Quote", "'", {K(222, true)}},
      {"Help", "Help", {}},
      {"F13", "F13", {}},
      {"", "!", {}},
      {"Unknown", "é", {U(0xE9, true), U(0xE9, false)}},
      {"", "中", {U(0x4E2D, true), U(0x4E2D, false)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "code " << tc.code << " key " << tc.key);
    sim::Reset();
    ASSERT_TRUE(inj_->Key({.key = tc.key, .code = tc.code, .down = true}));
    EXPECT_THAT(Log(), testing::ElementsAreArray(tc.press));
    sim::Reset();
    ASSERT_TRUE(inj_->Key({.key = tc.key, .code = tc.code, .down = false}));
    std::vector<Rec> release;
    for (Rec r : tc.press) {
      if (r.vk != 0) release.push_back(K(r.vk, false));  // characters are typed on the press only
    }
    EXPECT_THAT(Log(), testing::ElementsAreArray(release));
  }
}

TEST_F(SendInputTest, OnlyAKeyWithAVirtualKeyReportsARefusal) {
  sim::BlockInput(true);
  auto s = inj_->Key({.key = "a", .code = "KeyA", .down = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "SendInput failed");
  EXPECT_TRUE(inj_->Key({.key = "é", .code = "", .down = true}));
  EXPECT_TRUE(inj_->Type("x"));
  EXPECT_TRUE(inj_->Mouse({.mask = 1, .wheel = 1}));
}

TEST_F(SendInputTest, TypeSendsUTF16UnitsPressedAndReleased) {
  struct Case {
    std::string text;
    std::vector<char16_t> units;
  };
  const Case cases[] = {
      {"😀", {0xD83D, 0xDE00}},
      {"a\nb", {'a', 0x0A, 'b'}},
      {"é中", {0xE9, 0x4E2D}},
      {"x\xffy", {'x', 0xFFFD, 'y'}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    sim::Reset();
    ASSERT_TRUE(inj_->Type(tc.text));
    std::vector<Rec> want;
    for (char16_t u : tc.units) {
      want.push_back(U(u, true));
      want.push_back(U(u, false));
    }
    EXPECT_THAT(Log(), testing::ElementsAreArray(want));
  }
}

}  // namespace
}  // namespace pelora::input
