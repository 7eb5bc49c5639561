#pragma once
// Finding what changed between pictures of one desktop. The screen is cut
// into square tiles; TileMap remembers, for every tile, the number of the
// last picture in which it changed, so that a viewer holding any earlier
// picture can be sent exactly the tiles that changed since (a viewer that
// skipped pictures, or whose frame was dropped, still gets everything).
//
// Not thread-safe: one owner updates it (the desktop's capture loop), and
// readers take its lock (see the server's desktop feed).
#include <cstdint>
#include <vector>

#include "internal/capture/capture.h"
#include "internal/protocol/protocol.h"

namespace pelora::compress {

// A multiple of JPEG's 16-pixel blocks, so rectangles of whole tiles encode
// without seams against their neighbours.
inline constexpr int kTile = 32;

class TileMap {
 public:
  // Compares next with prev tile by tile and marks every tile that differs
  // with gen (gens only grow). With `only` (the capturer's damage report),
  // just the tiles those rectangles touch are compared: no pixel outside
  // them may differ. A first picture, or one whose size differs from prev,
  // marks every tile and becomes the size generation. Returns whether any
  // tile changed.
  bool Update(const capture::Image* prev, const capture::Image& next, uint64_t gen,
              const std::vector<capture::Rect>* only = nullptr);

  // Rectangles covering the tiles changed after picture `since`, within the
  // picture, neighbours merged; empty when nothing changed.
  std::vector<protocol::Rect> ChangedSince(uint64_t since) const;

  // The picture with which the current size began.
  uint64_t SizeGen() const { return sizeGen_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  uint64_t sizeGen_ = 0;
  std::vector<uint64_t> gen_;  // rows_ x cols_
};

// Merges a mask of changed tiles (rows x cols, row by row) into rectangles
// in pixels, clipped to width x height: runs along each row, then runs of the
// same columns in consecutive rows joined into one rectangle.
std::vector<protocol::Rect> MergeTiles(const std::vector<bool>& changed, int cols, int rows,
                                       int width, int height);

}  // namespace pelora::compress
