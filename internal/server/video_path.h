#pragma once
// Video for a viewer of a moving screen. A viewer that offered a codec we
// encode gets pictures (whole frames or changed rectangles, from the shared
// FrameFeed) while its screen is still or changes in parts; once most of the
// screen has changed on kEnterTicks ticks in a row it gets video frames from
// an encoder of its own, starting with a key frame; once the screen has
// changed in parts only, or not at all, for kLeaveTime, it gets one whole
// picture again (sharp where the video was soft) and pictures from then on.
//
// Key frames: on entering video, when the preset or the desktop's size
// changes, when the viewer asks (its decoder lost its place), and when the
// session could not queue a video frame: the viewer never gets a frame whose
// reference it lacks. A viewer that is behind gets no frame at all (its
// ticks are skipped before anything is encoded), so the encoder only ever
// refers to frames the viewer was sent.
//
// Each stream is one viewer's own encoder, so a server runs at most
// MaxStreams() of them at once (two per processor core): a viewer that
// would enter video beyond that stays with pictures until one ends.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/server/frame_feed.h"
#include "internal/video/video.h"

namespace pelora::server {

// The switch between pictures and video, as a rule on what each tick saw.
class VideoSwitch {
 public:
  static constexpr double kMotionShare = 0.5;  // "most of the screen"
  static constexpr int kEnterTicks = 3;
  static constexpr std::chrono::milliseconds kLeaveTime{400};
  // A run of unchanged ticks this long ends a motion streak.
  static constexpr std::chrono::milliseconds kStreakGap{200};

  explicit VideoSwitch(std::chrono::nanoseconds period) { Retune(period); }
  void Retune(std::chrono::nanoseconds period);

  enum class Step {
    kPictures,  // send what pictures send
    kEnter,     // start video: a key frame of the newest picture
    kVideo,     // a video frame of the newest picture
    kNone,      // in video, nothing changed: send nothing
    kLeave,     // end video: a whole picture
  };
  // One tick: share is how much of the screen changed since what the viewer
  // holds (FrameFeed::ChangedShare), comparable says whether the viewer holds
  // a picture of the same desktop at all (not on joining, not after a resize).
  // A second look within the same tick (again) that still sees nothing new
  // counts nothing.
  Step Tick(double share, bool comparable, bool again = false);
  bool Video() const { return video_; }
  // Back to pictures without a whole frame (the step just returned was
  // kEnter and could not be taken); motion must build up again.
  void Cancel() { video_ = false, streak_ = still_ = calm_ = 0; }

 private:
  bool video_ = false;
  int streak_ = 0;  // ticks with most of the screen changed
  int still_ = 0;   // unchanged ticks in a row, while counting a streak
  int calm_ = 0;    // ticks in video without most of the screen changing
  int gapTicks_ = 1, leaveTicks_ = 1;
};

class VideoPath {
 public:
  VideoPath(std::string codec, std::chrono::nanoseconds period)
      : codec_(std::move(codec)), switch_(period), period_(period) {}
  ~VideoPath();
  VideoPath(const VideoPath&) = delete;
  VideoPath& operator=(const VideoPath&) = delete;
  // How many video streams the server runs at once at most.
  static int MaxStreams();
  const std::string& Codec() const { return codec_; }
  void Retune(std::chrono::nanoseconds period);

  // What the viewer gets this tick, after the desktop's capture. Blocking
  // (encoding): on the workers, one call at a time.
  // again: a second look within the same tick, after the first found
  // nothing new in video (see ws_session's capture loop).
  std::optional<FrameFeed::Update> Next(const Server::Impl& srv, FrameFeed& feed,
                                        const ViewerState& viewer, protocol::Quality q,
                                        bool regions, bool again = false);
  // The session could not queue the last update: if it was a video frame,
  // the next one is a key frame.
  void Dropped(const FrameFeed::Update& u) {
    if (u.kind == FrameFeed::Update::kVideo) keyAsked_ = true;
  }
  // The viewer asks for a key frame. Any thread.
  void AskKey() { keyAsked_ = true; }
  bool Video() const { return switch_.Video(); }

 private:
  std::optional<FrameFeed::Update> encode(const Server::Impl& srv, FrameFeed& feed,
                                          protocol::Quality q, bool key);

  std::string codec_;
  VideoSwitch switch_;
  std::chrono::nanoseconds period_;
  std::unique_ptr<video::Encoder> enc_;
  protocol::Quality encQ_ = 0;
  std::atomic<bool> keyAsked_{false};
  bool slot_ = false;  // holds one of the MaxStreams() streams
};

}  // namespace pelora::server
