#include "cmd/pelora-tray/server_control.h"

#include <regex>

#include "cmd/pelora-tray/texts.h"
#include "internal/base/text.h"

namespace pelora::trayapp {

std::vector<std::string> ServerArgs(const settings::Settings& s) {
  std::vector<std::string> a = {"-token", s.AuthToken, "-verbose"};
  if (!s.AgentToken.empty()) {
    a.push_back(s.AgentToken.starts_with(kTunnelTokenPrefix) ? "-kavio-token"
                                                             : "-kavio-agent-token");
    a.push_back(s.AgentToken);
  }
  if (!s.Subdomain.empty()) {
    a.push_back("-kavio-subdomain");
    a.push_back(s.Subdomain);
  }
  return a;
}

std::string Mask(std::string_view secret) {
  if (secret.size() < 8) return "****";
  return std::string(secret.substr(0, 4)) + "****";
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    const std::string masked = Mask(s);
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + masked.size())) {
      text.replace(at, s.size(), masked);
    }
  }
  return text;
}

std::string ArgsForLog(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    bool secret = i > 0 && (args[i - 1] == "-token" || args[i - 1] == "-kavio-token" ||
                            args[i - 1] == "-kavio-agent-token");
    out += secret ? Mask(args[i]) : args[i];
  }
  return out + "]";
}

LineInfo ReadServerLine(std::string_view line, std::string_view domain) {
  static const std::regex localUI(R"(local UI:\s*(https?://\S+))");
  static const std::regex address(R"(https?://[^\s]+)");
  LineInfo info;
  const std::string text(line);
  std::smatch m;
  if (std::regex_search(text, m, localUI)) info.localUI = m[1];
  const std::string lower = base::ToLower(text);
  bool candidate = lower.find("public url") != std::string::npos ||
                   lower.find("open in browser") != std::string::npos ||
                   (!domain.empty() && text.find(domain) != std::string::npos);
  if (!candidate || !std::regex_search(text, m, address)) return info;
  std::string url = m[0];
  // The free-mode notice shows a placeholder ("/<code>"), not an address.
  if (url.find('<') != std::string::npos) return info;
  if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
  info.publicURL = url;
  return info;
}

std::string AddressWithToken(std::string_view url, std::string_view token) {
  std::string out(url);
  if (!token.empty()) {
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += "token=";
    out += token;
  }
  return out;
}

std::vector<tray::MenuItem> MenuPlan(State state, bool autoStart, bool haveURL) {
  const bool active = state != State::kStopped;
  tray::MenuItem sep;
  sep.Separator = true;
  return {
      {active ? "stop" : "start", translate(active ? "menu.stop" : "menu.start")},
      sep,
      {autoStart ? "autostart_off" : "autostart_on", translate("menu.autostart"), false, autoStart},
      sep,
      {"settings", translate("menu.settings")},
      {"copy_address", translate("menu.copy"), !haveURL},
      {"screenshot", translate("menu.screenshot"), state != State::kRunning},
      sep,
      {"exit", translate("menu.exit")},
  };
}

}  // namespace pelora::trayapp
