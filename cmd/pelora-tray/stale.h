#pragma once
// Ending servers and tunnel clients left over from an earlier run, before
// the tray starts its own: taskkill for the current user's servers, and the
// current user's tunnel clients that carry the saved key (or, without a key,
// the free HTTP tunnels), found in the process list by their command lines.
// The key is compared as plain text; it never becomes part of a query or a
// command.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::trayapp {

// The taskkill command for the servers as its argument list (program
// first). user is the current user as DOMAIN\name ("" leaves out the user
// filter).
std::vector<std::string> StaleServerKill(std::string_view user);

// Whether an executable's file name is one the tunnel client ships under
// (any letter case).
bool IsTunnelClientExe(std::string_view exeName);

// Whether a process is a tunnel client to end: its executable is a tunnel
// client's and its command line
// carries the key, or, for the empty key, is a free HTTP tunnel (a "-p "
// without "-k " and without "--tcp-ports").
bool IsStaleClient(std::string_view exeName, std::string_view commandLine, std::string_view key);

#ifdef _WIN32
// Ends the current user's processes that IsStaleClient picks; returns how
// many were ended. Each is logged without its command line.
int EndStaleClients(std::string_view key, const std::function<void(const std::string&)>& log);
#endif

}  // namespace pelora::trayapp
