// On a real X display: a connection that has not said hello opens no
// display connection, and a viewer whose desktop cannot be opened is told
// so instead of being shown a fake one.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/server.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/xvfb.h"

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using testsupport::WsClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string hello() {
  return fmt::format(
      R"({{"type":"hello","version":1,"quality":0,"width":0,"height":0,"mode":0,"fps":0,"token":"{}"}})",
      kToken);
}

// The X server's open sockets: its listeners and one per client.
int xSockets(pid_t xvfb) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", xvfb), ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

class NativeServer {
 public:
  explicit NativeServer(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    config::Config c;
    c.AuthToken = kToken;
    c.Tunnel.Enabled = false;
    c.Mode = "relay";
    c.MaxFPS = 10;
    srv_ = std::make_unique<Server>("", c);
    int fd = testsupport::ListenLoopback(&port);
    EXPECT_TRUE(
        srv_->Serve(fd, false, 2, [](const base::Error& e) { ADD_FAILURE() << e.message(); }));
  }
  ~NativeServer() { srv_->Shutdown(1s); }
  int port = 0;

 private:
  std::unique_ptr<Server> srv_;
};

TEST(NativeLimits, NoDisplayConnectionBeforeTheHello) {
  if (!testsupport::xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  auto x = testsupport::xvfb::Server::Start({});
  ASSERT_TRUE(x) << x.error().message();
  NativeServer ts((*x)->display());
  // A first viewer stays throughout: the baseline counts its connections
  // and the process's shared clipboard connection, made once.
  WsClient first(ts.port);
  first.SendText(hello());
  ASSERT_TRUE(first.ReadType("hello_ack"));
  // Its first frame means the desktop's shared capture is open too.
  ASSERT_TRUE(first.ReadFrame());
  const int idle = xSockets((*x)->pid());

  std::vector<std::unique_ptr<WsClient>> mute;
  for (int i = 0; i < 20; i++) mute.push_back(std::make_unique<WsClient>(ts.port));
  // Every one of them is upgraded and waiting for its hello by now.
  WsClient probe(ts.port);
  probe.SendText(R"({"type":"ping","t":1})");
  EXPECT_TRUE(probe.ReadType("error"));
  EXPECT_EQ(xSockets((*x)->pid()), idle);

  WsClient viewer(ts.port);
  viewer.SendText(hello());
  ASSERT_TRUE(viewer.ReadType("hello_ack"));
  EXPECT_GT(xSockets((*x)->pid()), idle);  // the count does see a real viewer
}

TEST(NativeLimits, ViewerIsToldWhenTheDesktopIsGone) {
  if (!testsupport::xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  testsupport::xvfb::Options o;
  o.high = true;  // no parallel test takes its number once it is stopped
  auto x = testsupport::xvfb::Server::Start(o);
  ASSERT_TRUE(x) << x.error().message();
  NativeServer ts((*x)->display());
  (*x)->Stop();
  WsClient ws(ts.port);
  ws.SendText(hello());
  auto err = ws.ReadType("error", 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, R"({"type":"error","reason":"desktop not available"})");
  EXPECT_FALSE(ws.ReadType("hello_ack", 1s));
}

}  // namespace
}  // namespace pelora::server
