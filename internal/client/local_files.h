#pragma once
// The operating-system side of the client's local state, one file per
// platform (posix_local_files.cpp, win_local_files.cpp): the home folder,
// private folders, small reads, the advisory instance lock, and process
// checks. Files are written by base::WriteFileAtomic (private_file.h).
// Shared logic (state.cpp, the daemon) builds on these and never tests the
// platform itself.
//
// Any thread; no shared state.
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/home_dir.h"

namespace pelora::client {

// The user's home folder (HOME; USERPROFILE on Windows) in UTF-8, or "" when
// unknown. Every path here is UTF-8 on every system (base/home_dir.h).
inline std::string HomeDir() { return base::HomeDir(); }
// Joins with the platform's separator.
std::string JoinPath(std::string_view a, std::string_view b);

// Creates the folder and its parents; the last one with owner-only access.
base::Status MakePrivateDir(const std::string& dir);

// Reads a small file whole (at most max bytes; more is an error).
base::Result<std::string> ReadSmallFile(const std::string& path, size_t max = 64 * 1024);

// Deletes the file; a missing file is not an error.
base::Status RemoveFile(const std::string& path);

// The advisory lock of one tunnel identity, held for as long as this object
// lives (flock / LockFileEx on an open handle): a live holder keeps it, and a
// crashed holder's lock is released by the operating system at once. The
// file holds the holder's process id for people to read.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Held by another process.
extern const base::Error ErrInstanceLocked;
base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path);

// This process's id.
int SelfPID();
// True when a process with this id exists and runs an executable named
// kavio-client (so a recycled id or a foreign process is never signalled).
bool IsKavioClient(int pid);

}  // namespace pelora::client
