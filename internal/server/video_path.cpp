#include "internal/server/video_path.h"

#include <algorithm>
#include <thread>

namespace pelora::server {

void VideoSwitch::Retune(std::chrono::nanoseconds period) {
  const auto p = std::max<int64_t>(1, period.count());
  gapTicks_ =
      static_cast<int>(std::max<int64_t>(1, std::chrono::nanoseconds(kStreakGap).count() / p));
  leaveTicks_ =
      static_cast<int>(std::max<int64_t>(2, std::chrono::nanoseconds(kLeaveTime).count() / p));
}

VideoSwitch::Step VideoSwitch::Tick(double share, bool comparable, bool again) {
  const bool motion = comparable && share >= kMotionShare;
  if (video_ && again && comparable && share == 0) return Step::kNone;
  if (video_) {
    if (!comparable) return Step::kEnter;  // a new desktop size: a new stream
    calm_ = motion ? 0 : calm_ + 1;
    if (calm_ >= leaveTicks_) {
      video_ = false;
      streak_ = still_ = calm_ = 0;
      return Step::kLeave;
    }
    return share > 0 ? Step::kVideo : Step::kNone;
  }
  if (motion) {
    still_ = 0;
    if (++streak_ >= kEnterTicks) {
      video_ = true;
      calm_ = 0;
      return Step::kEnter;
    }
  } else if (share > 0 || !comparable) {
    streak_ = still_ = 0;  // changes in parts: pictures do well
  } else if (++still_ >= gapTicks_) {
    streak_ = still_ = 0;  // the motion paused
  }
  return Step::kPictures;
}

namespace {
std::atomic<int> streams{0};
}  // namespace

int VideoPath::MaxStreams() {
  static const int most = std::max(2, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  return most;
}

VideoPath::~VideoPath() {
  if (slot_) streams--;
}

void VideoPath::Retune(std::chrono::nanoseconds period) {
  if (period == period_) return;
  period_ = period;
  switch_.Retune(period);
  enc_.reset();  // the rate control counts frames: a new stream at the new pace
}

std::optional<FrameFeed::Update> VideoPath::Next(const Server::Impl& srv, FrameFeed& feed,
                                                 const ViewerState& viewer, protocol::Quality q,
                                                 bool regions, bool again) {
  const uint64_t have = viewer.base(q);
  // Nothing to compare with (no picture yet, another size): not motion, but
  // a whole picture, or in video a new stream.
  const auto share = feed.ChangedShare(viewer.have);
  const uint64_t gen = feed.Newest();
  switch (switch_.Tick(share.value_or(1), share.has_value(), again)) {
    case VideoSwitch::Step::kPictures:
      return feed.UpdateFor(srv, have, q, regions);
    case VideoSwitch::Step::kLeave:
      enc_.reset();
      if (slot_) streams--;
      slot_ = false;
      return feed.UpdateFor(srv, 0, q, regions);  // one whole, sharp picture
    case VideoSwitch::Step::kNone:
      if (!keyAsked_) return FrameFeed::Update{FrameFeed::Update::kNone, nullptr, 0, q, 0, 0, gen};
      [[fallthrough]];
    case VideoSwitch::Step::kVideo:
      return encode(srv, feed, q, false);
    case VideoSwitch::Step::kEnter:
      if (!slot_) {
        if (streams.fetch_add(1) >= MaxStreams()) {
          streams--;
          switch_.Cancel();  // pictures, as before the motion
          return feed.UpdateFor(srv, have, q, regions);
        }
        slot_ = true;
      }
      return encode(srv, feed, q, true);
  }
  return std::nullopt;
}

std::optional<FrameFeed::Update> VideoPath::encode(const Server::Impl& srv, FrameFeed& feed,
                                                   protocol::Quality q, bool key) {
  const auto [pic, gen] = feed.Picture();
  if (!pic) return std::nullopt;
  if (!enc_ || enc_->Width() != pic->width || enc_->Height() != pic->height || encQ_ != q) {
    const int fps = static_cast<int>(
        std::max<int64_t>(1, std::chrono::nanoseconds(std::chrono::seconds(1)).count() /
                                 std::max<int64_t>(1, period_.count())));
    auto e = video::NewEncoder(codec_, pic->width, pic->height, fps, q);
    if (!e) {
      srv.logf("video: {}", e.error().message());
      return std::nullopt;
    }
    enc_ = std::move(*e);
    encQ_ = q;
    key = true;
  }
  if (keyAsked_.exchange(false)) key = true;
  auto f = enc_->Encode(*pic, key);
  if (!f) {
    srv.logf("{}", f.error().message());
    enc_.reset();  // the next frame starts a new stream
    return std::nullopt;
  }
  // Dropped to keep to the bit rate: nothing to send, and the viewer still
  // holds the picture before, so the next tick encodes the newest one.
  if (f->bytes.empty()) return std::nullopt;
  FrameFeed::Update u;
  u.kind = FrameFeed::Update::kVideo;
  u.format = protocol::kFormatVideo;
  u.quality = q;
  u.width = pic->width;
  u.height = pic->height;
  u.gen = gen;
  u.key = f->key;
  u.payload = std::make_shared<const std::vector<uint8_t>>(std::move(f->bytes));
  return u;
}

}  // namespace pelora::server
