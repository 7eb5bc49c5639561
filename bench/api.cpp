// Automation API round trips over loopback, one keep-alive connection, one
// request at a time: /api/status, /api/mouse/move through the X11 injector,
// /api/eval "1+1" through DevTools (against a direct DevTools Evaluate in the
// same run) and /api/screenshot of a 1920x1080 Xvfb screen (against a direct
// capture and PNG encode of the same screen). Prints medians; asserts nothing.
//   api [rounds=300]
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/capture/capture.h"
#include "internal/cdp/cdp.h"
#include "internal/cdp/testdata/chromium.h"
#include "internal/compress/compress.h"
#include "internal/server/server.h"
#include "internal/testsupport/xvfb.h"

#include <X11/Xlib.h>  // last: Xlib's macros
#include <X11/Xutil.h>

using namespace pelora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr int kWidth = 1920, kHeight = 1080;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A server on a loopback port whose API uses $DISPLAY and cdpAddr.
struct Running {
  explicit Running(const std::string& cdpAddr) : srv("", cfg(cdpAddr)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) || ::listen(fd, 16) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) {
      die("listen failed");
    }
    port = ntohs(a.sin_port);
    if (!srv.Serve(fd, false, 2, [](const base::Error& e) { die(e.message()); })) die("serve");
  }
  ~Running() { srv.Shutdown(1s); }
  static config::Config cfg(const std::string& cdpAddr) {
    config::Config c;
    c.Demo = true;
    c.AuthToken = kToken;
    c.Tunnel.Enabled = false;
    c.Mode = "relay";
    c.CDPAddr = cdpAddr;
    return c;
  }
  server::Server srv;
  int port = 0;
};

// One keep-alive HTTP connection.
class Conn {
 public:
  explicit Conn(int port) : s_(ioc_) {
    s_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  // The reply body; exits on anything but 200.
  std::string Post(const std::string& target, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Pelora-Token", kToken);
    req.body() = body;
    req.prepare_payload();
    http::write(s_, req);
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    http::read(s_, buf_, p);
    if (p.get().result_int() != 200) die(target + ": " + p.get().body());
    return p.get().body();
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream s_;
  beast::flat_buffer buf_;
};

// Median in microseconds of n runs of f, after a few warm-up runs.
double medianUs(int n, const std::function<void()>& f) {
  for (int i = 0; i < std::min(n, 10); i++) f();
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + n / 2, us.end());
  return us[n / 2];
}

// Puts a desktop-like picture on the screen (bands, gradients and noisy
// "text" rows), so that the PNG encoder has realistic work.
void paintScreen(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) die("XOpenDisplay " + display);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(d, w);
  XSync(d, False);
  std::vector<uint32_t> px(size_t(kWidth) * kHeight);
  std::mt19937 rng(7);
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      uint32_t v;
      if (y < 40) {
        v = 0x202830;  // a title bar
      } else if ((y / 18) % 3 == 1 && x > 100 && x < 1500) {
        v = (rng() % 5 == 0) ? 0x101010 : 0xf4f4f4;  // rows of "text"
      } else {
        v = (uint32_t(x * 255 / kWidth) << 16) | (uint32_t(y * 255 / kHeight) << 8) | 0x80;
      }
      px[size_t(y) * kWidth + x] = v;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), kWidth, kHeight, 32, 0);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XPutImage(d, w, gc, img, 0, 0, 0, 0, kWidth, kHeight);
  XSync(d, False);
  img->data = nullptr;  // px owns the pixels
  XDestroyImage(img);
  XFreeGC(d, gc);
  // The window stays while the connection is open: keep it for the run.
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;

  auto xs = testsupport::xvfb::Server::Start({.width = kWidth, .height = kHeight});
  if (!xs) die("xvfb: " + xs.error().message());
  ::setenv("DISPLAY", (*xs)->display().c_str(), 1);
  paintScreen((*xs)->display());
  auto chrome = cdp::testdata::Chromium::Start();
  if (!chrome) die("chromium: " + chrome.error().message());

  std::printf("API round trips over loopback, one keep-alive connection, median of %d\n", rounds);

  // Desktop endpoints: a server without DevTools, so "either" endpoints take
  // the injector.
  double status = 0, move = 0, shot = 0;
  size_t pngBytes = 0;
  {
    Running desk("");
    Conn c(desk.port);
    status = medianUs(rounds, [&] { c.Post("/api/status", ""); });
    int i = 0;
    move = medianUs(rounds, [&] {
      i++;
      c.Post("/api/mouse/move", "{\"x\":" + std::to_string(100 + i % 500) + ",\"y\":200}");
    });
    shot = medianUs(std::max(rounds / 20, 5),
                    [&] { pngBytes = c.Post("/api/screenshot", "").size(); });
  }
  std::printf("  /api/status                     %8.0f us\n", status);
  std::printf("  /api/mouse/move (x11 injector)  %8.0f us\n", move);

  // The same screenshot work done directly: capture, then PNG encoding.
  auto cap = capture::NewNative();
  if (!cap) die("capture: " + cap.error().message());
  double capture = medianUs(std::max(rounds / 20, 5), [&] {
    if (!(*cap)->Capture()) die("capture failed");
  });
  auto frame = (*cap)->Capture();
  if (!frame) die("capture failed");
  double encode = medianUs(std::max(rounds / 20, 5), [&] {
    if (!compress::EncodePNG(**frame)) die("encode failed");
  });
  std::printf(
      "  /api/screenshot %dx%d       %8.1f ms  (%.0f KB PNG; direct capture %.1f ms = %.0f%%, "
      "PNG encode %.1f ms = %.0f%% of the round trip)\n",
      kWidth, kHeight, shot / 1000, pngBytes / 1024.0, capture / 1000, 100 * capture / shot,
      encode / 1000, 100 * encode / shot);

  // DevTools: the API's eval against a direct client call on the same browser.
  {
    Running browser((*chrome)->addr());
    Conn c(browser.port);
    auto direct = cdp::Client::New((*chrome)->addr());
    if (!direct) die("cdp: " + direct.error().message());
    double viaAPI = 0, plain = 0;
    // Interleaved in blocks, so that both see the same browser and machine load.
    std::vector<double> apiRuns, directRuns;
    for (int block = 0; block < 5; block++) {
      apiRuns.push_back(
          medianUs(rounds / 5 + 1, [&] { c.Post("/api/eval", R"({"script":"1+1"})"); }));
      directRuns.push_back(medianUs(rounds / 5 + 1, [&] {
        if (!(*direct)->Evaluate(cdp::Context::WithTimeout(10s), "1+1")) die("evaluate failed");
      }));
    }
    std::sort(apiRuns.begin(), apiRuns.end());
    std::sort(directRuns.begin(), directRuns.end());
    viaAPI = apiRuns[2];
    plain = directRuns[2];
    std::printf(
        "  /api/eval 1+1 (DevTools)        %8.0f us  (direct Evaluate %.0f us, ratio %.2f)\n",
        viaAPI, plain, viaAPI / plain);
  }
  return 0;
}
