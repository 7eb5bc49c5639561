// The Windows side of proxy_platform.h: the console through its handles,
// keep-alive through SIO_KEEPALIVE_VALS, and processes with CreateProcess.
// winsock2.h before windows.h and mstcpip.h, which need its types.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>

#include <fmt/format.h>

#include "cmd/client/proxy_platform.h"

namespace pelora::clientcmd::proxy {

long ReadStdin(char* buf, size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, want, &n, nullptr)) {
    // The writing end of a pipe went away: that is its end, not an error.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(n);
}

bool WriteStdout(std::string_view data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(out, data.data(), want, &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

void SetKeepAlive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  ka.keepaliveinterval = ka.keepalivetime;
  DWORD ignored = 0;
  ::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ignored, nullptr,
             nullptr);
}

void BindListener(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp::endpoint& ep,
                  boost::system::error_code& ec) {
  // Here SO_REUSEADDR would let a second listener take a port in use, so it
  // is left off; SO_EXCLUSIVEADDRUSE keeps others from taking ours.
  a.open(ep.protocol(), ec);
  if (!ec) {
    BOOL on = TRUE;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on);
    a.bind(ep, ec);
  }
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
}

std::string SelfPath() {
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  return n == 0 || n == MAX_PATH ? "" : std::string(self, n);
}

std::string FindProgram(const std::string& name) {
  char found[MAX_PATH];
  DWORD n = ::SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr);
  return n == 0 || n >= MAX_PATH ? "" : std::string(found, n);
}

std::string RDPClientProgram() { return "mstsc"; }

namespace {

// One argument as the C runtime splits a command line again: quoted when
// needed, backslashes doubled only before a quote.
std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

class WinProcess final : public Process {
 public:
  WinProcess(HANDLE process, HANDLE err) : process_(process), err_(err) {}
  ~WinProcess() override {
    if (err_) ::CloseHandle(err_);
    ::CloseHandle(process_);
  }
  long ReadStderr(char* buf, size_t size) override {
    if (!err_) return -1;
    DWORD n = 0;
    if (!::ReadFile(err_, buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n, nullptr)) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(n);
  }
  void Kill() override { ::TerminateProcess(process_, 1); }
  std::string Wait() override {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return "wait failed";
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }

 private:
  HANDLE process_;
  HANDLE err_;
};

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                      bool capture_stderr) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + quoteArg(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  HANDLE readErr = nullptr, writeErr = nullptr, nul = INVALID_HANDLE_VALUE;
  if (capture_stderr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&readErr, &writeErr, &sa, 0)) {
      return base::Fail(fmt::format("pipe: error {}", ::GetLastError()));
    }
    ::SetHandleInformation(readErr, HANDLE_FLAG_INHERIT, 0);
    nul = ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &sa, OPEN_EXISTING, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = nul;
    si.hStdError = writeErr;
  }
  PROCESS_INFORMATION pi{};
  bool ok = ::CreateProcessA(argv[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &si, &pi);
  DWORD err = ::GetLastError();
  if (writeErr) ::CloseHandle(writeErr);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    if (readErr) ::CloseHandle(readErr);
    return base::Fail(fmt::format("start {}: error {}", argv[0], err));
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WinProcess>(pi.hProcess, readErr);
}

}  // namespace pelora::clientcmd::proxy
