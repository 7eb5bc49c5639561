// The Windows side of local_files.h: LockFileEx on an open handle for the
// instance lock, process queries by id.
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "internal/client/local_files.h"

namespace pelora::client {

const base::Error ErrInstanceLocked =
    base::Error::Sentinel("another kavio instance holds this tunnel's lock");

namespace {

base::Error winError(const std::string& what) {
  return base::Errorf("{}: error {}", what, static_cast<unsigned long>(::GetLastError()));
}

class WinLock : public FileLock {
 public:
  WinLock(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinLock() override {
    OVERLAPPED ov{};
    ::UnlockFileEx(h_, 0, 1, 0, &ov);
    ::CloseHandle(h_);
    ::DeleteFileA(path_.c_str());
  }

 private:
  HANDLE h_;
  std::string path_;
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
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

base::Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(base::Errorf("open {}: {}", path, ec.message()));
  if (size > max) return base::Fail(base::Errorf("{} is larger than {} bytes", path, max));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(base::Errorf("open {}", path));
  std::string out(size, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (!::DeleteFileA(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(winError("remove " + path));
  }
  return {};
}

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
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
  return std::unique_ptr<FileLock>(new WinLock(h, path));
}

int SelfPID() { return static_cast<int>(::GetCurrentProcessId()); }

bool IsKavioClient(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  char name[MAX_PATH];
  DWORD len = MAX_PATH;
  bool ok = ::QueryFullProcessImageNameA(h, 0, name, &len) != 0;
  DWORD code = 0;
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok || !alive) return false;
  std::string exe(name, len);
  auto slash = exe.find_last_of("\\/");
  return _stricmp(exe.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                  "kavio-client.exe") == 0;
}

}  // namespace pelora::client
