#pragma once
// The user's home folder and the environment variables that name files, as
// UTF-8 text on every system: the form base::WriteFileAtomic and
// base::PathFromUtf8 (utf8_path.h) take. On Windows the variables are read
// as UTF-16 and converted, never through the ANSI code page, so a profile
// folder named in any script ("C:\Users\用户é") is the same folder for every
// writer and reader; every open, create, stat or listing of a path built
// from these goes through PathFromUtf8. On POSIX systems the bytes are
// returned as the environment holds them. One file per platform
// (posix_home_dir.cpp, win_home_dir.cpp; home_dir.cpp is shared).
//
// Reads the environment only, so safe from any thread that does not change
// it; a change made with _wputenv or SetEnvironmentVariableW is seen.
#include <string>
#include <string_view>

namespace pelora::base {

// The variable's value, "" when it is unset or empty.
std::string EnvUtf8(const char* name);

// $HOME on POSIX systems, %USERPROFILE% on Windows; "" when not set.
std::string HomeDir();

// <home>/<name> joined with the platform's separator, or name itself (a
// path relative to the working folder) when the home folder is unknown.
std::string HomeSubdir(std::string_view name);

}  // namespace pelora::base
