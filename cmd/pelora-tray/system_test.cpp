// The tray's system-facing routines that run through our own layers: which
// left-over processes are ended, and the clipboard through the simulated
// Win32 clipboard.
#include <gtest/gtest.h>

#include "cmd/pelora-tray/clipboard.h"
#include "cmd/pelora-tray/stale.h"
#include "internal/win32/sim.h"

namespace pelora::trayapp {
namespace {
namespace sim = win32::sim;

TEST(Stale, ServersOfTheUserAndClientsOfTheKey) {
  EXPECT_EQ(StaleServerKill("PC\\ann"),
            (std::vector<std::string>{"taskkill", "/F", "/IM", "pelora-server.exe", "/FI",
                                      "USERNAME eq PC\\ann"}));
  EXPECT_EQ(StaleServerKill(""),
            (std::vector<std::string>{"taskkill", "/F", "/IM", "pelora-server.exe"}));

  struct Case {
    std::string exe, cmd, key;
    bool end;
  } cases[] = {
      {"kavio-client.exe", R"("C:\k\kavio-client.exe" -k kvt_abc -p 8080)", "kvt_abc", true},
      {"KAVIO-CLIENT.EXE", "kavio-client.exe -k kvt_abc -p 8080", "kvt_abc", true},
      {"kavio-client-windows-amd64.exe", "x -k kvt_abc", "kvt_abc", true},
      {"kavio-client.exe", "kavio-client.exe -k kvt_other -p 8080", "kvt_abc", false},
      {"kavio-client.exe", "kavio-client.exe -k KVT_ABC -p 8080", "kvt_abc", false},  // another key
      {"pelora-server.exe", "pelora-server.exe -kavio-agent-token kvt_abc", "kvt_abc", false},
      // A key with the characters a query would treat specially is text.
      {"kavio-client.exe", "kavio-client.exe -k a'b%_[c] -p 1", "a'b%_[c]", true},
      {"kavio-client.exe", "kavio-client.exe -k abXc -p 1", "a_c", false},
      // No key: the free HTTP tunnels only.
      {"kavio-client.exe", "kavio-client.exe -p 8080", "", true},
      {"kavio-client.exe", "kavio-client.exe -k kvt_abc -p 8080", "", false},
      {"kavio-client.exe", "kavio-client.exe -p 8080 --tcp-ports 22", "", false},
      {"kavio-client.exe", "kavio-client.exe --stop", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsStaleClient(c.exe, c.cmd, c.key), c.end) << c.exe << " " << c.cmd;
}

TEST(Clipboard, UnicodeTextOrNothingAndNoLeak) {
  sim::Reset();
  copyToClipboardWindows("地址 https://pc.relay.example?token=abc");
  EXPECT_EQ(sim::ClipboardUnicode(),
            std::u16string(u"地址 https://pc.relay.example?token=abc") + u'\0');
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
