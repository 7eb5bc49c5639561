// The Windows side of listener.h: Winsock listeners, console control events
// as stop requests.
// winsock2.h before windows.h, which would bring in the older winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdlib>
#include <memory>

#include "cmd/pelora-server/address_pick.h"
#include "cmd/pelora-server/listener.h"

namespace pelora::startup {
namespace {

std::string wsaText(int code) { return fmt::format("error {}", code); }

}  // namespace

base::Result<Listener> ListenOn(const std::string& host, int port, const std::string& addr) {
  static const int started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (started != 0) return base::Fail(base::Errorf("listen tcp {}: WSAStartup failed", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Errorf("listen tcp {}: lookup {}: {}", addr, host, wsaText(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  const addrinfo* pick = PreferredAddress(res, host.empty());
  // Not inherited by children (the tunnel client), overlapped for Asio.
  SOCKET s = ::WSASocketW(pick->ai_family, pick->ai_socktype, pick->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return base::Fail(
        base::Errorf("listen tcp {}: socket: {}", addr, wsaText(::WSAGetLastError())));
  }
  // Here SO_REUSEADDR would let another program bind the same port on top
  // of ours; exclusive use is the safe equivalent of the POSIX option.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    DWORD zero = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (::bind(s, pick->ai_addr, static_cast<int>(pick->ai_addrlen)) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return base::Fail(base::Errorf("listen tcp {}: bind: {}", addr, wsaText(e)));
  }
  if (::listen(s, SOMAXCONN) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return base::Fail(base::Errorf("listen tcp {}: listen: {}", addr, wsaText(e)));
  }
  return Listener{static_cast<std::intptr_t>(s), pick->ai_family == AF_INET6, addr};
}

namespace {
HANDLE stopEvent = nullptr;
HANDLE stoppedEvent = nullptr;

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down. The
// system ends the process when this returns for the last three, so it waits
// (at most a few seconds) for the orderly stop to finish.
BOOL WINAPI onConsoleEvent(DWORD type) {
  ::SetEvent(stopEvent);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(stoppedEvent, 4500);
  }
  return TRUE;
}
}  // namespace

void PrepareStop() {
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stoppedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStop() {
  ::WaitForSingleObject(stopEvent, INFINITE);
  // The caller's orderly stop follows; the handler lets the system go on
  // once the process is about to return from main.
  std::atexit([] { ::SetEvent(stoppedEvent); });
}

}  // namespace pelora::startup
