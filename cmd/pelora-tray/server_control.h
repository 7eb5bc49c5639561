#pragma once
// What the tray tells the server and what it reads back: the server's
// arguments for the user's settings, the log's masking of secrets, the
// addresses in the server's output lines, the shareable address and the menu
// for a state. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/settings/settings.h"
#include "internal/tray/tray.h"

namespace pelora::trayapp {

// Keys of the tunnel service that begin so are tunnel tokens (-kavio-token);
// any other key is an agent token (-kavio-agent-token).
inline constexpr std::string_view kTunnelTokenPrefix = "kvt_";

// -token <AuthToken> -verbose [-kavio-token|-kavio-agent-token <key>]
// [-kavio-subdomain <name>].
std::vector<std::string> ServerArgs(const settings::Settings& s);

// A secret as the log shows it: its first four characters (a key's kind)
// and "****"; a short one as "****" alone.
std::string Mask(std::string_view secret);
// The text with every occurrence of each non-empty secret masked.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);
// The argument list as the log shows it: "[a b c]", with the value after
// -token, -kavio-token and -kavio-agent-token masked.
std::string ArgsForLog(const std::vector<std::string>& args);

// What one line of the server's output tells the tray.
struct LineInfo {
  std::optional<std::string> localUI;    // "local UI: <address>"
  std::optional<std::string> publicURL;  // a public address, its query cut off
};
// domain: the tunnel service's domain name; a line holding it is a candidate.
LineInfo ReadServerLine(std::string_view line, std::string_view domain);

// The address to share: the public address with "token=" added when there
// is a token ("?" or, when the address has a query already, "&").
std::string AddressWithToken(std::string_view url, std::string_view token);

enum class State { kStopped, kStarting, kRunning };
// The nine menu items for a state (texts in the current language).
std::vector<tray::MenuItem> MenuPlan(State state, bool autoStart, bool haveURL);

}  // namespace pelora::trayapp
