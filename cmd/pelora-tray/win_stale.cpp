// The process-list side of the stale clean-up on Windows: every process of
// the current user whose executable is a tunnel client's and whose command
// line IsStaleClient picks is ended. The command line is read from the
// process itself: no WMI and no wmic (which current Windows releases no
// longer ship), and the key never becomes part of a query.
#include <windows.h>
// after windows.h, which they need
#include <tlhelp32.h>
#include <winternl.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/pelora-tray/stale.h"
#include "internal/win32/utf16.h"

namespace pelora::trayapp {
namespace {

std::string Utf8(const wchar_t* w, size_t n) {
  return win32::Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

// The token's user of a process, as a SID's bytes ("" when unknown).
std::string ProcessUser(HANDLE process) {
  HANDLE token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<char> buf(n);
  std::string sid;
  if (n && ::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (::IsValidSid(s)) sid.assign(static_cast<const char*>(s), ::GetLengthSid(s));
  }
  ::CloseHandle(token);
  return sid;
}

using QueryProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryProcess NtQuery() {
  static auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line from the process's own parameter block, read across:
// the way that works on every release (and under Wine).
std::optional<std::string> CommandLineFromPEB(HANDLE process) {
  PROCESS_BASIC_INFORMATION info{};
  ULONG n = 0;
  if (!NtQuery() ||
      NtQuery()(process, 0 /* ProcessBasicInformation */, &info, sizeof info, &n) < 0 ||
      !info.PebBaseAddress)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, info.PebBaseAddress, &peb, sizeof peb, &got) ||
      !peb.ProcessParameters ||
      !::ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &got))
    return std::nullopt;
  std::vector<wchar_t> text(params.CommandLine.Length / sizeof(wchar_t));
  if (!text.empty() && !::ReadProcessMemory(process, params.CommandLine.Buffer, text.data(),
                                            text.size() * sizeof(wchar_t), &got))
    return std::nullopt;
  return Utf8(text.data(), text.size());
}

// A process's command line: asked for directly (Windows 8.1 and later),
// else read from its parameter block; nothing when neither works.
std::optional<std::string> CommandLine(HANDLE process) {
  constexpr ULONG kCommandLineInformation = 60;
  ULONG n = 0;
  if (NtQuery()) NtQuery()(process, kCommandLineInformation, nullptr, 0, &n);
  if (n >= sizeof(UNICODE_STRING)) {
    std::vector<char> buf(n);
    if (NtQuery()(process, kCommandLineInformation, buf.data(), n, &n) >= 0) {
      auto* s = reinterpret_cast<UNICODE_STRING*>(buf.data());
      return Utf8(s->Buffer, s->Length / sizeof(wchar_t));
    }
  }
  return CommandLineFromPEB(process);
}

}  // namespace

int EndStaleClients(std::string_view key, const std::function<void(const std::string&)>& log) {
  HANDLE self = ::GetCurrentProcess();
  const std::string me = ProcessUser(self);
  if (me.empty()) {
    if (log) log("[tray] stale clients: cannot tell the current user; none ended");
    return 0;
  }
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  int ended = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    std::string exe = Utf8(entry.szExeFile, wcslen(entry.szExeFile));
    if (!IsTunnelClientExe(exe)) continue;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE,
                             entry.th32ProcessID);
    if (!p) continue;
    auto cmd = CommandLine(p);
    if (cmd && ProcessUser(p) == me && IsStaleClient(exe, *cmd, key) && ::TerminateProcess(p, 1)) {
      ++ended;
      if (log) log(fmt::format("[tray] ended stale tunnel client PID={}", entry.th32ProcessID));
    }
    ::CloseHandle(p);
  }
  ::CloseHandle(snap);
  return ended;
}

}  // namespace pelora::trayapp
