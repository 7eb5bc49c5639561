#pragma once
// Test helpers shared by several packages' tests: a child process with its
// output captured line by line, and small blocking HTTP and WebSocket clients
// for loopback servers. Every wait has a deadline; nothing sleeps blindly.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelora::testsupport {

using namespace std::chrono_literals;

// Waits (at most limit, looking every 2 ms) until pred holds; its last value.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

// A listening socket on 127.0.0.1, port chosen by the system (close-on-exec);
// for servers started inside the test process. Stores the port.
int ListenLoopback(int* port);

class Child {
 public:
  // Starts argv[0] with the given arguments; env entries "K=V" are added to
  // (or replace in) the current environment; "K" alone removes K.
  Child(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Child();

  // Waits until a line of standard error (or output) contains `text`;
  // returns that line.
  std::optional<std::string> WaitLine(const std::string& text,
                                      std::chrono::milliseconds limit = 10s);
  // Waits for the process to exit and its output to be read in full;
  // returns its status (128+signal when killed), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s);
  void Signal(int sig);
  std::vector<std::string> Lines();
  std::string Output();
  int pid() const { return pid_; }

 private:
  void readLoop(int fd);
  int pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;
};

HttpResponse HttpDo(int port, const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {});

class WsClient {
 public:
  struct Msg {
    bool binary = false;
    std::string data;
  };
  // rcvbuf > 0 shrinks the socket's receive buffer, so that a client that
  // stops reading makes the server's writes block quickly.
  explicit WsClient(int port, const std::string& target = "/ws", int rcvbuf = 0);
  ~WsClient();
  void SendText(const std::string& s);
  // Next message, or nullopt when the limit passes or the connection ends.
  std::optional<Msg> Read(std::chrono::milliseconds limit = 5s);
  // Next text message whose JSON "type" equals type (others are skipped).
  std::optional<std::string> ReadType(const std::string& type,
                                      std::chrono::milliseconds limit = 5s);
  // Next binary message.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = 5s);
  bool Closed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Captures the process log (base::Logf) while alive, still echoing it to
// standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Waits until n lines contain text; false after the limit.
  bool WaitFor(std::string_view text, size_t n = 1,
               std::chrono::steady_clock::duration limit = 10s);
  // The messages (lines without their time stamp and line feed) that contain text.
  std::vector<std::string> Matching(std::string_view text);

 private:
  size_t count(std::string_view text) const;  // under mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace pelora::testsupport
