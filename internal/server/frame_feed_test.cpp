// What a viewer's canvas holds lossily, and how refinement walks it: not
// before the delay, at most the budget per tick, every soft tile once, and
// nothing for what was drawn losslessly.
#include "internal/server/frame_feed.h"

#include <gtest/gtest.h>

#include <memory>

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using Clock = ViewerState::Clock;
using compress::kTile;

// A frame of kind k on a w x h desktop at picture gen that paints `soft`
// and `sharp` (kWhole with neither: the whole desktop, soft).
FrameFeed::Update frame(FrameFeed::Update::Kind k, int w, int h, uint64_t gen,
                        std::vector<protocol::Rect> soft = {},
                        std::vector<protocol::Rect> sharp = {}) {
  FrameFeed::Update u;
  u.kind = k;
  u.width = w;
  u.height = h;
  u.gen = gen;
  u.quality = 1;
  if (k == FrameFeed::Update::kWhole && soft.empty() && sharp.empty()) soft = {{0, 0, w, h}};
  u.painted = std::make_shared<const FrameFeed::Update::Painted>(
      FrameFeed::Update::Painted{std::move(sharp), std::move(soft)});
  return u;
}

size_t count(const std::vector<bool>& m) { return std::count(m.begin(), m.end(), true); }

TEST(Refine, ALargeSettleIsWalkedWithinTheBudgetEveryTileOnce) {
  constexpr int w = 1920, h = 1080, cols = (w + kTile - 1) / kTile, rows = (h + kTile - 1) / kTile;
  const auto t0 = Clock::now();
  ViewerState v;
  v.drawn(frame(FrameFeed::Update::kWhole, w, h, 1), t0);
  EXPECT_TRUE(v.Settled(t0 + FrameFeed::kRefineDelay - 1ms).empty()) << "refined before it settled";
  std::vector<int> times(size_t{cols} * rows);
  auto now = t0 + FrameFeed::kRefineDelay;
  int ticks = 0;
  for (auto m = v.Settled(now); !m.empty(); m = v.Settled(now += 33ms), ticks++) {
    ASSERT_LT(ticks, cols * rows) << "never done";
    ASSERT_LE(count(m), size_t{FrameFeed::kRefineTiles});
    for (size_t i = 0; i < m.size(); i++) times[i] += m[i];
    // The refinement the feed makes of these tiles, drawn.
    v.drawn(
        frame(FrameFeed::Update::kRegions, w, h, 1, {}, compress::MergeTiles(m, cols, rows, w, h)),
        now);
  }
  EXPECT_EQ(ticks, (cols * rows + FrameFeed::kRefineTiles - 1) / FrameFeed::kRefineTiles);
  EXPECT_EQ(std::count(times.begin(), times.end(), 1), cols * rows) << "a tile refined twice";
  EXPECT_FALSE(v.Soft());
}

TEST(Refine, WhatIsSoftAndSince) {
  constexpr int w = 320, h = 240, cols = w / kTile;
  const auto t0 = Clock::now(), later = t0 + 100ms, settled = t0 + FrameFeed::kRefineDelay;
  using K = FrameFeed::Update;
  ViewerState v;
  // Lossless throughout: nothing to refine.
  v.drawn(frame(K::kWhole, w, h, 1, {}, {{0, 0, w, h}}), t0);
  EXPECT_FALSE(v.Soft());
  EXPECT_TRUE(v.Settled(settled + 1s).empty());
  // One JPEG rectangle of two tiles, then one of them drawn lossily again
  // later: only the other has settled by the delay.
  v.drawn(frame(K::kRegions, w, h, 2, {{0, 0, 2 * kTile, kTile}}), t0);
  v.drawn(frame(K::kRegions, w, h, 3, {{kTile, 0, kTile, kTile}}), later);
  auto m = v.Settled(settled);
  ASSERT_EQ(count(m), 1u);
  EXPECT_TRUE(m[0]);
  EXPECT_EQ(count(v.Settled(later + FrameFeed::kRefineDelay)), 2u);
  // A PNG part over a soft tile makes it sharp.
  v.drawn(frame(K::kRegions, w, h, 4, {}, {{0, 0, kTile, kTile}}), later);
  m = v.Settled(settled + 1s);
  ASSERT_EQ(count(m), 1u);
  EXPECT_TRUE(m[1]);
  // A video frame leaves all of it soft; a new size starts afresh.
  FrameFeed::Update video;
  video.kind = K::kVideo;
  video.width = w;
  video.height = h;
  v.drawn(video, later);
  EXPECT_EQ(count(v.Settled(settled + 1s, cols * 100)), size_t{cols} * ((h + kTile - 1) / kTile));
  v.drawn(frame(K::kRegions, 2 * w, h, 5, {}, {{0, 0, kTile, kTile}}), later);
  EXPECT_FALSE(v.Soft());
}

}  // namespace
}  // namespace pelora::server
