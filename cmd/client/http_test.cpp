// Visitors' HTTP through the whole tunnel: curl -> kavio-relay -> kavio-client
// -> nginx, every one a real program on loopback. Checks that bodies arrive
// byte-identical (large files, gzip-served pages), that free tunnels' pages
// are rewritten under their path code with a matching Content-Length and
// their cookies kept apart, and that the client's memory stays bounded while
// a large file passes through it.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/client/test_helpers.h"
#include "internal/base/text.h"

namespace {
using namespace kaviotest;
using pelora::testsupport::FreePort;

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// nginx in the foreground with a configuration of its own in dir.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) {
    port = FreePort();
    fs::create_directories(dir + "/www");
    std::string conf = dir + "/nginx.conf";
    writeFile(conf, R"(daemon off;
master_process off;
pid )" + dir + R"(/nginx.pid;
error_log )" + dir + R"(/error.log;
events {}
http {
  access_log off;
  client_body_temp_path )" +
                        dir + R"(/body;
  proxy_temp_path )" + dir +
                        R"(/proxy;
  fastcgi_temp_path )" + dir +
                        R"(/fastcgi;
  uwsgi_temp_path )" + dir +
                        R"(/uwsgi;
  scgi_temp_path )" + dir +
                        R"(/scgi;
  types { text/html html; text/css css; application/octet-stream bin; }
  gzip on;
  gzip_min_length 256;
  gzip_types text/css;
  absolute_redirect off;
  server {
    listen 127.0.0.1:)" +
                        std::to_string(port) + R"(;
    root )" + dir + R"(/www;
    location = /old { return 302 /new; }
    location = /cookies.html {
      add_header Set-Cookie "a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT";
      add_header Set-Cookie "b=2; Path=/";
    }
  }
}
)");
    child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", conf, "-p", dir + "/"});
    // Up once it answers.
    for (int i = 0; i < 200; i++) {
      try {
        if (pelora::testsupport::HttpDo(port, "GET", "/").status != 0) return;
      } catch (const std::exception&) {
        // not listening yet
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("nginx did not start: " + child->Output());
  }
  ~Nginx() {
    child->Signal(SIGQUIT);
    child->Wait();
  }
  int port = 0;
  std::unique_ptr<Child> child;
};

struct Fetched {
  int status = 0;
  std::string headers, body;
  std::vector<std::string> header(const std::string& name) const {
    std::vector<std::string> out;
    std::regex re("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    for (auto it = std::sregex_iterator(headers.begin(), headers.end(), re);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[2]);
    }
    return out;
  }
};

// curl against the relay under the given host name.
Fetched curl(const std::string& dir, int relayPort, const std::string& host,
             const std::string& path, std::vector<std::string> extra = {}) {
  std::string hp = host + ":" + std::to_string(relayPort);
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-sS", "--max-time", "120", "--resolve",      hp + ":127.0.0.1",    "-D",
      dir + "/h",      "-o",  dir + "/b",   "-w",  "%{http_code}\n", "http://" + hp + path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child c(argv);
  c.Wait(150s);
  Fetched f;
  auto lines = c.Lines();
  if (!lines.empty()) f.status = std::atoi(lines.back().c_str());
  f.headers = readFile(dir + "/h");
  f.body = readFile(dir + "/b");
  return f;
}

long vmHWMKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct HttpTest : ::testing::Test {
  void SetUp() override {
    relay = std::make_unique<Relay>(data.path);
    nginx = std::make_unique<Nginx>(web.path);
  }
  // A client for the nginx port; returns its tunnel code (free) or waits
  // for its subdomain mode.
  std::unique_ptr<Child> client(std::vector<std::string> args, std::string* code) {
    args.insert(args.begin(), {"-p", std::to_string(nginx->port), "-host", "127.0.0.1"});
    auto c = startClient(home.path, relay->server(), args);
    auto line = c->WaitLine("[OK] Tunnel established");
    if (!line) throw std::runtime_error("client: " + c->Output());
    if (code) {
      auto l = c->WaitLine("[OK] Tunnel code: ");
      if (!l) throw std::runtime_error("no code: " + c->Output());
      *code = std::string(pelora::base::TrimSpace(l->substr(l->find(": ") + 2)));
    }
    return c;
  }
  std::string www(const std::string& name) { return web.path + "/www/" + name; }

  TempDir data, home, web, out;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Nginx> nginx;
};

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// A registered subdomain is served untouched: a 50 MB file and a page that
// nginx compresses arrive exactly as stored, and the client holds no more
// than a bounded amount of the file at any time.
TEST_F(HttpTest, SubdomainBodiesArriveByteIdentical) {
  std::string big = randomBytes(50 << 20);
  writeFile(www("big.bin"), big);
  std::string css;
  for (int i = 0; i < 20000; i++)
    css += ".c" + std::to_string(i) + " { background: url(/i.png) }\n";
  writeFile(www("site.css"), css);
  std::string token = relay->RegisterSubdomain("files");
  auto c = client({"-k", token}, nullptr);
  ASSERT_TRUE(c->WaitLine("[OK] Subdomain mode: ")) << c->Output();

  auto f = curl(out.path, relay->port, "files.relay.test", "/big.bin");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.size(), big.size());
  EXPECT_TRUE(f.body == big) << "the 50 MB body differs";
  EXPECT_EQ(f.header("Content-Length"), std::vector<std::string>{std::to_string(big.size())});
  long hwm = vmHWMKiB(c->pid());
  EXPECT_GT(hwm, 0);
#ifndef __SANITIZE_ADDRESS__
  // (Under AddressSanitizer the shadow memory and quarantine say nothing
  // about the client's own use.)
  EXPECT_LT(hwm, 64 * 1024) << "client peak memory " << hwm << " KiB";
#endif

  // The visitor asks for gzip: the compressed bytes pass through as sent.
  auto gz = curl(out.path, relay->port, "files.relay.test", "/site.css", {"--compressed"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_TRUE(gz.body == css);
  // The visitor does not: the client asks for gzip itself and hands on the
  // decoded page (streamed, as its decoded length is not known up front).
  auto plain = curl(out.path, relay->port, "files.relay.test", "/site.css");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.header("Content-Encoding").empty());
  EXPECT_TRUE(plain.body == css);
}

// A free tunnel's pages live under /<code>/: root-relative links, redirects
// and cookie paths get the prefix, and the reply's length is the new one.
TEST_F(HttpTest, FreeTunnelPagesAreRewrittenUnderTheirCode) {
  std::string page = "<html><head><title>t</title></head><body><a href=\"/about\">a</a>" +
                     std::string(300000, ' ') + "<img src=\"/i.png\"></body></html>";
  writeFile(www("index.html"), page);
  writeFile(www("cookies.html"), "<p>c</p>");
  std::string code;
  auto c = client({}, &code);

  auto f = curl(out.path, relay->port, "relay.test", "/" + code + "/index.html",
                {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.header("Content-Encoding").empty()) << f.headers;
  EXPECT_NE(f.body.find("<a href=\"/" + code + "/about\">"), std::string::npos);
  EXPECT_NE(f.body.find("<img src=\"/" + code + "/i.png\">"), std::string::npos);
  EXPECT_NE(f.body.find("data-tunnel-interceptor=\"1\""), std::string::npos);
  EXPECT_LT(f.body.find("data-tunnel-interceptor"), f.body.find("</head>"));
  EXPECT_EQ(f.header("Content-Length"), std::vector<std::string>{std::to_string(f.body.size())});

  auto r = curl(out.path, relay->port, "relay.test", "/" + code + "/old");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), std::vector<std::string>{"/" + code + "/new"});

  auto k = curl(out.path, relay->port, "relay.test", "/" + code + "/cookies.html");
  EXPECT_EQ(k.status, 200);
  auto cookies = k.header("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u) << k.headers;
  EXPECT_EQ(cookies[0], "a=1; Path=/" + code + "/; Expires=Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(cookies[1], "b=2; Path=/");
}

}  // namespace
