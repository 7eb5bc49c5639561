// The Windows side of private_file.h. CREATE_NEW is the exclusive create;
// MOVEFILE_WRITE_THROUGH makes the rename itself durable before it returns,
// which is what syncing the folder does on POSIX systems.
#include <windows.h>

#include <algorithm>

#include "internal/base/private_file.h"
#include "internal/base/utf8_path.h"

namespace pelora::base {
namespace {

Error winError(std::string_view step, const std::string& path) {
  return Errorf("{} {}: error {}", step, path, static_cast<unsigned long>(::GetLastError()));
}

// Writes and flushes the new temporary file; on failure it is removed.
Status writeTemp(const std::string& tmp, const std::wstring& wtmp, std::string_view data) {
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("create", tmp));
  Error failed;
  bool ok = true;
  while (ok && !data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    ok = ::WriteFile(h, data.data(), chunk, &n, nullptr) && n > 0;
    if (!ok) failed = winError("write", tmp);
    data.remove_prefix(n);
  }
  if (ok && !::FlushFileBuffers(h)) ok = false, failed = winError("sync", tmp);
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(wtmp.c_str());
    return Fail(failed);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode) {
  auto tmp = TempPathBeside(path);
  if (!tmp) return Fail(tmp.error());
  const std::wstring wtmp = PathFromUtf8(*tmp).wstring();
  if (auto st = writeTemp(*tmp, wtmp, data); !st) return st;
  if (!::MoveFileExW(wtmp.c_str(), PathFromUtf8(path).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = Errorf("rename {} -> {}: error {}", *tmp, path,
                     static_cast<unsigned long>(::GetLastError()));
    ::DeleteFileW(wtmp.c_str());
    return Fail(e);
  }
  return {};
}

}  // namespace pelora::base
