// The Windows side of child.h. The child runs in a job object that kills
// everything in it when its last handle closes, so it never outlives this
// process however this process ends; it starts in a process group of its
// own, so a Ctrl+C in the shared console reaches this process alone and the
// parent decides when the child stops (Ctrl+Break to its group, then the
// job). Only the two pipe ends and the null device are inherited.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/home_dir.h"
#include "internal/process/child.h"
#include "internal/win32/utf16.h"

namespace pelora::process {
namespace {

std::wstring wide(std::string_view s) {
  std::u16string u = win32::Utf16FromUtf8(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
  return win32::Utf8FromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

base::Error lastError(std::string_view what) {
  return base::Errorf("{}: error {}", what, static_cast<unsigned long>(::GetLastError()));
}

// One argument as the C runtime's parser reads it back: quoted when it holds
// a space, a tab or a quote, backslashes doubled only before a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') slashes = slashes * 2 + 1;
    cmd.append(slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

// Output chunks of both pipes, each pipe read by a thread of its own
// (anonymous pipes have no overlapped reads). Shared with those threads,
// which may outlive the child object while a grandchild holds a pipe.
struct Pipes {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<ChildProcess::Stream, std::string>> chunks;
  int open = 2;
  bool cancelled = false;
};

void readPipe(std::shared_ptr<Pipes> p, HANDLE h, ChildProcess::Stream which) {
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;
    std::lock_guard lock(p->mu);
    p->chunks.emplace_back(which, std::string(buf, got));
    p->cv.notify_all();
  }
  ::CloseHandle(h);
  std::lock_guard lock(p->mu);
  p->open--;
  p->cv.notify_all();
}

class WinChild : public ChildProcess {
 public:
  WinChild(HANDLE process, DWORD pid, HANDLE job, HANDLE out, HANDLE err)
      : process_(process), pid_(pid), job_(job), pipes_(std::make_shared<Pipes>()) {
    std::thread(readPipe, pipes_, out, Stream::kStdout).detach();
    std::thread(readPipe, pipes_, err, Stream::kStderr).detach();
  }
  ~WinChild() override {
    // Closing the last handle of the job ends whatever still runs in it,
    // and with it the pipes' writers, so the reading threads finish.
    ::CloseHandle(job_);
    ::CloseHandle(process_);
  }

  long Read(char* buf, size_t size, Stream* from) override {
    std::unique_lock lock(pipes_->mu);
    pipes_->cv.wait(
        lock, [&] { return pipes_->cancelled || !pipes_->chunks.empty() || pipes_->open == 0; });
    if (pipes_->cancelled || pipes_->chunks.empty()) return 0;
    auto& [which, data] = pipes_->chunks.front();
    size_t n = std::min(size, data.size());
    std::copy_n(data.data(), n, buf);
    *from = which;
    if (n == data.size()) {
      pipes_->chunks.pop_front();
    } else {
      data.erase(0, n);
    }
    return static_cast<long>(n);
  }

  void CancelReads() override {
    std::lock_guard lock(pipes_->mu);
    pipes_->cancelled = true;
    pipes_->cv.notify_all();
  }

  // Our programs stop on Ctrl+Break like on Ctrl+C; the event goes to the
  // child's process group only, and needs the console the two share.
  long Pid() const override { return static_cast<long>(pid_); }
  bool Interrupt() override {
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
  }
  void Kill() override { ::TerminateJobObject(job_, 1); }
  void Wait() override { ::WaitForSingleObject(process_, INFINITE); }

 private:
  HANDLE process_;
  DWORD pid_;
  HANDLE job_;
  std::shared_ptr<Pipes> pipes_;
};

// The environment block: "K=V" entries, sorted by name without regard to
// case as the system expects, each ended by a zero, the block by another.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(wide(e));
  auto name = [](const std::wstring& e) {
    std::wstring n = e.substr(0, e.find(L'=', 1));
    std::transform(n.begin(), n.end(), n.begin(), ::towupper);
    return n;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return name(a) < name(b); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& spec) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  auto closeAll = [&] {
    for (HANDLE h : {outR, outW, errR, errW}) {
      if (h) ::CloseHandle(h);
    }
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  };
  if (nul == INVALID_HANDLE_VALUE || !::CreatePipe(&outR, &outW, &inherit, 0) ||
      !::CreatePipe(&errR, &errW, &inherit, 0)) {
    auto e = lastError("pipe");
    closeAll();
    return base::Fail(e);
  }
  // The reading ends stay here.
  ::SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);

  // Exactly these three handles are inherited, none of this process's own
  // (a listening socket above all).
  HANDLE inherited[3] = {nul, outW, errW};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    auto e = lastError("process attributes");
    closeAll();
    return base::Fail(e);
  }

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job ||
      !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    auto e = lastError("job object");
    if (job) ::CloseHandle(job);
    ::DeleteProcThreadAttributeList(attrs);
    closeAll();
    return base::Fail(e);
  }

  std::wstring cmd;
  for (size_t i = 0; i < spec.argv.size(); i++) {
    if (i) cmd += L' ';
    appendQuoted(cmd, wide(spec.argv[i]));
  }
  std::wstring program = wide(spec.program);
  std::wstring env = environmentBlock(spec.env);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = errW;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes.
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                                 CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), nullptr, &si.StartupInfo, &pi);
  auto startErr = ok ? base::Error() : lastError("start " + spec.program);
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(nul), nul = INVALID_HANDLE_VALUE;
  ::CloseHandle(outW), outW = nullptr;
  ::CloseHandle(errW), errW = nullptr;
  if (!ok) {
    ::CloseHandle(job);
    closeAll();
    return base::Fail(startErr);
  }
  if (!::AssignProcessToJobObject(job, pi.hProcess)) {
    auto e = lastError("job object");
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread), ::CloseHandle(pi.hProcess), ::CloseHandle(job);
    closeAll();
    return base::Fail(e);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(pi.hProcess, pi.dwProcessId, job, outR, errR);
}

std::string SelfExecutable() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return narrow(buf);
}

namespace {
bool isFile(const std::string& p) {
  DWORD a = ::GetFileAttributesW(wide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
// The name itself when it has an extension, else the name with ".exe".
std::string withExe(const std::string& p) {
  size_t slash = p.find_last_of("/\\");
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return p;
  return p + ".exe";
}
}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (isFile(name)) return name;
    std::string exe = withExe(name);
    return isFile(exe) ? exe : "";
  }
  std::string file = withExe(name);
  // UTF-8, as isFile hands it on: a folder on the search path may carry a
  // name outside the ANSI code page.
  const std::string path = base::EnvUtf8("PATH");
  std::string_view rest = path;
  for (;;) {
    size_t semi = rest.find(';');
    std::string dir(rest.substr(0, semi));
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '\\' || dir.back() == '/' ? "" : "\\") + file;
      if (isFile(candidate)) return candidate;
    }
    if (semi == std::string_view::npos) return "";
    rest.remove_prefix(semi + 1);
  }
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) env.push_back(narrow(e));
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace pelora::process
