#pragma once
// The commands that end servers and tunnel clients left over from an earlier
// run, before the tray starts its own: taskkill for the servers, wmic for the
// tunnel clients that carry the saved key (or, without a key, the free HTTP
// tunnels). Only the current user's processes are meant, and the key reaches
// the WMI condition only as escaped literal text.
#include <string>
#include <string_view>
#include <vector>

namespace pelora::trayapp {

// The text as the inside of a single-quoted WQL LIKE pattern that matches it
// literally: quotes doubled, backslashes doubled, the wildcards % and _ and
// the bracket [ put in brackets.
std::string WqlLikeLiteral(std::string_view text);

// Each command as its argument list (program first). user is the current
// user as DOMAIN\name ("" leaves out the user filter of taskkill).
std::vector<std::vector<std::string>> StaleKillCommands(std::string_view key, std::string_view user);

}  // namespace pelora::trayapp
