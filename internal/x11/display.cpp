#include "internal/x11/display.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::x11 {

// Xlib's error hooks are process-wide: they find the Connection of a display
// through this table.
namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<::Display*, Connection*>& registry() {
  static std::unordered_map<::Display*, Connection*> r;
  return r;
}

int ioErrorHandler(::Display*) { return 0; }

// Opening a display that dropped us mid-setup (a server reset) is tried this
// often, this far apart.
constexpr int kOpenAttempts = 10;
constexpr auto kOpenRetryGap = std::chrono::milliseconds(20);

int remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// RAII for a plain file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to addr without blocking past the deadline.
bool connectBy(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, addr, len) == 0) return true;
    // A local socket whose server has a full backlog refuses at once with
    // EAGAIN (it never completes later as a TCP connect does): try again
    // until the deadline.
    if (errno == EAGAIN && addr->sa_family == AF_UNIX) {
      if (Clock::now() >= deadline) return false;
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining(deadline)) != 1) {
      errno = ETIMEDOUT;
      return false;
    }
    int err = 0;
    socklen_t n = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return false;
    errno = err;
    return err == 0;
  }
}

// Xlib would wait without limit for the reply to its connection setup. Before
// handing the name to Xlib, open a connection of our own, send a setup
// request and wait for the first byte of any answer (success, failure or
// authenticate). Names of a form this does not know (remote host names that
// need a lookup, launchd paths) are left to Xlib unprobed.
// The answer of a probe: the connection, kept open until Xlib has its own (an
// X server resets itself when its last client leaves, and a connection that
// arrives during the reset is dropped), or why there is none.
struct Probe {
  Fd sock;  // -1 when the name was left to Xlib unprobed
  std::optional<base::Error> err;
  bool transient = false;  // the server dropped us mid-setup: worth another try
};

Probe probe(const std::string& name, Clock::time_point deadline, milliseconds limit) {
  Probe out;
  auto fail = [&](std::string text, bool transient = false) {
    out.err = base::Error(std::move(text));
    out.transient = transient;
    out.sock = Fd();
    return std::move(out);
  };
  auto colon = name.rfind(':');
  if (colon == std::string::npos) return out;
  std::string host = name.substr(0, colon);
  std::string rest = name.substr(colon + 1);
  if (auto dot = rest.find('.'); dot != std::string::npos) rest.resize(dot);
  long long number = 0;
  if (!base::ParseInt(rest, &number) || number < 0 || number > 65535 - 6000) return out;

  Fd& sock = out.sock;
  bool connected = false;
  if (host.empty() || host == "unix") {
    std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
    for (bool abstract : {true, false}) {
      sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (sock.fd < 0) return out;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      size_t off = abstract ? 1 : 0;
      std::memcpy(addr.sun_path + off, path.data(), path.size());
      auto len =
          socklen_t(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
      if (connectBy(sock.fd, reinterpret_cast<sockaddr*>(&addr), len, deadline)) {
        connected = true;
        break;
      }
      ::close(sock.fd);
      sock.fd = -1;
    }
  } else {
    sockaddr_in addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return out;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(6000 + number));
    sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return out;
    connected = connectBy(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, deadline);
  }
  if (!connected) {
    return fail(
        fmt::format("x11: cannot open display {}: {}", base::Quote(name), std::strerror(errno)));
  }

  // Byte order 'l', protocol 11.0, no authorisation.
  const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(sock.fd, setup, sizeof setup, MSG_NOSIGNAL) != ssize_t(sizeof setup)) {
    return fail(fmt::format("x11: cannot open display {}: setup not sent: {}", base::Quote(name),
                            std::strerror(errno)),
                errno == ECONNRESET || errno == EPIPE);
  }
  pollfd p{sock.fd, POLLIN, 0};
  if (::poll(&p, 1, remaining(deadline)) != 1) {
    return fail(fmt::format("x11: display {} did not answer within {}", base::Quote(name),
                            base::FormatDuration(limit)));
  }
  // The first byte says success, failure or authenticate; none at all means
  // the server dropped the connection (as it does while resetting).
  uint8_t first = 0;
  if (::recv(sock.fd, &first, 1, MSG_PEEK) != 1) {
    return fail(
        fmt::format("x11: display {} closed the connection during setup", base::Quote(name)), true);
  }
  return out;
}

}  // namespace

// Xlib's hooks, with access to the connections they report to.
struct Hooks {
  static int onError(::Display* dpy, XErrorEvent* e) {
    std::lock_guard l(registryMu());
    if (auto it = registry().find(dpy); it != registry().end()) {
      it->second->onXError(e->error_code, e->request_code, e->minor_code);
    }
    return 0;
  }
  // Xlib takes the display's user lock for the thread that meets the error and
  // keeps it, expecting the process to exit; as it goes on, give the lock
  // back, or every other thread's next call (XCloseDisplay included) waits
  // for it forever.
  static void onIOErrorExit(::Display* dpy, void* self) {
    XUnlockDisplay(dpy);
    static_cast<Connection*>(self)->onIOError();
  }
};

std::string DefaultDisplayName() {
  const char* d = std::getenv("DISPLAY");
  return d == nullptr ? std::string() : std::string(d);
}

base::Result<std::unique_ptr<Connection>> Connection::Open(std::string_view name,
                                                           milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(Hooks::onError);
    XSetIOErrorHandler(ioErrorHandler);
  });

  std::string n(name.empty() ? DefaultDisplayName() : std::string(name));
  if (n.empty()) return base::Fail("x11: no display: DISPLAY is not set");
  // A server that is resetting (its last client just left) drops new
  // connections for a moment: such failures are tried again, a few times and
  // within the limit.
  auto deadline = Clock::now() + limit;
  ::Display* dpy = nullptr;
  for (int attempt = 1;; attempt++) {
    Probe p = probe(n, deadline, limit);
    std::optional<base::Error> err = p.err;
    bool transient = p.transient;
    if (!err) {
      dpy = XOpenDisplay(n.c_str());
      if (dpy != nullptr) break;
      err = base::Error(fmt::format("x11: cannot open display {} (the X server refused the client)",
                                    base::Quote(n)));
      transient = p.sock.fd >= 0;  // it answered our probe a moment ago
    }
    if (!transient || attempt >= kOpenAttempts || Clock::now() + kOpenRetryGap >= deadline) {
      return std::unexpected(*err);
    }
    std::this_thread::sleep_for(kOpenRetryGap);
  }

  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = dpy;
  c->name_ = n;
  c->limit_ = limit;
  // The watchdog shuts the socket down through a descriptor of its own, which
  // stays valid (and cannot be reused for another file) until the watchdog has stopped.
  c->fd_ = ::fcntl(ConnectionNumber(dpy), F_DUPFD_CLOEXEC, 0);
  if (c->fd_ < 0) {
    XCloseDisplay(dpy);
    c->dpy_ = nullptr;
    return base::Fail(fmt::format("x11: display {}: {}", base::Quote(n), std::strerror(errno)));
  }
  XSetIOErrorExitHandler(dpy, Hooks::onIOErrorExit, c.get());
  {
    std::lock_guard l(registryMu());
    registry()[dpy] = c.get();
  }
  c->watchdog_ = std::thread([p = c.get()] { p->watch(); });
  return c;
}

Connection::~Connection() {
  if (dpy_ != nullptr) {
    {
      std::lock_guard l(registryMu());
      registry().erase(dpy_);
    }
    // Closing ends with a round trip unless Xlib already knows the
    // connection is lost; a dead server must not hold it up.
    auto section = Guard(limit_);
    XCloseDisplay(dpy_);
  }
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Broken() const {
  std::lock_guard l(mu_);
  return broken_;
}

void Connection::watch() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (!deadline_) {
      watchUntil_.reset();
      cv_.wait(l);
      continue;
    }
    // Sleeps until the deadline it saw. Sections that end and begin
    // meanwhile do not wake it (see Guard): it looks again then, and sleeps
    // on until the deadline of the section running by that time, if any.
    watchUntil_ = *deadline_;
    cv_.wait_until(l, *watchUntil_);
    if (!stop_ && deadline_ && Clock::now() >= *deadline_) {
      // Wakes the Xlib call blocked on the socket; Xlib then reports the
      // connection lost, which onIOError records.
      ::shutdown(fd_, SHUT_RDWR);
      timed_out_ = true;
      broken_ = true;
      deadline_.reset();
    }
  }
}

void Connection::onIOError() {
  std::lock_guard l(mu_);
  broken_ = true;
}

void Connection::onXError(int code, int request, int minor) {
  char text[256] = {};
  XGetErrorText(dpy_, code, text, sizeof text);
  std::lock_guard l(mu_);
  if (error_.empty()) error_ = fmt::format("{} (request {}.{})", text, request, minor);
}

Connection::Section Connection::Guard(milliseconds d) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    deadline_ = Clock::now() + d;
    // A capture makes several guarded calls per frame: the watchdog is woken
    // only when it sleeps without a deadline or past this one, not for each.
    wake = !watchUntil_ || *deadline_ < *watchUntil_;
  }
  if (wake) cv_.notify_all();
  return Section(this);
}

Connection::Section::~Section() {
  std::lock_guard l(c_->mu_);
  c_->deadline_.reset();
}

void Connection::ResetErrors() {
  std::lock_guard l(mu_);
  error_.clear();
}

base::Error Connection::lost(std::string_view what) const {
  // Called with mu_ held.
  if (timed_out_) {
    return base::Errorf("x11: {}: display {} did not answer within {}", what, base::Quote(name_),
                        base::FormatDuration(limit_));
  }
  return base::Errorf("x11: {}: connection to display {} lost", what, base::Quote(name_));
}

base::Status Connection::Check(std::string_view what) {
  std::lock_guard l(mu_);
  if (broken_) return std::unexpected(lost(what));
  if (!error_.empty()) return base::Fail(fmt::format("x11: {}: {}", what, error_));
  return {};
}

base::Status Connection::Run(std::string_view what, const std::function<bool()>& f, bool sync) {
  if (Broken()) return Check(what);
  ResetErrors();
  bool ok;
  {
    auto section = Guard(limit_);
    ok = f();
    if (sync && !Broken()) XSync(dpy_, False);
  }
  if (auto s = Check(what); !s) return s;
  if (!ok) return base::Fail(fmt::format("x11: {} failed", what));
  return {};
}

bool Connection::WaitEvent(XEvent* out, const std::function<bool(const XEvent&)>& match,
                           Clock::time_point deadline,
                           const std::function<void(const XEvent&)>& other) {
  for (;;) {
    if (Broken()) return false;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (match(ev)) {
        *out = ev;
        return true;
      }
      if (other) other(ev);
    }
    if (Broken()) return false;
    int wait = remaining(deadline);
    if (wait == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
  }
}

}  // namespace pelora::x11
