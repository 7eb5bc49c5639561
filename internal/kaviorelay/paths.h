#pragma once
// Files of the relay's data folder and small shared helpers for them.
// Any thread.
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace pelora::kaviorelay {

// Creates the data folder (and parents) with mode 0700: it holds the relay
// key and the database.
base::Status EnsureDataDir(const std::string& dir);
std::string DatabasePath(const std::string& dir);  // <dir>/relay.db

// Unix seconds as RFC 3339 UTC with "Z", e.g. 2026-12-17T13:00:00Z.
std::string FormatTime(int64_t unix_seconds);

}  // namespace pelora::kaviorelay
