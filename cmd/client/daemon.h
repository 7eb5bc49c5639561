#pragma once
// The daemon's three stages and its PID file, one implementation per
// platform (posix_daemon.cpp, win_daemon.cpp).
//
//   starter      (KORVA_DAEMON unset)  starts the first child, prints where
//                the log is, waits briefly for the PID file, exits
//   first child  (KORVA_DAEMON=1)      starts the daemon in a new session, exits
//   daemon       (KORVA_DAEMON=2)      output to the log; runs the tunnel
//
// The PID file lives in the user's own state folder (~/.kavio), is written
// atomically without following links, and is for --stop: it signals the
// process only when that process is a kavio-client. The functions that end
// the process say so; all run on the main thread before or after the tunnel.
#include <string>
#include <vector>

namespace pelora::clientcmd {

std::string PIDFilePath();    // "" when the home folder is unknown
std::string DaemonLogPath();  // kavio-client.log in the temporary folder

void WritePIDFile();
void RemovePIDFile();

[[noreturn]] void StartDaemon(const std::vector<std::string>& args);
[[noreturn]] void DaemonFork2(const std::vector<std::string>& args);
void RedirectStdio();
[[noreturn]] void StopDaemon();

// The signals that stop the tunnel.
std::vector<int> StopSignals();

}  // namespace pelora::clientcmd
