#pragma once
// The tray's screenshot command: the running server's /api/screenshot, at
// its local address first and then at its public address, saved as a PNG in
// the user's pictures folder. The tray takes no picture itself. Safe from any
// thread; each call does its own requests and holds no shared state.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::trayapp {

// A screenshot larger than this is refused (a cut PNG is a broken picture).
inline constexpr size_t kMaxScreenshotBytes = 64 << 20;
// The whole exchange with one address, body included.
inline constexpr std::chrono::seconds kScreenshotLimit{20};

// The addresses to ask, in order: the local address, then the public one,
// each without trailing "/"; unknown (empty) ones are left out.
std::vector<std::string> ScreenshotTargets(const std::string& localUIURL,
                                           const std::string& publicURL);

// The picture from the first target that gives a non-empty 200 reply; else
// the last error ("no screenshot endpoint available (server not running?)"
// when there is no target). log gets one line per failed target. No line and
// no error shows the token: it is masked wherever an address carries it.
base::Result<std::string> FetchScreenshot(const std::vector<std::string>& targets,
                                          const std::string& token,
                                          const std::function<void(const std::string&)>& log);

// The folder for pictures, created when needed, never failing: home's
// Pictures/Pelora, else home's Pelora, else home itself; the temporary
// folder when there is no home ("" home).
std::string ScreenshotDir(const std::string& home);

// Writes the bytes as they are to "pelora-YYYYMMDD-HHMMSS.png" (local time
// `when`) in dir; a second picture within the same second gets "-2", "-3"
// ... before ".png" instead of replacing the first. The file's path, or why
// it could not be written.
base::Result<std::string> SaveScreenshotPNG(const std::string& bytes, const std::string& dir,
                                            std::time_t when);

// What the command does without a server: there is no capture of our own.
base::Status LocalScreenshotFallback(const std::string& home);

}  // namespace pelora::trayapp
