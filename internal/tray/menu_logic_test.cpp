#include "internal/tray/menu_logic.h"

#include <gtest/gtest.h>

namespace pelora::tray {
namespace {
using namespace std::chrono_literals;

TEST(MenuLogic, CommandIDsByTableAndOrder) {
  MenuItem sep{.Separator = true};
  std::vector<MenuItem> items = {{"stop", "Stop"},       sep,
                                 {"autostart_off", "x"}, sep,
                                 {"settings", "x"},      {"copy_address", "x"},
                                 {"screenshot", "x"},    sep,
                                 {"exit", "x"},          {"later", "x"}};
  EXPECT_EQ(AssignCommandIDs(items),
            (std::vector<int>{2102, 2090, 2104, 2091, 2105, 2106, 2200, 2092, 2107, 2201}));
  EXPECT_EQ(AssignCommandIDs({{"start", "x"}, {"autostart_on", "x"}}),
            (std::vector<int>{2101, 2103}));
}

TEST(MenuLogic, OneMenuPerClick) {
  TriggerGate g;
  auto t0 = TriggerGate::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool opens;
  } steps[] = {{0ms, true},   {5ms, false},    {599ms, false},
               {600ms, true}, {1000ms, false}, {1300ms, true}};
  for (const auto& s : steps) EXPECT_EQ(g.Open(t0 + s.at), s.opens) << s.at.count();
}

TEST(MenuLogic, TooltipIsCutTo127UnitsWithoutHalfAPair) {
  EXPECT_EQ(TooltipUnits("Pelora — Running"), u"Pelora — Running");
  EXPECT_EQ(TooltipUnits(std::string(200, 'a')), std::u16string(127, u'a'));
  // 126 units, then a character outside the BMP (two units): the pair
  // would end at 128, so it is left out whole.
  auto cut = TooltipUnits(std::string(126, 'a') + "\U0001F600" + "b");
  EXPECT_EQ(cut, std::u16string(126, u'a'));
  auto fits = TooltipUnits(std::string(125, 'a') + "\U0001F600" + "b");
  EXPECT_EQ(fits.size(), 127u);
  EXPECT_EQ(TooltipUnits("运行中").size(), 3u);
}

TEST(MenuLogic, RebuildsWaitWhileTheMenuIsOpen) {
  RebuildGate g;
  EXPECT_TRUE(g.Request());
  g.MenuOpened();
  EXPECT_FALSE(g.Request());
  EXPECT_FALSE(g.Request());
  EXPECT_TRUE(g.MenuClosed());  // one rebuild for both requests
  EXPECT_TRUE(g.Request());
  g.MenuOpened();
  EXPECT_FALSE(g.MenuClosed());  // nothing was asked for meanwhile
}

}  // namespace
}  // namespace pelora::tray
