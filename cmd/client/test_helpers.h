#pragma once
// Helpers of kavio-client's program tests: a private kavio-relay on
// loopback, a client started with its own HOME, temporary folders.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/testsupport/testsupport.h"

namespace kaviotest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelora::testsupport::Child;

inline std::string bin(const std::string& name) {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/" + name;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kavio-client-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// One kavio-relay on 127.0.0.1 (port 0 unless given), free tunnels at
// http://relay.test:6639/<code>, subdomains under relay.test.
class Relay {
 public:
  explicit Relay(std::string dataDir, int port = 0) : dataDir_(std::move(dataDir)) {
    child = std::make_unique<Child>(std::vector<std::string>{
        bin("kavio-relay"), "-listen", "127.0.0.1:" + std::to_string(port), "-data-dir", dataDir_,
        "-free-host", "relay.test:6639", "-domain-base", "relay.test", "-public-scheme", "http",
        "-threads", "1"});
    auto line = child->WaitLine("listening on http://");
    if (!line) throw std::runtime_error("relay did not start: " + child->Output());
    std::smatch m;
    if (!std::regex_search(*line, m, std::regex("http://127\\.0\\.0\\.1:(\\d+) "))) {
      throw std::runtime_error("no port in " + *line);
    }
    this->port = std::stoi(m[1]);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }
  // A subdomain and its tunnel token, registered through the management API.
  std::string RegisterSubdomain(const std::string& name) {
    Child add({bin("kavio-relay"), "-data-dir", dataDir_, "agent", "add", "agent-" + name});
    auto agent = add.WaitLine("kva_");
    if (!agent) throw std::runtime_error("no agent token: " + add.Output());
    auto r = pelora::testsupport::HttpDo(port, "POST", "/kavio-api/subdomain/register",
                                         "{\"name\":\"" + name + "\"}",
                                         {{"Authorization", "Bearer " + *agent}});
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex("\"token\":\"([^\"]+)\""))) {
      throw std::runtime_error("register: " + r.body);
    }
    return m[1];
  }
  std::unique_ptr<Child> child;
  int port = 0;

 private:
  std::string dataDir_;
};

// A local HTTP port that accepts connections (the client only checks that
// something listens).
class LocalPort {
 public:
  LocalPort() { fd_ = pelora::testsupport::ListenLoopback(&port); }
  ~LocalPort() { ::close(fd_); }
  int port = 0;

 private:
  int fd_;
};

inline std::unique_ptr<Child> startClient(const std::string& home, const std::string& server,
                                          std::vector<std::string> args, double scale = 0,
                                          std::vector<std::string> extraEnv = {}) {
  std::vector<std::string> argv = {bin("kavio-client")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + home, "TMPDIR=" + home, "KAVIO_SERVER=" + server,
                                  "KORVA_DAEMON"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  if (scale > 0) env.push_back("KAVIO_TEST_TIME_SCALE=" + std::to_string(scale));
  return std::make_unique<Child>(argv, env);
}

inline int countLines(Child& c, const std::string& text) {
  int n = 0;
  for (const auto& l : c.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace kaviotest
