#include "cmd/pelora-tray/stale.h"

#include "internal/base/text.h"

namespace pelora::trayapp {

std::vector<std::string> StaleServerKill(std::string_view user) {
  std::vector<std::string> taskkill = {"taskkill", "/F", "/IM", "pelora-server.exe"};
  if (!user.empty()) {
    taskkill.push_back("/FI");
    taskkill.push_back("USERNAME eq " + std::string(user));
  }
  return taskkill;
}

bool IsTunnelClientExe(std::string_view exeName) {
  std::string name = base::ToLower(exeName);
  return name == "kavio-client.exe" || name == "kavio-client-windows-amd64.exe";
}

bool IsStaleClient(std::string_view exeName, std::string_view commandLine, std::string_view key) {
  if (!IsTunnelClientExe(exeName)) return false;
  auto has = [&](std::string_view part) {
    return commandLine.find(part) != std::string_view::npos;
  };
  if (key.empty()) return has("-p ") && !has("-k ") && !has("--tcp-ports");
  return has(key);
}

}  // namespace pelora::trayapp
