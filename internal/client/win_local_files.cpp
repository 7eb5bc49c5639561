// The Windows side of local_files.h: LockFileEx on an open handle for the
// instance lock, process queries by id. Paths are UTF-8 and reach the system
// as UTF-16 (wide calls, std::filesystem::path), never in the ANSI code page.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/utf8_path.h"
#include "internal/client/local_files.h"

namespace pelora::client {

const base::Error ErrInstanceLocked =
    base::Error::Sentinel("another kavio instance holds this tunnel's lock");

namespace {

base::Error winError(const std::string& what) {
  return base::Errorf("{}: error {}", what, static_cast<unsigned long>(::GetLastError()));
}

std::wstring widePath(const std::string& path) { return base::PathFromUtf8(path).wstring(); }

class WinLock : public FileLock {
 public:
  WinLock(HANDLE h, std::wstring path) : h_(h), path_(std::move(path)) {}
  ~WinLock() override {
    OVERLAPPED ov{};
    ::UnlockFileEx(h_, 0, 1, 0, &ov);
    ::CloseHandle(h_);
    ::DeleteFileW(path_.c_str());
  }

 private:
  HANDLE h_;
  std::wstring path_;
};

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

base::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(base::PathFromUtf8(dir), ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

base::Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  const std::filesystem::path p = base::PathFromUtf8(path);
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return base::Fail(base::Errorf("open {}: {}", path, ec.message()));
  if (size > max) return base::Fail(base::Errorf("{} is larger than {} bytes", path, max));
  std::ifstream f(p, std::ios::binary);
  if (!f) return base::Fail(base::Errorf("open {}", path));
  std::string out(size, '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(widePath(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(winError("remove " + path));
  }
  return {};
}

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  std::wstring wpath = widePath(path);
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(base::Wrapf(winError("open"), "cannot create lock file {}", path));
  }
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    ::CloseHandle(h);
    return base::Fail(ErrInstanceLocked);
  }
  std::string pid = std::to_string(::GetCurrentProcessId());
  DWORD n = 0;
  ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
  return std::unique_ptr<FileLock>(new WinLock(h, std::move(wpath)));
}

int SelfPID() { return static_cast<int>(::GetCurrentProcessId()); }

bool IsKavioClient(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  wchar_t name[MAX_PATH];
  DWORD len = MAX_PATH;
  bool ok = ::QueryFullProcessImageNameW(h, 0, name, &len) != 0;
  DWORD code = 0;
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok || !alive) return false;
  std::wstring exe(name, len);
  auto slash = exe.find_last_of(L"\\/");
  return _wcsicmp(exe.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str(),
                  L"kavio-client.exe") == 0;
}

}  // namespace pelora::client
