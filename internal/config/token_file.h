#pragma once
// The saved access token's file, one file per platform
// (posix_token_file.cpp, win_token_file.cpp): how a saved one is read.
// It is written by base::WriteFileAtomic. Start-up only.
#include <string>

#include "internal/base/error.h"

namespace pelora::config {

// The saved token, trimmed ("" when there is none or it cannot be read). A
// file that others could read is made private and *warning says so.
std::string ReadTokenFile(const std::string& path, std::string* warning);
// Creates the folder and its parents.
base::Status MkdirAll(const std::string& dir);

}  // namespace pelora::config
