// The X11 injector against a private Xvfb. Witnesses: xdotool for the
// pointer position, xmodmap for the keymap, and a plain X window of the test's
// own that records the key and button events the server delivers (with the
// server's and Xlib's translation of keys to symbols).
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/utf8.h"
#include "internal/input/x11.h"
#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::input {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using x11::Clock;
using x11::Connection;
namespace xvfb = testsupport::xvfb;

// A full-screen window with the keyboard focus, recording what arrives.
class Witness {
 public:
  static std::unique_ptr<Witness> Open(const std::string& display) {
    auto c = Connection::Open(display, 5s);
    if (!c) return nullptr;
    auto w = std::unique_ptr<Witness>(new Witness(std::move(*c)));
    ::Display* d = w->conn_->get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    w->win_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(DisplayWidth(d, 0)),
                            unsigned(DisplayHeight(d, 0)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d, w->win_);
    XEvent ev;
    if (!w->conn_->WaitEvent(
            &ev, [](const XEvent& e) { return e.type == MapNotify; }, Clock::now() + 10s)) {
      return nullptr;
    }
    XSetInputFocus(d, w->win_, RevertToParent, CurrentTime);
    XSync(d, False);
    return w;
  }

  // The next key or button event; nullopt after 10 s without one.
  std::optional<XEvent> Next() {
    XEvent ev;
    bool got = conn_->WaitEvent(
        &ev,
        [](const XEvent& e) {
          return e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
                 e.type == ButtonRelease;
        },
        Clock::now() + 10s,
        [](const XEvent& e) {
          // Keep the client's keymap current, as every X program does.
          if (e.type == MappingNotify)
            XRefreshKeyboardMapping(const_cast<XMappingEvent*>(&e.xmapping));
        });
    if (!got) return std::nullopt;
    return ev;
  }

  // "press 1", "release 5", "key a", "key A" (key presses as their text; key
  // releases and Shift are skipped).
  std::string NextDescribed() {
    for (;;) {
      auto ev = Next();
      if (!ev) return "(nothing)";
      if (ev->type == ButtonPress) return fmt::format("press {}", ev->xbutton.button);
      if (ev->type == ButtonRelease) return fmt::format("release {}", ev->xbutton.button);
      if (ev->type == KeyRelease) continue;
      KeySym ks = Sym(*ev);
      if (ks == XK_Shift_L || ks == XK_Shift_R) continue;
      return "key " + Text(ks);
    }
  }

  // The key's symbol by the core rules, from the server's map as it stands
  // now. Xlib's cached map is not used: whether it sees a mapping change in
  // time depends on event timing inside Xlib, which made the witness, not
  // the injector, miss remapped keys now and then.
  static KeySym Sym(XEvent& ev) {
    int n = 0;
    KeySym* m = XGetKeyboardMapping(ev.xkey.display, KeyCode(ev.xkey.keycode), 1, &n);
    if (m == nullptr) return NoSymbol;
    KeySym lower = n > 0 ? m[0] : NoSymbol, upper = n > 1 ? m[1] : NoSymbol;
    XFree(m);
    if (upper == NoSymbol) {
      KeySym l, u;
      XConvertCase(lower, &l, &u);
      lower = l;
      upper = u;
    }
    return (ev.xkey.state & ShiftMask) != 0 ? upper : lower;
  }

  static std::string Text(KeySym ks) {
    std::string out;
    if (ks == XK_Return) return "\n";
    if ((ks >= 0x20 && ks < 0x7F) || (ks >= 0xA0 && ks < 0x100)) {
      base::AppendUTF8(out, char32_t(ks));
    } else if ((ks & 0xFF000000) == 0x01000000) {
      base::AppendUTF8(out, char32_t(ks & 0xFFFFFF));
    } else {
      const char* name = XKeysymToString(ks);
      out = fmt::format("<{}>", name ? name : "?");
    }
    return out;
  }

  // The text of the next n key presses (Shift skipped).
  std::string NextText(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      std::string d = NextDescribed();
      if (!d.starts_with("key ")) return out + "[" + d + "]";
      out += d.substr(4);
    }
    return out;
  }

  Connection& conn() { return *conn_; }

 private:
  explicit Witness(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}
  std::unique_ptr<Connection> conn_;
  Window win_ = 0;
};

class X11InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!xvfb::Installed("Xvfb")) return;
    auto s = xvfb::Server::Start({.width = 640, .height = 480});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not installed";
    witness_ = Witness::Open(server_->display());
    ASSERT_TRUE(witness_);
    auto i = NewX11({.display = server_->display()});
    ASSERT_TRUE(i) << i.error().message();
    inj_ = std::move(*i);
  }
  void TearDown() override {
    if (inj_) {
      EXPECT_TRUE(inj_->Close());
    }
  }

  static std::pair<int, int> Pointer() {
    auto r = xvfb::Run({"xdotool", "getmouselocation", "--shell"}, server_->display());
    EXPECT_TRUE(r && r->status == 0);
    int x = -1, y = -1;
    if (r) std::sscanf(r->out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }

  static inline xvfb::Server* server_ = nullptr;
  std::unique_ptr<Witness> witness_;
  std::unique_ptr<Injector> inj_;
};

TEST_F(X11InputTest, MovesThePointer) {
  EXPECT_EQ(inj_->Name(), "x11");
  struct Case {
    int64_t x, y;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {100, 200, {100, 200}},
      {0, 0, {0, 0}},
      {639, 479, {639, 479}},
      {100000, -100000, {639, 0}},  // the server keeps the pointer on the screen
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(inj_->Mouse({.x = tc.x, .y = tc.y}));
    EXPECT_EQ(Pointer(), tc.want) << tc.x << "," << tc.y;
  }
}

TEST_F(X11InputTest, ButtonsFollowTheMaskAndTheWheelTicks) {
  struct Step {
    uint16_t mask;
    int16_t wheel;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {1, 0, {"press 1"}},
      {3, 0, {"press 2"}},
      {2, 0, {"release 1"}},
      {0, 0, {"release 2"}},
      {4, 0, {"press 3"}},
      {4, 0, {}},  // held already
      {8, 0, {"release 3", "press 8"}},
      {16, 0, {"release 8", "press 9"}},
      {0, 2, {"release 9", "press 5", "release 5", "press 5", "release 5"}},
      {0, -1, {"press 4", "release 4"}},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(inj_->Mouse({.x = 50, .y = 60, .mask = st.mask, .wheel = st.wheel}));
  }
  for (const auto& st : steps) {
    for (const auto& w : st.want) EXPECT_EQ(witness_->NextDescribed(), w);
  }

  // A second injector keeps its own record: it releases nothing it did not press.
  auto other = NewX11({.display = server_->display()});
  ASSERT_TRUE(other);
  ASSERT_TRUE(inj_->Mouse({.x = 50, .y = 60, .mask = 1}));
  ASSERT_TRUE((*other)->Mouse({.x = 50, .y = 60, .mask = 0}));
  ASSERT_TRUE(inj_->Mouse({.x = 50, .y = 60, .mask = 0}));
  EXPECT_EQ(witness_->NextDescribed(), "press 1");
  EXPECT_EQ(witness_->NextDescribed(), "release 1");
}

TEST_F(X11InputTest, KeysGoByPhysicalCodeWithTheKeyTextAsFallback) {
  struct Case {
    const char* code;
    const char* key;
    const char* want;  // the witness's text of the press, or nullptr for nothing
  };
  const Case cases[] = {
      {"KeyA", "a", "a"},
      {"KeyQ", "a", "q"},  // the code wins: the key at the Q position
      {"", "A", "a"},      // no position: the key text's key, without Shift
      {"", "Enter", "\n"},
      {"Digit7", "7", "7"},
      {"Semicolon", ";", ";"},
      {"MetaRight", "Meta", "<Super_R>"},
      {"F5", "F5", "<F5>"},
      {"ArrowLeft", "ArrowLeft", "<Left>"},
      {"Help", "Help", nullptr},
      {"", "Unidentified", nullptr},
      {"", "", nullptr},
      {"Unknown", "é", "é"},  // not on the layout: typed
      {"", "😀", "😀"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "code " << tc.code << " key " << tc.key);
    ASSERT_TRUE(inj_->Key({.key = tc.key, .code = tc.code, .down = true}));
    ASSERT_TRUE(inj_->Key({.key = tc.key, .code = tc.code, .down = false}));
    // A marker after each case shows that nothing else arrived in between.
    ASSERT_TRUE(inj_->Key({.key = "z", .code = "KeyZ", .down = true}));
    ASSERT_TRUE(inj_->Key({.key = "z", .code = "KeyZ", .down = false}));
    if (tc.want != nullptr) {
      EXPECT_EQ(witness_->NextDescribed(), std::string("key ") + tc.want);
    }
    EXPECT_EQ(witness_->NextDescribed(), "key z");
  }

  // Modifiers held through their own key events apply to later keys.
  ASSERT_TRUE(inj_->Key({.key = "Shift", .code = "ShiftLeft", .down = true}));
  ASSERT_TRUE(inj_->Key({.key = "A", .code = "KeyA", .down = true}));
  ASSERT_TRUE(inj_->Key({.key = "A", .code = "KeyA", .down = false}));
  ASSERT_TRUE(inj_->Key({.key = "Shift", .code = "ShiftLeft", .down = false}));
  EXPECT_EQ(witness_->NextDescribed(), "key A");
}

TEST_F(X11InputTest, TypesAnyTextWhateverTheLayout) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Hello, World! ~{}|\"<>?", "Hello, World! ~{}|\"<>?"},
      {"line\r\nnext\n", "line\nnext\n"},
      {"wörld é € 中文 😀", "wörld é € 中文 😀"},
      {"a\0b\xff"
       "c"s,
       "ab\uFFFDc"},  // NUL has no key; invalid UTF-8 types U+FFFD
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ASSERT_TRUE(inj_->Type(tc.text));
    EXPECT_EQ(witness_->NextText(base::DecodeUTF8(tc.want).size()), tc.want);
  }

  // Take 'a' off the layout (its key now prints q): typing still gives a,
  // while the physical key gives what the layout says.
  ::Display* d = witness_->conn().get();
  KeyCode a = XKeysymToKeycode(d, XK_a);
  ASSERT_NE(a, 0);
  KeySym q[2] = {XK_q, XK_Q};
  XChangeKeyboardMapping(d, a, 2, q, 1);
  XSync(d, False);
  ASSERT_TRUE(inj_->Type("banana"));
  EXPECT_EQ(witness_->NextText(6), "banana");
  ASSERT_TRUE(inj_->Key({.key = "a", .code = "KeyA", .down = true}));
  EXPECT_EQ(witness_->NextDescribed(), "key q");
  KeySym back[2] = {XK_a, XK_A};
  XChangeKeyboardMapping(d, a, 2, back, 1);
  XSync(d, False);
}

TEST_F(X11InputTest, CloseGivesBackSpareKeycodesAndHeldInput) {
  auto keymap = [] {
    auto r = xvfb::Run({"xmodmap", "-pke"}, server_->display());
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : "";
  };
  ASSERT_TRUE(inj_->Mouse({.x = 5, .y = 5, .mask = 4}));
  ASSERT_TRUE(inj_->Key({.key = "Control", .code = "ControlLeft", .down = true}));
  ASSERT_TRUE(inj_->Type("ö"));
  EXPECT_EQ(witness_->NextDescribed(), "press 3");
  EXPECT_EQ(witness_->NextDescribed(), "key <Control_L>");
  EXPECT_EQ(witness_->NextDescribed(), "key ö");
  EXPECT_THAT(keymap(), testing::HasSubstr("odiaeresis"));
  ASSERT_TRUE(inj_->Close());
  EXPECT_THAT(keymap(), testing::Not(testing::HasSubstr("odiaeresis")));
  EXPECT_EQ(witness_->NextDescribed(), "release 3");
  // Control is up again: a plain key arrives without it.
  auto fresh = NewX11({.display = server_->display()});
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Key({.key = "c", .code = "KeyC", .down = true}));
  for (;;) {
    auto ev = witness_->Next();
    ASSERT_TRUE(ev);
    if (ev->type == KeyPress && Witness::Sym(*ev) == XK_c) {
      EXPECT_EQ(ev->xkey.state & ControlMask, 0u);
      break;
    }
  }
  ASSERT_TRUE((*fresh)->Close());
  EXPECT_FALSE(inj_->Type("x"));  // closed
  inj_.reset();
}

// A server that goes away or stops answering gives errors, never a hang or
// an exit.
TEST(X11Input, ServerTroubleIsAnError) {
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // On a high number: no server of a parallel test takes it over once ours stops.
  auto server = xvfb::Server::Start({.high = true});
  ASSERT_TRUE(server);
  auto inj = NewX11({.display = (*server)->display(), .limit = 300ms});
  ASSERT_TRUE(inj) << inj.error().message();

  ASSERT_EQ(::kill((*server)->pid(), SIGSTOP), 0);
  auto s = (*inj)->Type("hello");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), testing::HasSubstr("did not answer within 300ms"));
  ASSERT_EQ(::kill((*server)->pid(), SIGCONT), 0);
  EXPECT_TRUE((*inj)->Mouse({.x = 1, .y = 1}));  // reconnected

  (*server)->Stop();
  EXPECT_FALSE((*inj)->Mouse({.x = 1, .y = 1}));
  EXPECT_FALSE((*inj)->Key({.key = "a", .code = "KeyA", .down = true}));
  EXPECT_FALSE((*inj)->Type("a"));
  EXPECT_TRUE((*inj)->Close());

  unsetenv("DISPLAY");
  auto none = NewX11({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "x11: no display: DISPLAY is not set");
}

}  // namespace
}  // namespace pelora::input
