#pragma once
// A scripted HTTP server on loopback for the tray's tests: each connection
// gets the reply of the first route whose path prefix matches the request
// target, and the request's head is kept for the test to look at.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/testsupport.h"

namespace pelora::trayapp::testhttp {

class Server {
 public:
  struct Route {
    std::string prefix;
    int status = 200;
    std::string body;
  };
  explicit Server(std::vector<Route> routes) : routes_(std::move(routes)) {
    fd_ = testsupport::ListenLoopback(&port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  int port = 0;

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      const Route* route = nullptr;
      size_t sp = head.find(' ');
      std::string target =
          sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      for (const auto& r : routes_) {
        if (target.starts_with(r.prefix)) {
          route = &r;
          break;
        }
      }
      Route missing{"", 404, "not found"};
      if (!route) route = &missing;
      std::string out = "HTTP/1.1 " + std::to_string(route->status) +
                        " X\r\nContent-Type: image/png\r\n" +
                        "Content-Length: " + std::to_string(route->body.size()) +
                        "\r\nConnection: close\r\n\r\n" + route->body;
      for (size_t done = 0; done < out.size();) {
        ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::vector<Route> routes_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace pelora::trayapp::testhttp
