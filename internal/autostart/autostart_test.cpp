#include "internal/autostart/autostart.h"

#include <gtest/gtest.h>

#include "internal/win32/sim.h"

namespace pelora::autostart {
namespace {
namespace sim = win32::sim;
using Values = std::vector<std::pair<std::u16string, std::u16string>>;

struct AutostartTest : ::testing::Test {
  void SetUp() override { sim::Reset(); }
  // The Run key's values; every key opened on the way has been closed.
  Values run() {
    EXPECT_EQ(sim::OpenRegistryKeys(), 0);
    return sim::RegistryValues(kRunKey);
  }
};

TEST_F(AutostartTest, EnableWritesOneValueWithTheLatestPathAndDisableRemovesIt) {
  ASSERT_TRUE(disable());  // neither key nor value yet
  ASSERT_TRUE(enable("C:\\Program Files\\Pelora\\pelora-tray.exe"));
  // The path as given, also outside ASCII; no quotes, no arguments.
  ASSERT_TRUE(enable("C:\\Users\\张三\\Pelora\\pelora-tray.exe"));
  EXPECT_EQ(run(), (Values{{u"Pelora", u"C:\\Users\\张三\\Pelora\\pelora-tray.exe"}}));
  ASSERT_TRUE(disable());
  EXPECT_EQ(run(), Values{});
  ASSERT_TRUE(disable());  // the value is gone already
  EXPECT_EQ(run(), Values{});
}

TEST_F(AutostartTest, FailuresNameTheStepAndCloseTheKey) {
  struct Case {
    sim::Call fail;
    bool enabling;
    std::string want;
  } cases[] = {
      {sim::Call::kRegCreateKeyEx, true, "open startup registry key: Access is denied."},
      {sim::Call::kRegSetValueEx, true, "set startup value: Access is denied."},
      {sim::Call::kRegOpenKeyEx, false, "open startup registry key: Access is denied."},
      {sim::Call::kRegDeleteValue, false, "delete startup value: Access is denied."},
  };
  for (const auto& c : cases) {
    sim::Reset();
    ASSERT_TRUE(enable("C:\\old.exe"));
    sim::FailNext(c.fail);
    auto st = c.enabling ? enable("C:\\new.exe") : disable();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Nothing changed.
    EXPECT_EQ(run(), (Values{{u"Pelora", u"C:\\old.exe"}})) << c.want;
  }
}

}  // namespace
}  // namespace pelora::autostart
