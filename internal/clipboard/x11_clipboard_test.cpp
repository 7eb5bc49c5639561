// The X11 clipboard manager against a private Xvfb, with xclip as the other
// client in both directions and on both selections.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clipboard/x11.h"
#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::clipboard {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace xvfb = testsupport::xvfb;

// Each line carries its own offset, so a chunk that is lost, repeated or out of order shows up in
// the comparison. The size is about four times kIncrAbove.
std::string Big() {
  // 1 MiB + 1: above what one request may carry, so both sides go by INCR.
  std::string s;
  while (s.size() < (1u << 20) + 1) s += "line " + std::to_string(s.size()) + " ünïcödé\n";
  s.resize((1u << 20) + 1, 'x');
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  return s;
}

// One Xvfb serves the whole suite, while each test gets its own manager and a separate watching
// connection. Selections outlive a test only if their xclip still runs, so tests set up the owner
// they need.
class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // server_ stays null without Xvfb, and SetUp then skips each test.
    if (!xvfb::Installed("Xvfb")) return;
    auto s = xvfb::Server::Start({});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not installed";
    // The short answer limit keeps the silent-owner test quick, and the expected error text there
    // quotes it.
    auto m = NewX11({.display = server_->display(), .answer = 1s});
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = std::move(*m);
    // Told by the server whenever a selection changes owner.
    auto w = x11::Connection::Open(server_->display(), 5s);
    ASSERT_TRUE(w);
    watch_ = std::move(*w);
    ::Display* d = watch_->get();
    int base = 0, error = 0;
    // Must come before other XFixes calls. Extension event numbers are assigned by the server, so
    // the notify event is known only relative to this base.
    ASSERT_TRUE(XFixesQueryExtension(d, &base, &error));
    fixes_event_ = base + XFixesSelectionNotify;
    for (Atom sel : {XA_PRIMARY, XInternAtom(d, "CLIPBOARD", False)}) {
      XFixesSelectSelectionInput(d, DefaultRootWindow(d), sel, XFixesSetSelectionOwnerNotifyMask);
    }
    // Makes sure the server has processed the subscriptions before the test changes an owner.
    XSync(d, False);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no manager.
    if (mgr_) {
      EXPECT_TRUE(mgr_->Close());
    }
  }

  // xclip's view of a selection.
  static std::string XclipOut(Selection sel, const char* target = "UTF8_STRING") {
    auto r = xvfb::Run({"xclip", "-o", "-selection", SelectionName(sel), "-t", target},
                       server_->display(), {}, true, 10s);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "(failed)";
    EXPECT_EQ(r->status, 0);
    return r->out;
  }
  // xclip takes the selection with this text and serves it from the
  // background: done once the server reports the new owner.
  void XclipIn(Selection sel, const std::string& text) {
    ::Display* d = watch_->get();
    // Fetches and discards earlier owner changes, such as those from the manager's own writes;
    // otherwise the wait below could end on one of them before xclip owns the selection.
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    auto r = xvfb::Run({"xclip", "-i", "-selection", SelectionName(sel)}, server_->display(), text,
                       false, 10s);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 0);
    Atom want = sel == Selection::kPrimary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
    XEvent ev;
    ASSERT_TRUE(watch_->WaitEvent(
        &ev,
        [&](const XEvent& e) {
          return e.type == fixes_event_ &&
                 reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).selection == want;
        },
        x11::Clock::now() + 10s));
  }

  static inline xvfb::Server* server_ = nullptr;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<x11::Connection> watch_;
  int fixes_event_ = 0;
};

// Short and large texts on both selections, so single requests and INCR transfers are each covered
// for CLIPBOARD and PRIMARY.
const struct TextCase {
  Selection sel;
  const char* name;
  std::string text;
} kTexts[] = {
    {Selection::kClipboard, "clipboard", "héllo wörld 😀\nsecond line\n"},
    {Selection::kPrimary, "primary", "selected with the mouse"},
    {Selection::kClipboard, "1 MiB", Big()},
    {Selection::kPrimary, "1 MiB primary", Big()},
};

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherClients) {
  EXPECT_EQ(mgr_->Name(), "x11");
  for (const auto& tc : kTexts) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(mgr_->Write(tc.text, tc.sel));
    EXPECT_EQ(XclipOut(tc.sel), tc.text);
    // This read takes the shortcut through Owned; it is the xclip check above that exercises the
    // transfer to another client.
    EXPECT_EQ(mgr_->Read(tc.sel).value_or("(error)"), tc.text);
  }
  ASSERT_TRUE(mgr_->Write("grüße → ok", Selection::kClipboard));
  // The two accented letters become the Latin-1 bytes 0xFC and 0xDF, and the arrow has no Latin-1
  // form, so it becomes '?'. The string is split because an "e" right after \xdf would be read as
  // another hex digit.
  EXPECT_EQ(XclipOut(Selection::kClipboard, "STRING"), "gr\xfc\xdf"s + "e ? ok");
  EXPECT_THAT(XclipOut(Selection::kClipboard, "TARGETS"),
              testing::AllOf(testing::HasSubstr("TARGETS"), testing::HasSubstr("UTF8_STRING"),
                             testing::HasSubstr("STRING")));
}

TEST_F(X11ClipboardTest, ReadsWhatOtherClientsOwn) {
  for (const auto& tc : kTexts) {
    SCOPED_TRACE(tc.name);
    XclipIn(tc.sel, tc.text);
    EXPECT_EQ(mgr_->Read(tc.sel).value_or("(error)"), tc.text);
  }
}

// The server tells the old owner with SelectionClear. Losing CLIPBOARD must remove only that
// entry, and a later write must be able to win it back.
TEST_F(X11ClipboardTest, AnotherClientTakesTheSelectionOver) {
  ASSERT_TRUE(mgr_->Write("ours", Selection::kClipboard));
  ASSERT_TRUE(mgr_->Write("ours too", Selection::kPrimary));
  XclipIn(Selection::kClipboard, "theirs");
  EXPECT_EQ(mgr_->Read(Selection::kClipboard).value_or("(error)"), "theirs");
  EXPECT_EQ(XclipOut(Selection::kClipboard), "theirs");
  EXPECT_EQ(XclipOut(Selection::kPrimary), "ours too");  // the other one stays ours
  ASSERT_TRUE(mgr_->Write("ours again", Selection::kClipboard));
  EXPECT_EQ(XclipOut(Selection::kClipboard), "ours again");
}

TEST_F(X11ClipboardTest, BadTextsAndOwners) {
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut to "a" and the write
  // would succeed.
  auto s = mgr_->Write("a\0b"s, Selection::kClipboard);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), testing::HasSubstr("NUL"));

  ASSERT_TRUE(
      mgr_->Write("a\xff"
                  "b",
                  Selection::kClipboard));  // invalid UTF-8 is replaced
  EXPECT_EQ(XclipOut(Selection::kClipboard), "a\uFFFDb");
  XclipIn(Selection::kPrimary,
          "x\xfe"
          "y");
  EXPECT_EQ(mgr_->Read(Selection::kPrimary).value_or("(error)"), "x\uFFFDy");

  // Over the size limit, both ways.
  auto small = NewX11({.display = server_->display(), .max_bytes = 1000});
  ASSERT_TRUE(small);
  // One byte over the limit, so Write refuses it before it contacts the owner thread.
  EXPECT_FALSE((*small)->Write(std::string(1001, 'a'), Selection::kClipboard));
  // Small enough for xclip to send in a single property, so the limit shows as unread bytes in
  // take.
  XclipIn(Selection::kClipboard, std::string(5000, 'b'));
  auto r = (*small)->Read(Selection::kClipboard);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::HasSubstr("larger than 1000 bytes"));
  XclipIn(Selection::kClipboard, Big());
  // Here the limit is found while chunks are being added up, and the transfer is abandoned by
  // replacing the window.
  r = (*small)->Read(Selection::kClipboard);  // by INCR
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::HasSubstr("larger than 1000 bytes"));
  EXPECT_TRUE((*small)->Close());

  // An owner that never answers costs one time limit.
  auto c = x11::Connection::Open(server_->display(), 5s);
  ASSERT_TRUE(c);
  ::Display* d = (*c)->get();
  // This client never handles its events, so requests to the window stay unanswered.
  Window mute = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XA_PRIMARY, mute, CurrentTime);
  // The ownership must be in force at the server before the manager, on another connection, asks
  // for it.
  XSync(d, False);
  r = mgr_->Read(Selection::kPrimary);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "x11: the owner of the primary selection did not answer within 1s");
  // The manager goes on working; a selection nobody owns reads as "".
  XSetSelectionOwner(d, XA_PRIMARY, None, CurrentTime);
  XSync(d, False);
  // Works on the replacement window that the timed-out read left behind.
  EXPECT_EQ(mgr_->Read(Selection::kPrimary).value_or("(error)"), "");
  ASSERT_TRUE(mgr_->Write("still fine", Selection::kClipboard));
  EXPECT_EQ(XclipOut(Selection::kClipboard), "still fine");
}

// A server that stops answering or goes away gives errors, never a hang or
// an exit; a closed manager says so.
TEST(X11Clipboard, ServerTroubleIsAnError) {
  // Uses a server of its own, since it is paused and stopped, which would break the tests that
  // share the suite's server.
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // On a high number: no server of a parallel test takes it over once ours stops.
  auto server = xvfb::Server::Start({.high = true});
  ASSERT_TRUE(server);
  // With 300 ms limits the failing calls below end quickly instead of taking the default seconds.
  auto m = NewX11({.display = (*server)->display(), .limit = 300ms, .answer = 300ms});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Write("before", Selection::kClipboard));

  // A stopped process keeps its sockets open, so no connection error arrives and only the time
  // limits can end the calls.
  ASSERT_EQ(::kill((*server)->pid(), SIGSTOP), 0);
  EXPECT_FALSE((*m)->Write("while stopped", Selection::kClipboard));
  EXPECT_FALSE((*m)->Read(Selection::kPrimary));
  ASSERT_EQ(::kill((*server)->pid(), SIGCONT), 0);
  // ensure finds the old connection or owner unusable and builds new ones.
  ASSERT_TRUE((*m)->Write("after", Selection::kClipboard));  // connected again
  EXPECT_EQ((*m)->Read(Selection::kClipboard).value_or("(error)"), "after");

  (*server)->Stop();
  EXPECT_FALSE((*m)->Read(Selection::kClipboard));
  EXPECT_FALSE((*m)->Write("gone", Selection::kClipboard));
  // Closing succeeds even though the server is gone, as it only releases what the manager holds.
  EXPECT_TRUE((*m)->Close());
  auto closed = (*m)->Read(Selection::kClipboard);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "x11: clipboard closed");
}

}  // namespace
}  // namespace pelora::clipboard
