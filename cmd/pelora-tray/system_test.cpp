// The tray's system-facing routines that run through our own layers: the
// stale-process commands with the key escaped, and the clipboard through the
// simulated Win32 clipboard.
#include <gtest/gtest.h>

#include "cmd/pelora-tray/clipboard.h"
#include "cmd/pelora-tray/stale.h"
#include "internal/win32/sim.h"

namespace pelora::trayapp {
namespace {
namespace sim = win32::sim;

TEST(Stale, TheKeyIsLiteralTextInTheCondition) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"kva_abc123", "kva[_]abc123"},
      {"a'b", "a''b"},
      {"x' or name like '%", "x'' or name like ''[%]"},
      {"50%[x]\\y", "50[%][[]x]\\\\y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WqlLikeLiteral(c.in), c.want) << c.in;

  using Cmds = std::vector<std::vector<std::string>>;
  const std::string names = "(name='kavio-client.exe' or name='kavio-client-windows-amd64.exe')";
  EXPECT_EQ(StaleKillCommands("kvt_k'1", "PC\\ann"),
            (Cmds{{"taskkill", "/F", "/IM", "pelora-server.exe", "/FI", "USERNAME eq PC\\ann"},
                  {"wmic", "process", "where", names + " and commandline like '%kvt[_]k''1%'", "call", "terminate"}}));
  EXPECT_EQ(StaleKillCommands("", ""),
            (Cmds{{"taskkill", "/F", "/IM", "pelora-server.exe"},
                  {"wmic", "process", "where",
                   names + " and commandline like '%-p %' and not commandline like '%-k %' and not commandline "
                           "like '%--tcp-ports%'",
                   "call", "terminate"}}));
}

TEST(Clipboard, UnicodeTextOrNothingAndNoLeak) {
  sim::Reset();
  copyToClipboardWindows("地址 https://pc.relay.example?token=abc");
  EXPECT_EQ(sim::ClipboardUnicode(), std::u16string(u"地址 https://pc.relay.example?token=abc") + u'\0');
  EXPECT_EQ(sim::LiveGlobalBlocks(), 1);  // the clipboard's own

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
    bool kept;  // the old content stays (else the clipboard was emptied first)
  } cases[] = {
      {"clipboard held by another program", [] { sim::HoldClipboard(true); }, "x", true},
      {"no memory", [] { sim::FailNext(sim::Call::kGlobalAlloc); }, "x", true},
      {"lock fails", [] { sim::FailNext(sim::Call::kGlobalLock); }, "x", true},
      {"set fails", [] { sim::FailNext(sim::Call::kSetClipboardData); }, "x", false},
      {"too long", [] {}, std::string(65535, 'a'), true},
  };
  for (const auto& c : cases) {
    sim::Reset();
    sim::PutClipboard(win32::kCfUnicodeText, {'o', 0, 0, 0});
    c.arrange();
    copyToClipboardWindows(c.text);
    if (c.kept) {
      EXPECT_EQ(sim::ClipboardUnicode(), std::u16string(u"o") + u'\0') << c.what;
    } else {
      EXPECT_EQ(sim::ClipboardUnicode(), std::nullopt) << c.what;
    }
    EXPECT_EQ(sim::LiveGlobalBlocks(), c.kept ? 1 : 0) << c.what;  // nothing leaked
  }
  sim::Reset();
  copyToClipboardWindows(std::string(65534, 'a'));  // 65,535 units with the terminator
  EXPECT_EQ(sim::ClipboardUnicode()->size(), 65535u);
}

}  // namespace
}  // namespace pelora::trayapp
