// pelora-server on a real X display (a private Xvfb): a viewer sees the
// display, moves the real pointer, and the clipboard round-trips with xclip
// in both selections.
#include <csignal>
#include <filesystem>

#include <turbojpeg.h>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/xvfb.h"

namespace {
using namespace std::chrono_literals;
namespace xvfb = pelora::testsupport::xvfb;
using pelora::testsupport::Child;
using pelora::testsupport::WsClient;

std::string bin() {
  const char* b = std::getenv("PELORA_SERVER_BIN");
  return b ? b : "build/bin/pelora-server";
}

// Polls a witness until it reports the wanted value or the limit passes.
template <class F>
std::string eventually(F f, const std::string& want, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    got = f();
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

TEST(NativeDesktop, ViewerSeesAndDrivesTheDisplay) {
  if (!xvfb::Installed("Xvfb") || !xvfb::Installed("xdotool") || !xvfb::Installed("xclip")) {
    GTEST_SKIP() << "Xvfb, xdotool or xclip missing";
  }
  auto x = xvfb::Server::Start({.width = 800, .height = 600});
  ASSERT_TRUE(x) << x.error().message();
  const std::string d = (*x)->display();
  ASSERT_TRUE(xvfb::Run({"xsetroot", "-solid", "#ff0000"}, d));

  char tmpl[] = "/tmp/pelora-native-XXXXXX";
  std::string dataDir = ::mkdtemp(tmpl);
  int port = pelora::testsupport::FreePort();
  Child srv({bin(), "-token", "tk", "-tunnel=false", "-verbose", "-data-dir", dataDir, "-listen",
             "127.0.0.1:" + std::to_string(port)},
            {"DISPLAY=" + d});
  ASSERT_TRUE(srv.WaitLine("local UI:")) << srv.Output();

  auto viewer = std::make_unique<WsClient>(port);
  WsClient& ws = *viewer;
  ws.SendText(
      R"({"type":"hello","version":1,"quality":2,"width":0,"height":0,"mode":2,"fps":10,"token":"tk"})");
  auto ack = ws.ReadType("hello_ack");
  ASSERT_TRUE(ack);
  auto a = boost::json::parse(*ack);
  EXPECT_EQ(a.at("server").as_string(), "x11");
  EXPECT_EQ(a.at("width").as_int64(), 800);
  EXPECT_EQ(a.at("height").as_int64(), 600);

  // The frame shows the red root window.
  auto frame = ws.ReadFrame();
  ASSERT_TRUE(frame);
  const auto* jpeg = reinterpret_cast<const unsigned char*>(frame->data()) + 24;
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> px(800 * 600 * 4);
  ASSERT_EQ(tjDecompress2(h, jpeg, frame->size() - 24, px.data(), 800, 0, 600, TJPF_RGBA, 0), 0);
  tjDestroy(h);
  const unsigned char* p = &px[(300 * 800 + 400) * 4];
  EXPECT_GT(p[0], 230);
  EXPECT_LT(p[1], 30);
  EXPECT_LT(p[2], 30);

  // Input moves the real pointer.
  ws.SendText(R"({"type":"mouse","x":123,"y":321,"mask":0,"wheel":0})");
  auto where = [&] {
    auto r = xvfb::Run({"xdotool", "getmouselocation"}, d);
    return r ? r->out.substr(0, r->out.find(" screen")) : std::string();
  };
  EXPECT_EQ(eventually(where, "x:123 y:321"), "x:123 y:321");

  // Viewer -> desktop, both selections.
  ws.SendText(R"({"type":"clipboard","text":"from viewer é","selection":"primary"})");
  ws.SendText(R"({"type":"clipboard","text":"board text","selection":"clipboard"})");
  auto sel = [&](const char* s) {
    return [&, s] {
      auto r = xvfb::Run({"xclip", "-o", "-selection", s}, d, {}, true, 3s);
      return r ? r->out : std::string();
    };
  };
  EXPECT_EQ(eventually(sel("primary"), "from viewer é"), "from viewer é");
  EXPECT_EQ(eventually(sel("clipboard"), "board text"), "board text");

  // Desktop -> viewer: another program takes the clipboard.
  ASSERT_TRUE(xvfb::Run({"xclip", "-i", "-selection", "clipboard"}, d, "set by xclip", false));
  bool seen = false;
  for (int i = 0; i < 20 && !seen; i++) {
    auto m = ws.ReadType("clipboard", 3s);
    ASSERT_TRUE(m) << srv.Output();
    seen = m->find(R"("text":"set by xclip","selection":"clipboard")") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  // What a viewer copied stays on the desktop after the viewer leaves.
  ws.SendText(R"({"type":"clipboard","text":"keep me","selection":"primary"})");
  EXPECT_EQ(eventually(sel("primary"), "keep me"), "keep me");
  viewer.reset();
  std::this_thread::sleep_for(500ms);  // let the server end the session
  EXPECT_EQ(sel("primary")(), "keep me");

  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(5s), 0);
  std::filesystem::remove_all(dataDir);
}

}  // namespace
