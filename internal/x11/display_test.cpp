// The X connection against private Xvfb servers: opening servers that reset
// themselves, and the verdict Run gives on the calls it makes.
#include <gtest/gtest.h>

#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::x11 {
namespace {

using namespace std::chrono_literals;
namespace xvfb = testsupport::xvfb;

// An X server resets itself when its last client leaves and drops whoever
// connects meanwhile. Opening such a server again and again, with nothing
// else connected, must work every time: the probe before Xlib's connection
// is itself a client and must not be the last one to leave.
TEST(Connection, OpensAServerThatResetsWhenItsLastClientLeaves) {
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = xvfb::Server::Start({.width = 64, .height = 48, .reset = true});
  ASSERT_TRUE(server) << server.error().message();
  int failed = 0;
  std::string last;
  for (int i = 0; i < 60; i++) {
    auto c = Connection::Open((*server)->display(), 5s);
    if (!c) {
      failed++;
      last = c.error().message();
    }
  }
  EXPECT_EQ(failed, 0) << last;
}

// Run's verdict: an X error raised by the calls, a step that says it
// failed, and a server gone away (a broken connection, not an exit) are
// errors; an error does not carry over into the next Run.
TEST(Connection, RunGivesTheServersVerdict) {
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = xvfb::Server::Start({.width = 64, .height = 48});
  ASSERT_TRUE(server) << server.error().message();
  auto c = Connection::Open((*server)->display(), 5s);
  ASSERT_TRUE(c) << c.error().message();
  ::Display* d = (*c)->get();

  struct Case {
    const char* what;
    std::function<bool()> calls;
    std::string error;  // what the message starts with; "" for success
  };
  const Case cases[] = {
      {"no-op", [&] { return XNoOp(d), true; }, ""},
      {"map", [&] { return XMapWindow(d, 0x7ffffff), true; }, "x11: map: BadWindow"},
      {"after an error", [&] { return XNoOp(d), true; }, ""},
      {"step", [] { return false; }, "x11: step failed"},
  };
  for (const auto& tc : cases) {
    auto s = (*c)->Run(tc.what, tc.calls);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << tc.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << tc.what;
      EXPECT_TRUE(s.error().message().starts_with(tc.error)) << s.error().message();
    }
  }

  std::string display = (*server)->display();
  (*server)->Stop();
  auto lost = (*c)->Run("sync", [&] { return XNoOp(d), true; });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "x11: sync: connection to display \"" + display + "\" lost");
  EXPECT_TRUE((*c)->Broken());
}

}  // namespace
}  // namespace pelora::x11
