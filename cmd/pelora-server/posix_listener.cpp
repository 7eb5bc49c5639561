// The POSIX side of ListenOn.
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "cmd/pelora-server/address_pick.h"
#include "cmd/pelora-server/listener.h"

namespace pelora::startup {

base::Result<Listener> ListenOn(const std::string& host, int port, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Errorf("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  const addrinfo* pick = PreferredAddress(res, host.empty());
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0)
    return base::Fail(base::Errorf("listen tcp {}: socket: {}", addr, std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen tcp {}: bind: {}", addr, std::strerror(e)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen tcp {}: listen: {}", addr, std::strerror(e)));
  }
  return Listener{fd, pick->ai_family == AF_INET6, addr};
}

}  // namespace pelora::startup

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>

namespace pelora::startup {
namespace {
sigset_t stopSignals;
}  // namespace

void PrepareStop() {
  // The signals are taken by sigwait: blocked before any thread starts, so
  // every thread inherits the mask.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void WaitForStop() {
  int sig = 0;
  sigwait(&stopSignals, &sig);
}

}  // namespace pelora::startup
