#pragma once
// The user's home folder: $HOME on POSIX systems, %USERPROFILE% on Windows
// (posix_home_dir.cpp, win_home_dir.cpp). "" when it is not set. Reads the
// environment only, so it is safe from any thread that does not change it.
#include <string>

namespace pelora::base {

std::string HomeDir();

}  // namespace pelora::base
