// The Windows side of kavio-client's tray and settings modes.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cmd/client/kavio_tray.h"
#include "cmd/client/settings_form.h"
#include "cmd/client/tray_config.h"
#include "cmd/client/tray_modes.h"
#include "internal/base/utf8_path.h"
#include "internal/process/child.h"
#include "internal/tray/icon.h"
#include "internal/tray/win_form.h"
#include "internal/tray/win_tray.h"
#include "internal/wire/endpoints.h"

namespace pelora::clientcmd {
namespace {

std::string DefaultServerOr(const std::string& s) {
  return s.empty() ? wire::CurrentEndpoints().server : s;
}

// The icon's picture beside the configuration (written the first time).
std::string IconPath() {
  auto config = ConfigPath();
  if (!config) return "";
  auto file = base::PathFromUtf8(*config).parent_path() / "kavio.ico";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string bytes = tray::IconFile();
    if (!out.write(bytes.data(), std::streamsize(bytes.size()))) return "";
  }
  return base::Utf8FromPath(file);
}

// Items the view hides are left out; a blank ID is a separator.
std::vector<tray::MenuItem> MenuOf(const TrayView& v) {
  std::vector<tray::MenuItem> out;
  for (const auto& i : v.items) {
    if (i.hidden) continue;
    tray::MenuItem m;
    if (i.id.empty()) {
      m.Separator = true;
    } else {
      m.ID = i.id;
      m.Label = i.title;
      m.Disabled = i.disabled;
    }
    out.push_back(m);
  }
  return out;
}

// The console window belongs to this process alone (started from the log-on
// entry or a double click, not from a command prompt): hide it. The tunnel
// child shares it, so its break still arrives.
void HideOwnConsole() {
  DWORD pids[2];
  if (::GetConsoleProcessList(pids, 2) == 1) {
    if (HWND w = ::GetConsoleWindow()) ::ShowWindow(w, SW_HIDE);
  }
}

}  // namespace

int RunTrayMode(const TrayModeOptions& o) {
  if (o.hideConsole) HideOwnConsole();
  const std::string exe = o.exePath.empty() ? process::SelfExecutable() : o.exePath;
  const std::string server = DefaultServerOr(o.defaultServer);

  tray::WinTrayOptions to;
  to.lockName = o.lockName;
  to.alreadyRunning = "kavio tray is already running";
  to.className = "KavioTrayClass";
  to.guid = "b3e9f2a4-57c1-4d06-8e3a-91f4c0d27b68";
  to.iconFile = IconPath();
  to.log = [](const std::string&) {};  // its lines go to standard output only
  tray::WinTray icon(to);

  KavioTray::Deps d;
  d.load = [server](TrayConfig* c) { return LoadConfig(c, server); };
  d.exePath = exe;
  d.defaultServer = server;
  d.env = process::Environment();
  d.hideChild = true;
  d.autoStartEnabled = AutoStartEnabled;
  d.setAutoStart = [exe](bool on) { return SetAutoStart(on, exe); };
  d.runSettings = [exe] {
    // A window of its own, in a process of its own: the icon stays usable.
    auto child =
        process::ChildProcess::Start({exe, {exe, "settings"}, process::Environment(), true});
    if (!child) return false;
    char sink[1024];
    process::ChildProcess::Stream from;
    while ((*child)->Read(sink, sizeof sink, &from) > 0) {
    }
    (*child)->Wait();
    return true;
  };
  d.quit = [&icon] { icon.Stop(); };
  KavioTray* app = nullptr;
  d.changed = [&icon, &app] {
    if (!app) return;
    TrayView v = app->View();
    icon.SetMenu(MenuOf(v));
    icon.SetTooltip(v.tooltip);
  };
  KavioTray tray(d);
  app = &tray;
  if (auto st = icon.Claim(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  icon.SetCallback([&tray](const std::string& id) { tray.Click(id); });
  d.changed();  // the stopped view before the icon shows
  tray.Ready();
  auto st = icon.Run();
  tray.Shutdown();
  if (!st) {
    std::fprintf(stderr, "kavio tray: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int RunSettingsMode(const std::string& defaultServer) {
  const std::string server = DefaultServerOr(defaultServer);
  TrayConfig c;
  (void)LoadConfig(&c, server);  // errors: the defaults stand in
  bool saved = false;
  tray::FormWindow* form = nullptr;
  tray::FormWindow::Handlers h;
  h.command = [&](int id) {
    if (id == kSetCancel) {
      form->Done();
      return;
    }
    if (id != kSetSave) return;
    SettingsFields f{form->Text(kSetKey),           form->Text(kSetPort),
                     form->Text(kSetServer),        form->Text(kSetHost),
                     form->Text(kSetTCPPorts),      form->Checked(kSetP2P),
                     form->Checked(kSetAutoConnect)};
    auto check = CheckSettings(f);
    std::optional<SettingsMessage> message = check.message;
    if (check.config) {
      if (auto st = SaveConfig(*check.config); !st) {
        message = SaveFailedMessage(st.error().message());
      } else {
        saved = true;
        form->Done();
        return;
      }
    }
    form->ShowMessage(
        message->title, message->text,
        message->warning ? tray::FormWindow::Icon::kWarning : tray::FormWindow::Icon::kError);
  };
  auto opened = tray::FormWindow::Open(SettingsForm(c), std::move(h), kSetKey);
  if (!opened) {
    std::fprintf(stderr, "kavio settings: %s\n", opened.error().message().c_str());
    return 1;
  }
  form = opened->get();
  form->Run();
  return saved ? 0 : 1;
}

}  // namespace pelora::clientcmd
