#include "cmd/client/settings_form.h"

#include <charconv>

namespace pelora::clientcmd {

namespace {

constexpr int kLeft = 16, kLabelWidth = 196, kFieldLeft = 220, kFieldWidth = 210, kTop = 16,
              kRow = 32;

}  // namespace

tray::Form SettingsForm(const TrayConfig& c) {
  tray::Form f;
  f.className = "KavioSettingsWindow";
  f.title = "kavio 设置";
  f.width = 460;
  f.height = 340;
  f.fontFace = "Segoe UI";
  f.fontHeight = -13;
  f.staticColour = 0x202020;
  f.enterCommand = kSetSave;
  f.escapeCommand = kSetCancel;
  struct Row {
    const char* label;
    int id;
    std::string value;  // for edits
    unsigned flags;
    const char* cue;
    bool checked;
  };
  const Row rows[] = {
      {"Key (认证 Token):", kSetKey, c.Key, tray::kTabStop | tray::kAutoScroll | tray::kClientEdge,
       "必填 (quillon PAT 或公开 token)", false},
      {"本地服务端口 (-p):", kSetPort, std::to_string(c.Port),
       tray::kTabStop | tray::kNumber | tray::kClientEdge, "", false},
      {"服务器地址 (-s):", kSetServer, c.Server,
       tray::kTabStop | tray::kAutoScroll | tray::kClientEdge, "", false},
      {"本地服务地址 (--host):", kSetHost, c.Host,
       tray::kTabStop | tray::kAutoScroll | tray::kClientEdge, "", false},
      {"TCP 转发端口 (--tcp-ports):", kSetTCPPorts, c.TCPPorts,
       tray::kTabStop | tray::kAutoScroll | tray::kClientEdge, "如 22,3389", false},
      {"P2P 直连:", kSetP2P, "", tray::kTabStop | tray::kCheckBox, "", c.P2P},
      {"启动时自动连接:", kSetAutoConnect, "", tray::kTabStop | tray::kCheckBox, "", c.AutoConnect},
  };
  int y = kTop;
  int label = kSetLabels;
  for (const auto& r : rows) {
    tray::FormControl l;
    l.id = label++;
    l.cls = "STATIC";
    l.text = r.label;
    l.x = kLeft, l.y = y + 4, l.width = kLabelWidth, l.height = 20;
    f.controls.push_back(l);
    tray::FormControl field;
    field.id = r.id;
    field.cls = (r.flags & tray::kCheckBox) ? "BUTTON" : "EDIT";
    field.text = r.value;
    field.flags = r.flags;
    field.cue = r.cue;
    field.checked = r.checked;
    field.x = kFieldLeft, field.y = y, field.width = kFieldWidth, field.height = 24;
    f.controls.push_back(field);
    y += kRow;
  }
  auto button = [&](int id, const char* text, int x, unsigned extra) {
    tray::FormControl b;
    b.id = id;
    b.cls = "BUTTON";
    b.text = text;
    b.flags = tray::kTabStop | extra;
    b.x = x, b.y = y + 8, b.width = 100, b.height = 30;
    f.controls.push_back(b);
  };
  button(kSetSave, "保存", kFieldLeft, tray::kDefaultButton);
  button(kSetCancel, "取消", kFieldLeft + kFieldWidth - 100, 0);
  return f;
}

SettingsCheck CheckSettings(const SettingsFields& f) {
  SettingsCheck out;
  if (f.key.empty()) {
    out.message = SettingsMessage{"提示", "Key 不能为空", true};
    return out;
  }
  // The port field takes digits only; an empty one is 0 (no local HTTP
  // service), anything above 65535 is refused rather than cut.
  int64_t port = 0;
  if (!f.port.empty()) {
    auto [end, ec] = std::from_chars(f.port.data(), f.port.data() + f.port.size(), port);
    if (ec != std::errc() || end != f.port.data() + f.port.size() || port < 0 || port > 65535) {
      out.message = SettingsMessage{"提示", "本地服务端口须在 0 到 65535 之间", true};
      return out;
    }
  }
  TrayConfig c;
  c.Key = f.key;
  c.Port = port;
  c.Server = f.server;
  c.Host = f.host;
  c.TCPPorts = f.tcpPorts;
  c.P2P = f.p2p;
  c.AutoConnect = f.autoConnect;
  out.config = c;
  return out;
}

SettingsMessage SaveFailedMessage(const std::string& error) {
  return {"错误", "保存失败: " + error, false};
}

}  // namespace pelora::clientcmd
