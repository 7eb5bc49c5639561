#pragma once
// Files of the relay's data folder and small shared helpers for them.
// Any thread.
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace pelora::kaviorelay {

// Creates the data folder (and parents) with mode 0700: it holds the relay
// key and the database. An existing folder is made 0700 as well.
base::Status EnsureDataDir(const std::string& dir);
std::string DatabasePath(const std::string& dir);  // <dir>/relay.db
// Creates the file when missing, mode 0600, and takes group and other
// permissions away from an existing one. A symbolic link is refused.
base::Status PrivateFile(const std::string& path);

// Unix seconds as RFC 3339 UTC with "Z", e.g. 2026-12-17T13:00:00Z.
std::string FormatTime(int64_t unix_seconds);

}  // namespace pelora::kaviorelay
