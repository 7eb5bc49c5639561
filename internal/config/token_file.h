#pragma once
// The saved access token's file, one file per platform
// (posix_token_file.cpp, win_token_file.cpp). Start-up only.
#include <string>

#include "internal/base/error.h"

namespace pelora::config {

// Writes the token file, private to the user, replacing what was there.
base::Status WriteTokenFile(const std::string& path, const std::string& content);
// The saved token, trimmed ("" when there is none or it cannot be read). A
// file that others could read is made private and *warning says so.
std::string ReadTokenFile(const std::string& path, std::string* warning);
// Creates the folder and its parents.
base::Status MkdirAll(const std::string& dir);

}  // namespace pelora::config
