#include "cmd/pelora-tray/stale.h"

namespace pelora::trayapp {

std::string WqlLikeLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\'':
        out += "''";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
      case '_':
      case '[':
        out += '[';
        out += c;
        out += ']';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::vector<std::string>> StaleKillCommands(std::string_view key, std::string_view user) {
  std::vector<std::string> taskkill = {"taskkill", "/F", "/IM", "pelora-server.exe"};
  if (!user.empty()) {
    taskkill.push_back("/FI");
    taskkill.push_back("USERNAME eq " + std::string(user));
  }
  // Both names the tunnel client ships under.
  const std::string names = "(name='kavio-client.exe' or name='kavio-client-windows-amd64.exe')";
  std::string cond = key.empty()
                         ? names + " and commandline like '%-p %' and not commandline like '%-k %' and "
                                   "not commandline like '%--tcp-ports%'"
                         : names + " and commandline like '%" + WqlLikeLiteral(key) + "%'";
  return {taskkill, {"wmic", "process", "where", cond, "call", "terminate"}};
}

}  // namespace pelora::trayapp
