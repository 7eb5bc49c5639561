#include "cmd/pelora-tray/texts.h"

#include <atomic>
#include <map>
#include <string>

#include "internal/wire/endpoints.h"

namespace pelora::trayapp {
namespace {

struct Pair {
  std::string en, zh;
};

// The free-mode address form shown in the settings hint.
std::string freeAddressForm() {
  std::string host = wire::CurrentEndpoints().free_host;
  if (auto colon = host.find(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);  // the form names the service, not its port
  }
  return "https://" + host + "/<code>";
}

const std::map<std::string, Pair, std::less<>>& table() {
  static const auto* t = [] {
    const std::string addr = freeAddressForm();
    return new std::map<std::string, Pair, std::less<>>{
        {"menu.start", {"Start", "启动"}},
        {"menu.stop", {"Stop", "停止"}},
        {"menu.autostart", {"Auto-start on boot", "开机自动启动"}},
        {"menu.settings", {"Settings...", "设置..."}},
        {"menu.copy", {"Copy Address", "复制地址"}},
        {"menu.screenshot", {"Screenshot", "截图"}},
        {"menu.exit", {"Exit", "退出"}},
        {"tip.stopped", {"Stopped", "已停止"}},
        {"tip.starting", {"Starting…", "启动中…"}},
        {"tip.running", {"Running", "运行中"}},
        {"tip.waitingURL", {"Running (waiting for URL…)", "运行中（等待公网地址…）"}},
        {"tip.noServer", {"Error (server not found)", "错误（找不到服务端程序）"}},
        {"tip.noStart", {"Error (could not start)", "错误（启动失败）"}},
        {"tip.noURL", {"No URL yet (server not ready)", "暂无地址（服务端未就绪）"}},
        {"tip.copied", {"Address copied!", "地址已复制！"}},
        {"tip.shotSaving", {"Taking screenshot…", "正在截图…"}},
        {"tip.shotSaved", {"Screenshot saved: %s", "截图已保存：%s"}},
        {"tip.shotFail", {"Screenshot failed", "截图失败"}},
        {"dlg.title", {"Pelora Settings", "Pelora 设置"}},
        {"dlg.subtitle", {"Browser-accessible remote desktop", "浏览器即可访问的远程桌面"}},
        {"dlg.groupConn", {"Connection", "连接"}},
        {"dlg.groupGeneral", {"General", "通用"}},
        {"dlg.addrLabel", {"Current Address", "当前地址"}},
        {"dlg.key", {"Kavio Key:", "Kavio 密钥："}},
        {"dlg.token", {"Access Token:", "访问令牌："}},
        {"dlg.tokenHint",
         {"click Regenerate (or clear + OK) for a new token",
          "点击「重新生成」，或清空后确定，都会生成新令牌"}},
        {"dlg.btnRegen", {"Regenerate", "重新生成"}},
        {"dlg.regenDone",
         {"New token generated (copied to clipboard):", "已生成新令牌（已复制到剪贴板）："}},
        {"dlg.language", {"Language:", "语言："}},
        {"dlg.autostart", {" Start Pelora on system boot", " 开机自动启动 Pelora"}},
        {"dlg.autostartQ",
         {"Start Pelora automatically on system boot?", "是否开机自动启动 Pelora？"}},
        {"dlg.hint",
         {"Enter your Kavio key to bind a permanent subdomain. Leave it EMPTY to use the free "
          "Kavio "
          "proxy-address mode (random " +
              addr +
              " URL, valid ~24h).\nThe access token is generated "
              "automatically on first run. Click Regenerate to rotate it: old share URLs stop "
              "working.",
          "填写 Kavio 密钥可绑定固定子域名；留空则使用 Kavio 免费代理地址模式（随机 " + addr +
              " 地址，约 24 "
              "小时有效）。\n访问令牌在首次运行时自动生成；点击「重新生成」可更换令牌，"
              "旧的分享链接随即失效。"}},
        {"dlg.addrNone", {"Address: (not available)", "地址：（暂无）"}},
        {"dlg.btnCopy", {"Copy Address", "复制地址"}},
        {"dlg.copied", {"✓ Copied: ", "✓ 已复制："}},
        {"dlg.ok", {"OK", "确定"}},
        {"dlg.cancel", {"Cancel", "取消"}},
        {"dlg.copyHint",
         {"Current address — select the text and press Ctrl+C to copy, or click OK to copy "
          "automatically:",
          "当前地址 —— 可选中文字后按 Ctrl+C 复制，点“确定”自动复制："}},
        {"dlg.copyFallback",
         {"Automatic copy failed (no clipboard tool). Select the address below and press Ctrl+C:",
          "自动复制失败（系统缺少剪贴板工具）。请选中下面的地址后按 Ctrl+C 复制："}},
        {"dlg.now", {"Auto-start on boot:", "开机自动启动："}},
        {"dlg.stOn", {"enabled", "已启用"}},
        {"dlg.stOff", {"disabled", "已停用"}},
        {"dlg.okEnable", {"OK = enable, Cancel = disable", "点“确定”= 启用 · 点“取消”= 停用"}},
        {"msg.serverOnly",
         {"no GUI/tray environment detected — running in server-only mode (press Ctrl+C to stop).",
          "未检测到图形界面/托盘环境 —— 已进入无界面服务模式（按 Ctrl+C 停止）。"}},
        {"msg.serverOnlyURL", {"Pelora public URL:", "Pelora 公网访问地址："}},
        {"lang.auto", {"Auto (system)", "自动（跟随系统）"}},
        {"lang.en", {"English", "English"}},
        {"lang.zh", {"中文", "中文"}},
    };
  }();
  return *t;
}

std::atomic<bool> chinese{false};

}  // namespace

void SetUILanguage(std::string_view code) { chinese = code == "zh"; }
std::string UILanguage() { return chinese ? "zh" : "en"; }

std::string translate(std::string_view key) {
  const auto& t = table();
  auto it = t.find(key);
  if (it == t.end()) return std::string(key);
  return chinese ? it->second.zh : it->second.en;
}

std::string Tooltip(std::string_view key) { return "Pelora — " + translate(key); }

std::string ChooseLanguage(std::string_view setting, std::string_view systemLang) {
  std::string_view code = setting == "en" || setting == "zh" ? setting : systemLang;
  return code == "zh" ? "zh" : "en";
}

std::string LanguageFromLangID(unsigned langID) {
  return langID != 0 && (langID & 0x3FF) == 4 ? "zh" : "en";
}

size_t TextCount() { return table().size(); }

}  // namespace pelora::trayapp
