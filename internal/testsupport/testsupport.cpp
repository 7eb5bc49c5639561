#include "internal/testsupport/testsupport.h"

#include <cstdio>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "internal/base/log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelora::testsupport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) {
      vars.erase(kv);
    } else {
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, fd = pipefd[0]] { readLoop(fd); });
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Child::WaitLine(const std::string& text,
                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The last lines may still be in the pipe: Output() after Wait() must
      // hold everything the child wrote (a grandchild holding the pipe open
      // only delays this up to the deadline).
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return eof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Exit is not signalled to us otherwise; a short poll interval is the
    // simplest portable wait for a child with a deadline.
    std::this_thread::sleep_for(5ms);
  }
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

std::vector<std::string> Child::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Child::Output() {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpResponse HttpDo(int port, const std::string& method, const std::string& target,
                    const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(10s);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(256 * 1024 * 1024);
  http::read(s, buf, p);
  HttpResponse r;
  r.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[n] = std::string(f.value());
  }
  r.body = p.get().body();
  return r;
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  bool closed = false;
  std::deque<Msg> pending;
};

WsClient::WsClient(int port, const std::string& target, int rcvbuf)
    : impl_(std::make_unique<Impl>()) {
  auto& l = beast::get_lowest_layer(impl_->ws);
  l.expires_after(10s);
  if (rcvbuf > 0) {
    l.socket().open(tcp::v4());
    l.socket().set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  }
  l.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // Programs the test starts (xclip keeps running to serve a selection) must
  // not inherit the socket, or closing it here would not end the connection.
  ::fcntl(l.socket().native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->ws.handshake("127.0.0.1", target);
  l.expires_never();
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::SendText(const std::string& s) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(s));
}

std::optional<WsClient::Msg> WsClient::Read(std::chrono::milliseconds limit) {
  if (impl_->closed) return std::nullopt;
  impl_->buf.clear();
  std::optional<Msg> out;
  impl_->ws.async_read(impl_->buf, [&](boost::system::error_code ec, size_t) {
    if (ec) {
      impl_->closed = true;
      return;
    }
    out = Msg{impl_->ws.got_binary(), beast::buffers_to_string(impl_->buf.data())};
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!out && !impl_->closed) {
    // Time is up: the read is abandoned, and so is the connection.
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->ioc.restart();
    impl_->ioc.run_for(1s);
    impl_->closed = true;
  }
  return out;
}

std::optional<std::string> WsClient::ReadType(const std::string& type,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (m->binary) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(m->data, ec);
    if (!ec && v.is_object() && v.as_object().contains("type") && v.at("type").is_string() &&
        v.at("type").as_string() == type) {
      return m->data;
    }
  }
}

std::optional<std::string> WsClient::ReadFrame(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (m->binary) return m->data;
  }
}

bool WsClient::Closed() { return impl_->closed; }

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { base::SetLogSink(nullptr); }

bool LogCapture::WaitFor(std::string_view text, size_t n,
                         std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return count(text) >= n; });
}

std::vector<std::string> LogCapture::Matching(std::string_view text) {
  // "2006/01/02 15:04:05.000000 " before every message.
  constexpr size_t kStamp = 27;
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(text) == std::string::npos) continue;
    auto msg = l.size() > kStamp ? l.substr(kStamp) : l;
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

size_t LogCapture::count(std::string_view text) const {
  size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace pelora::testsupport
