#include "internal/compress/tiles.h"

#include <algorithm>
#include <cstring>

namespace pelora::compress {

bool TileMap::Update(const capture::Image* prev, const capture::Image& next, uint64_t gen,
                     const std::vector<capture::Rect>* only) {
  if (!prev || prev->width != next.width || prev->height != next.height || width_ != next.width ||
      height_ != next.height) {
    width_ = next.width;
    height_ = next.height;
    cols_ = (width_ + kTile - 1) / kTile;
    rows_ = (height_ + kTile - 1) / kTile;
    gen_.assign(static_cast<size_t>(cols_) * rows_, gen);
    sizeGen_ = gen;
    return true;
  }
  // The tiles to compare: all, or those the damage touches.
  std::vector<bool> look(gen_.size(), only == nullptr);
  if (only) {
    for (const auto& r : *only) {
      const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
      const int x1 = std::min(width_, r.x + r.width), y1 = std::min(height_, r.y + r.height);
      if (x1 <= x0 || y1 <= y0) continue;
      for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ty++) {
        for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; tx++) {
          look[static_cast<size_t>(ty) * cols_ + tx] = true;
        }
      }
    }
  }
  bool any = false;
  const size_t stride = static_cast<size_t>(width_) * 4;
  for (int ty = 0; ty < rows_; ty++) {
    const int y0 = ty * kTile, y1 = std::min(height_, y0 + kTile);
    for (int tx = 0; tx < cols_; tx++) {
      if (!look[static_cast<size_t>(ty) * cols_ + tx]) continue;
      const int x0 = tx * kTile;
      const size_t n = static_cast<size_t>(std::min(width_, x0 + kTile) - x0) * 4;
      const size_t off = static_cast<size_t>(x0) * 4;
      for (int y = y0; y < y1; y++) {
        if (std::memcmp(prev->pix.data() + y * stride + off, next.pix.data() + y * stride + off,
                        n) != 0) {
          gen_[static_cast<size_t>(ty) * cols_ + tx] = gen;
          any = true;
          break;
        }
      }
    }
  }
  return any;
}

std::vector<protocol::Rect> TileMap::ChangedSince(uint64_t since) const {
  std::vector<bool> mask(gen_.size());
  bool any = false;
  for (size_t i = 0; i < gen_.size(); i++) any |= (mask[i] = gen_[i] > since);
  if (!any) return {};
  return MergeTiles(mask, cols_, rows_, width_, height_);
}

std::vector<protocol::Rect> MergeTiles(const std::vector<bool>& changed, int cols, int rows,
                                       int width, int height) {
  struct Open {
    int c0, c1, r0, r1;  // tiles, c1 and r1 exclusive
  };
  std::vector<Open> done, open;
  for (int r = 0; r < rows; r++) {
    std::vector<Open> next;
    for (int c = 0; c < cols;) {
      if (!changed[static_cast<size_t>(r) * cols + c]) {
        c++;
        continue;
      }
      int e = c;
      while (e < cols && changed[static_cast<size_t>(r) * cols + e]) e++;
      Open run{c, e, r, r + 1};
      // The same columns in the row above: one taller rectangle.
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->c0 == c && it->c1 == e) {
          run.r0 = it->r0;
          open.erase(it);
          break;
        }
      }
      next.push_back(run);
      c = e;
    }
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(next);
  }
  done.insert(done.end(), open.begin(), open.end());
  std::vector<protocol::Rect> out;
  out.reserve(done.size());
  for (const auto& o : done) {
    int x = o.c0 * kTile, y = o.r0 * kTile;
    out.push_back({x, y, std::min(width, o.c1 * kTile) - x, std::min(height, o.r1 * kTile) - y});
  }
  return out;
}

}  // namespace pelora::compress
