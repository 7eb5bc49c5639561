#include "internal/server/video_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelora::server {
namespace {

using Step = VideoSwitch::Step;

// Ticks written as letters: M most of the screen changed, p a part of it,
// s nothing, n a picture the viewer cannot be compared with (joined,
// resized). Expected steps: P pictures, E enter, V video, N nothing, L leave.
std::string run(VideoSwitch& sw, std::string_view ticks) {
  std::string out;
  for (char t : ticks) {
    const double share = t == 'M' ? 0.9 : t == 'p' ? 0.1 : 0.0;
    switch (sw.Tick(share, t != 'n')) {
      case Step::kPictures:
        out += 'P';
        break;
      case Step::kEnter:
        out += 'E';
        break;
      case Step::kVideo:
        out += 'V';
        break;
      case Step::kNone:
        out += 'N';
        break;
      case Step::kLeave:
        out += 'L';
        break;
    }
  }
  return out;
}

TEST(VideoSwitch, EntersOnSustainedMotionAndLeavesWhenItStops) {
  // At 10 frames a second: a streak ends after 2 unchanged ticks, video
  // ends after 4 ticks without most of the screen changing.
  const auto period = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    std::string ticks, want;
  } cases[] = {
      {"joining is not motion", "nMM", "PPP"},
      {"three big changes enter", "MMMM", "PPEV"},
      {"a part changing breaks the streak", "MMpMMM", "PPPPPE"},
      {"a short pause does not", "MMsMM", "PPPEV"},
      {"a long pause does", "MMssMM", "PPPPPP"},
      {"still in video sends nothing, then leaves", "MMMsssMs", "PPENNNVN"},
      {"leaves after the calm", "MMMssss", "PPENNNL"},
      {"parts changing in video go on as video, then leave", "MMMpppp", "PPEVVVL"},
      {"a resize in video starts a new stream", "MMMnM", "PPEEV"},
      {"after leaving, motion must build up again", "MMMssssMMM", "PPENNNLPPE"},
  };
  for (const auto& c : cases) {
    VideoSwitch sw(period);
    EXPECT_EQ(run(sw, c.ticks), c.want) << c.name;
  }
}

TEST(VideoSwitch, ASecondLookThatFindsNothingCountsNothing) {
  VideoSwitch sw(std::chrono::milliseconds(100));
  EXPECT_EQ(run(sw, "MMM"), "PPE");
  for (int i = 0; i < 10; i++) EXPECT_EQ(sw.Tick(0, true, true), Step::kNone);
  EXPECT_EQ(sw.Tick(0.9, true, true), Step::kVideo);  // found the next picture
  EXPECT_EQ(run(sw, "sss"), "NNN");
  EXPECT_EQ(run(sw, "s"), "L");  // the fourth calm tick, second looks not counted
}

TEST(VideoSwitch, TimesFollowThePace) {
  VideoSwitch sw(std::chrono::milliseconds(33));
  // 400 ms at 30 frames a second: 12 calm ticks.
  EXPECT_EQ(run(sw, "MMM" + std::string(11, 's')), "PPE" + std::string(11, 'N'));
  EXPECT_EQ(run(sw, "s"), "L");
  sw.Retune(std::chrono::milliseconds(200));  // 5 frames a second: 2 ticks
  EXPECT_EQ(run(sw, "MMMss"), "PPENL");
}

}  // namespace
}  // namespace pelora::server
