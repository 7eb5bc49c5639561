#pragma once
// Benchmark support: viewers that count the frames a pelora-server sends.
// A Viewers object owns one thread with its own io_context that runs every
// viewer until the end time or until the object is destroyed; the counters
// may be read from any thread while it runs. Connection failures are counted,
// never thrown.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace pelora::bench {

struct ViewerOptions {
  int port = 0;
  std::string token;
  int websocket = 1;  // WebSocket viewers (hello with a valid token)
  int poll = 0;       // long-poll viewers (they share the server's one poll session)
  int fps = 15;       // frame-rate cap asked for in the hello (WebSocket only)
  bool read = true;   // false: WebSocket viewers send the hello and never read
  std::chrono::steady_clock::duration length = std::chrono::seconds(10);
};

class Viewers {
 public:
  explicit Viewers(ViewerOptions opt);
  ~Viewers();  // stops the viewers that still run and joins the thread
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;

  long Frames() const { return frames_; }  // frames received, all viewers
  long Acked() const { return acked_; }    // viewers whose hello was answered
  long Failed() const { return failed_; }  // viewers whose connection failed or ended early
  // Waits until every viewer was answered or failed; false after the limit.
  bool WaitStarted(std::chrono::milliseconds limit);
  void Join();  // waits for the end time

 private:
  struct Impl;
  ViewerOptions opt_;
  std::atomic<long> frames_{0}, acked_{0}, failed_{0};
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Frames per second one reading viewer gets over `window`, counted after a
// warm-up of one second (the hello and first frames).
double MeasureFps(Viewers& v, std::chrono::milliseconds window);

}  // namespace pelora::bench
