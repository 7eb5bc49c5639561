#pragma once
// The pictures of one desktop and the frames made from them, shared by every
// viewer that watches it.
//
// Capture() takes a new picture and numbers it (a generation) only when it
// differs from the last one; a TileMap remembers which tiles changed in
// which generation. Where the capturer reports damage, only the damaged
// tiles are compared, and a picture with no damage is not looked at.
// UpdateFor() tells a viewer what brings it from the picture it holds to
// the newest one: nothing, a whole frame or the changed rectangles.
// Refine() sends again, losslessly, tiles a region viewer was sent lossily
// (JPEG or video) once they have stayed unchanged for a moment (see
// ViewerState::Settled): a plain region frame of PNG rectangles for the
// picture the viewer holds, so text is sharp after every motion, and a
// still screen costs nothing once it is.
// Encoded results are kept for the newest picture, keyed by the picture the
// viewer holds and the preset, so viewers at the same pace and preset share
// one encoding.
//
// Capture() is called by one capture loop at a time; UpdateFor() by any
// number of viewers at once. Both block (capture, encoding): call them on
// the worker pool, never on an I/O thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/capture/capture.h"
#include "internal/compress/tiles.h"
#include "internal/protocol/protocol.h"
#include "internal/server/internal.h"

namespace pelora::server {

struct ViewerState;

class FrameFeed {
 public:
  // What one viewer gets for the newest picture.
  struct Update {
    enum Kind : uint8_t { kNone, kWhole, kRegions, kVideo } kind = kNone;
    // kWhole: the JPEG or PNG file; kRegions: the region frame's payload;
    // kVideo: one compressed video frame (see VideoPath).
    std::shared_ptr<const std::vector<uint8_t>> payload;
    protocol::ImageFormat format = protocol::kFormatJPEG;  // kFormatRegions for kRegions
    protocol::Quality quality = 0;
    int width = 0, height = 0;
    uint64_t gen = 0;  // the picture the viewer holds once it has drawn this
    bool key = false;  // kVideo: a key frame
    // What the frame paints on the viewer's canvas, losslessly (sharp) or
    // not (soft); null for kNone. Shared like the payload.
    struct Painted {
      std::vector<protocol::Rect> sharp, soft;
    };
    std::shared_ptr<const Painted> painted;
  };

  // Tiles drawn lossily are sent again losslessly once unchanged for
  // kRefineDelay, at most kRefineTiles of them per viewer and tick; the rest
  // follow on later ticks. Measured (bench/frame.cpp, "refine"): 480 tiles
  // of a text desktop take 7.9 ms to encode, a quarter of a 30 Hz tick on
  // one worker, and a whole 1920x1080 screen (2040 tiles, 368 KB) is sharp
  // in 5 ticks. The delay, measured with bench/picture.mjs at 100, 200 and
  // 400 ms, costs the same bytes while a square moves (242-244 KB/s) and
  // leaves the canvas exact 0.5 s after it stops with each; 200 matches
  // VideoSwitch::kStreakGap (a shorter pause is still motion), so a tile
  // drawn over in bursts (typing) is not refined between strokes. Only
  // region viewers are refined: the others get the frames they always got.
  static constexpr std::chrono::milliseconds kRefineDelay{200};
  static constexpr int kRefineTiles = 480;

  // More than this share of the desktop changed: a whole frame is smaller
  // and simpler than the rectangles.
  static constexpr double kWholeShare = 0.5;
  static constexpr size_t kMaxRects = 64;

  // Takes a picture from cap. Returns the newest generation (unchanged when
  // the picture equals the last one), or nothing after logging a failure.
  std::optional<uint64_t> Capture(const Server::Impl& srv, capture::Capturer& cap);

  // What brings a viewer holding picture `have` (0: none) to the newest
  // picture at preset q. Without `regions` it is always a whole frame (the
  // viewer asked for nothing else). Nothing before the first picture, or
  // after logging an encoding failure.
  std::optional<Update> UpdateFor(const Server::Impl& srv, uint64_t have, protocol::Quality q,
                                  bool regions);
  // The same when it needs no work: nothing changed for the viewer, or
  // another viewer has had it encoded already. Never waits, so it may be
  // called on an I/O thread; nothing means: call UpdateFor.
  std::optional<Update> Ready(uint64_t have, protocol::Quality q, bool regions) const;

  // The tiles set in `tiles` (the tile grid of the newest picture, row by
  // row; see ViewerState::Settled) of picture `have`, losslessly, as a
  // region frame at preset q (which only labels it). Nothing when `have`
  // is no longer the newest picture (the viewer's next update comes
  // first), the grid does not fit, or after logging an encoding failure.
  // Viewers asking for the same tiles of the same picture share one.
  std::optional<Update> Refine(const Server::Impl& srv, uint64_t have,
                               const std::vector<bool>& tiles, protocol::Quality q);

  // Refine() for what viewer v holds: its soft tiles settled by `now`, a
  // budget's worth. Nothing when v is sharp, none has settled yet, or v does
  // not hold the newest picture. Blocks (encoding) like Refine().
  std::optional<Update> RefineFor(
      const Server::Impl& srv, const ViewerState& v, protocol::Quality q,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // One frame that brings viewer v to the newest picture and sharpens it:
  // `fresh` (an update for v) with the tiles RefineFor finds once v has
  // drawn it added as PNG rectangles, so that refinement goes on while
  // other parts of the screen keep changing, for a viewer that takes one
  // frame at a time. `fresh` alone when there is nothing to add or it
  // repaints everything; for kNone, the refinement alone (if any).
  Update Sharpened(const Server::Impl& srv, const ViewerState& v, Update fresh,
                   protocol::Quality q);

  uint64_t Newest() const;
  // The newest picture and its generation (null before the first). The
  // picture stays as it is while it is held.
  std::pair<std::shared_ptr<const capture::Image>, uint64_t> Picture() const;
  // How much of the desktop differs between picture `have` and the newest,
  // from 0 (nothing) to 1 (all of it); nothing when the feed cannot compare
  // them (no picture, one of another size, one it never made).
  std::optional<double> ChangedShare(uint64_t have) const;

 private:
  struct Entry {
    std::mutex mu;  // held while encoding, so that one viewer encodes and the others wait
    bool done = false;
    std::optional<Update> result;
  };
  // What a viewer holding a given picture is sent for the newest one: no
  // frame, a whole frame, or these rectangles. The same for every viewer
  // that holds that picture, so it is worked out once.
  struct Plan {
    enum Kind : uint8_t { kNone, kWhole, kRegions } kind = kWhole;
    std::vector<protocol::Rect> rects;
    double share = 1;  // of the desktop changed since the picture held
  };
  // Called with mu_ held.
  std::shared_ptr<const Plan> planFor(uint64_t have, bool regions) const;
  Update none(protocol::Quality q) const;
  std::optional<Update> encode(const Server::Impl& srv, const capture::Image& img,
                               const std::vector<protocol::Rect>& rects, protocol::Quality q,
                               uint64_t gen);

  mutable std::mutex mu_;
  compress::TileMap tiles_;
  uint64_t gen_ = 0;
  std::shared_ptr<capture::Image> pic_;    // the newest picture
  std::shared_ptr<capture::Image> spare_;  // a buffer to reuse once no encoder reads it
  uint64_t spareGen_ = 0;                  // the picture the spare holds
  // For the newest picture: plans by the picture held, and results by
  // (picture held, preset), where 0 stands for every viewer that gets a
  // whole frame.
  mutable std::map<uint64_t, std::shared_ptr<const Plan>> plans_;
  std::map<std::pair<uint64_t, protocol::Quality>, std::shared_ptr<Entry>> cache_;
  std::map<std::pair<std::vector<bool>, protocol::Quality>, std::shared_ptr<Entry>> refines_;
};

// What one viewer holds: the picture it has drawn and the preset it was
// encoded with. A viewer that asked for region frames is sent only what
// changed since; a new preset (or no picture yet) gets a whole frame.
// It also remembers which tiles of the viewer's canvas are soft (drawn
// lossily) and since when, so they can be refined. Owned by one frame loop.
struct ViewerState {
  using Clock = std::chrono::steady_clock;
  uint64_t have = 0;
  protocol::Quality haveQ = 0;
  // The picture to diff from at preset q.
  uint64_t base(protocol::Quality q) const { return q == haveQ ? have : 0; }
  void drawn(const FrameFeed::Update& u, Clock::time_point now = Clock::now());
  // The soft tiles drawn at least FrameFeed::kRefineDelay before now, the
  // first `most` of them row by row, as a mask of the tile grid; empty when
  // there are none (a sharp canvas costs no scan).
  std::vector<bool> Settled(Clock::time_point now, int most = FrameFeed::kRefineTiles) const;
  bool Soft() const { return soft > 0; }

  int width = 0, height = 0;
  std::vector<Clock::time_point> softAt;  // per tile; time_point::max(): sharp
  int soft = 0;                           // tiles not sharp
};

}  // namespace pelora::server
