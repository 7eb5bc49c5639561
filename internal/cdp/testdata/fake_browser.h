#pragma once
// A fake browser for tests: a loopback HTTP server on port 0 whose replies
// come from the test's handler, and which also accepts WebSocket upgrades.
// Upgraded connections are read but never answered: a page target that has
// gone silent. Everything received is kept for the test to look at. Runs on
// a thread of its own; the destructor stops it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::cdp::testdata {

class FakeBrowser {
 public:
  struct Reply {
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // read the request, never answer
  };
  // Called on the server's thread with the request target and the server's
  // own "127.0.0.1:port".
  using Handler = std::function<Reply(std::string_view target, const std::string& addr)>;

  struct Seen {
    std::vector<std::string> targets;   // HTTP request targets, upgrades included
    std::vector<std::string> ws_paths;  // accepted WebSocket connections
    std::vector<std::string> frames;    // text frames those connections sent
    int hung_closed = 0;                // unanswered requests whose client went away
  };

  explicit FakeBrowser(Handler h);
  ~FakeBrowser();

  const std::string& addr() const;
  std::string url(std::string_view path) const { return "http://" + addr() + std::string(path); }

  // Waits until pred holds for what was seen; false after the limit.
  bool WaitFor(const std::function<bool(const Seen&)>& pred,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10));
  Seen seen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::cdp::testdata
