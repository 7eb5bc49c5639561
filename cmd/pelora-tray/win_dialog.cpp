#include "cmd/pelora-tray/win_dialog.h"

#include <fmt/format.h>

#include "cmd/pelora-tray/server_control.h"
#include "cmd/pelora-tray/texts.h"
#include "internal/base/format.h"
#include "internal/tray/win_form.h"

namespace pelora::trayapp {

std::optional<DialogResult> RunSettingsDialog(const settings::Settings& s,
                                              const std::string& address, const std::string& token,
                                              const DialogEnv& env) {
  auto log = [&](const std::string& line) {
    if (env.log) env.log(line);
  };
  // Lengths only: the key and the token never reach the log.
  log(fmt::format("[settings] opening (key_len={} token_len={})", s.AgentToken.size(),
                  token.size()));
  DialogResult result;
  tray::FormWindow* form = nullptr;
  tray::FormWindow::Handlers h;
  h.close = [&] { log("[settings] WM_CLOSE"); };
  h.command = [&](int id) {
    switch (id) {
      case kIdOK:
        result.agentKey = form->Text(kIdKey);
        result.authToken = form->Text(kIdToken);
        result.autoStart = form->Checked(kIdAutoStart);
        result.language = LanguageOfEntry(form->Selection(kIdLanguage));
        result.ok = true;
        log(fmt::format("[settings] OK: key_len={} token_len={} autostart={} lang={}",
                        result.agentKey.size(), result.authToken.size(), result.autoStart,
                        base::Quote(result.language)));
        form->Done();
        break;
      case kIdCancel:
        log("[settings] Cancel");
        form->Done();
        break;
      case kIdCopy:
        if (!address.empty()) {
          // The token the dialog opened with: a regenerated one is not in
          // use until OK.
          std::string text = AddressWithToken(address, token);
          if (env.copy) env.copy(text);
          form->SetText(kIdAddress, translate("dlg.copied") + text);
        }
        break;
      case kIdRegenerate:
        if (auto fresh = env.generateToken ? env.generateToken() : base::Result<std::string>("");
            fresh && !fresh->empty()) {
          form->SetText(kIdToken, *fresh);
          log(fmt::format("[settings] token regenerated in dialog (len={})", fresh->size()));
        } else {
          log("[settings] token regeneration failed");
        }
        break;
      default:
        break;
    }
  };
  auto opened = tray::FormWindow::Open(SettingsDialogForm(s, address, token, env.iconFile),
                                       std::move(h), kIdKey);
  if (!opened) {
    log("[settings] CreateWindowExW failed — aborting dialog");
    return std::nullopt;
  }
  form = opened->get();
  log(fmt::format("[settings] dialog hwnd=0x{:X}", reinterpret_cast<uintptr_t>(form->window())));
  switch (form->Run()) {
    case tray::FormWindow::LoopEnd::kError:
      log("[settings] GetMessage error — closing dialog");
      break;
    case tray::FormWindow::LoopEnd::kQuit:
      log("[settings] WM_QUIT seen — closing dialog");
      break;
    case tray::FormWindow::LoopEnd::kVanished:
      log("[settings] dialog window vanished — closing pump");
      break;
    case tray::FormWindow::LoopEnd::kDone:
      break;
  }
  opened->reset();
  log(fmt::format("[settings] dialog closed ok={}", result.ok));
  if (!result.ok) return std::nullopt;
  return result;
}

}  // namespace pelora::trayapp
