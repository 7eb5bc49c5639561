#include "internal/server/frame_feed.h"

#include <algorithm>
#include <cstring>

#include "internal/compress/compress.h"

namespace pelora::server {

std::optional<uint64_t> FrameFeed::Capture(const Server::Impl& srv, capture::Capturer& cap) {
  auto img = cap.Capture();
  if (!img) {
    srv.logf("capture: {}", img.error().message());
    return std::nullopt;
  }
  const capture::Image& got = **img;
  const auto drawn = cap.Changed();
  std::lock_guard lock(mu_);
  const bool sameSize = pic_ && pic_->width == got.width && pic_->height == got.height;
  // Nothing drawn since the last picture: nothing to compare either.
  if (sameSize && drawn && drawn->empty()) return gen_;
  // Compared in place first: an unchanged screen costs no copy.
  if (!tiles_.Update(pic_.get(), got, gen_ + 1, drawn ? &*drawn : nullptr)) return gen_;
  std::shared_ptr<capture::Image> next;
  if (spare_ && spare_.use_count() == 1) next = std::move(spare_);
  if (next && next->width == got.width && next->height == got.height &&
      spareGen_ >= tiles_.SizeGen()) {
    // The spare holds an older picture of this size: bring it up to date
    // with the tiles changed since.
    const size_t stride = static_cast<size_t>(got.width) * 4;
    for (const auto& r : tiles_.ChangedSince(spareGen_)) {
      for (int y = r.y; y < r.y + r.height; y++) {
        const size_t off = y * stride + static_cast<size_t>(r.x) * 4;
        std::memcpy(next->pix.data() + off, got.pix.data() + off, static_cast<size_t>(r.width) * 4);
      }
    }
  } else {
    if (!next) next = std::make_shared<capture::Image>();
    next->width = got.width;
    next->height = got.height;
    next->pix.resize(got.pix.size());
    std::memcpy(next->pix.data(), got.pix.data(), got.pix.size());
  }
  spare_ = std::move(pic_);
  spareGen_ = gen_;
  pic_ = std::move(next);
  gen_++;
  plans_.clear();
  cache_.clear();
  refines_.clear();
  return gen_;
}

uint64_t FrameFeed::Newest() const {
  std::lock_guard lock(mu_);
  return gen_;
}

std::pair<std::shared_ptr<const capture::Image>, uint64_t> FrameFeed::Picture() const {
  std::lock_guard lock(mu_);
  return {pic_, gen_};
}

std::optional<double> FrameFeed::ChangedShare(uint64_t have) const {
  std::lock_guard lock(mu_);
  if (!pic_ || have == 0 || have < tiles_.SizeGen() || have > gen_) return std::nullopt;
  // The same plan the viewer's update is made from: worked out once.
  return planFor(have, true)->share;
}

std::shared_ptr<const FrameFeed::Plan> FrameFeed::planFor(uint64_t have, bool regions) const {
  static const auto whole = std::make_shared<const Plan>();
  // A viewer that did not ask for regions, holds nothing, or holds a
  // picture of another size or one this feed never made: a whole frame.
  if (!regions || have == 0 || have < tiles_.SizeGen() || have > gen_) return whole;
  static const auto none = std::make_shared<const Plan>(Plan{Plan::kNone, {}, 0});
  if (have == gen_) return none;
  auto& p = plans_[have];
  if (p) return p;
  auto rects = tiles_.ChangedSince(have);
  int64_t area = 0;
  for (const auto& r : rects) area += int64_t{r.width} * r.height;
  const double all = double(pic_->width) * pic_->height;
  const double share = all > 0 ? std::min(1.0, double(area) / all) : 1.0;
  if (rects.empty()) {
    p = none;
  } else if (rects.size() <= kMaxRects && share <= kWholeShare) {
    p = std::make_shared<const Plan>(Plan{Plan::kRegions, std::move(rects), share});
  } else {
    p = std::make_shared<const Plan>(Plan{Plan::kWhole, {}, share});
  }
  return p;
}

FrameFeed::Update FrameFeed::none(protocol::Quality q) const {
  return Update{Update::kNone, nullptr, 0, q, pic_->width, pic_->height, gen_};
}

std::optional<FrameFeed::Update> FrameFeed::UpdateFor(const Server::Impl& srv, uint64_t have,
                                                      protocol::Quality q, bool regions) {
  std::shared_ptr<const capture::Image> img;
  std::shared_ptr<const Plan> plan;
  std::shared_ptr<Entry> entry;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!pic_) return std::nullopt;
    plan = planFor(have, regions);
    if (plan->kind == Plan::kNone) return none(q);
    gen = gen_;
    img = pic_;
    auto& e = cache_[{plan->kind == Plan::kRegions ? have : 0, q}];
    if (!e) e = std::make_shared<Entry>();
    entry = e;
  }
  std::lock_guard lock(entry->mu);
  if (!entry->done) {
    entry->result = encode(srv, *img, plan->rects, q, gen);
    entry->done = true;
  }
  return entry->result;
}

std::optional<FrameFeed::Update> FrameFeed::Ready(uint64_t have, protocol::Quality q,
                                                  bool regions) const {
  std::lock_guard lock(mu_);
  if (!pic_) return std::nullopt;
  auto plan = planFor(have, regions);
  if (plan->kind == Plan::kNone) return none(q);
  auto it = cache_.find({plan->kind == Plan::kRegions ? have : 0, q});
  if (it == cache_.end()) return std::nullopt;
  // Being encoded right now: the caller waits for it on a worker instead.
  std::unique_lock entry(it->second->mu, std::try_to_lock);
  if (!entry || !it->second->done) return std::nullopt;
  return it->second->result;
}

std::optional<FrameFeed::Update> FrameFeed::encode(const Server::Impl& srv,
                                                   const capture::Image& img,
                                                   const std::vector<protocol::Rect>& rects,
                                                   protocol::Quality q, uint64_t gen) {
  // One encoder (and its TurboJPEG handle and buffer) per worker thread.
  thread_local compress::Encoder enc;
  Update u;
  u.quality = q;
  u.width = img.width;
  u.height = img.height;
  u.gen = gen;
  if (rects.empty()) {
    auto out = enc.EncodeAt(img, q);
    if (!out) {
      srv.logf("encode: {}", out.error().message());
      return std::nullopt;
    }
    u.kind = Update::kWhole;
    u.format = out->format;
    u.payload = std::make_shared<const std::vector<uint8_t>>(std::move(out->payload));
    auto painted = std::make_shared<Update::Painted>();
    (u.format == protocol::kFormatPNG ? painted->sharp : painted->soft)
        .push_back({0, 0, img.width, img.height});
    u.painted = std::move(painted);
    return u;
  }
  std::vector<protocol::RegionImage> parts;
  parts.reserve(rects.size());
  auto painted = std::make_shared<Update::Painted>();
  for (const auto& r : rects) {
    auto out = enc.EncodeRect(img, r, q);
    if (!out) {
      srv.logf("encode: {}", out.error().message());
      return std::nullopt;
    }
    (out->format == protocol::kFormatPNG ? painted->sharp : painted->soft).push_back(r);
    parts.push_back({r, out->format, std::move(out->payload)});
  }
  u.kind = Update::kRegions;
  u.format = protocol::kFormatRegions;
  u.payload = std::make_shared<const std::vector<uint8_t>>(protocol::BuildRegionsPayload(parts));
  u.painted = std::move(painted);
  return u;
}

std::optional<FrameFeed::Update> FrameFeed::RefineFor(const Server::Impl& srv, const ViewerState& v,
                                                      protocol::Quality q,
                                                      std::chrono::steady_clock::time_point now) {
  if (!v.Soft() || v.have != Newest()) return std::nullopt;
  auto tiles = v.Settled(now);
  if (tiles.empty()) return std::nullopt;
  return Refine(srv, v.have, tiles, q);
}

FrameFeed::Update FrameFeed::Sharpened(const Server::Impl& srv, const ViewerState& v, Update fresh,
                                       protocol::Quality q) {
  if (fresh.kind == Update::kNone) return RefineFor(srv, v, q).value_or(std::move(fresh));
  if (fresh.kind != Update::kRegions || !fresh.painted || !v.Soft()) return fresh;
  ViewerState after = v;
  after.drawn(fresh);
  auto sharp = RefineFor(srv, after, q);
  if (!sharp) return fresh;
  // The refined tiles are outside what fresh paints (drawing it left those
  // soft since now): the rectangles of both, side by side.
  auto a = protocol::ParseRegionsPayload(*fresh.payload, fresh.width, fresh.height);
  auto b = protocol::ParseRegionsPayload(*sharp->payload, fresh.width, fresh.height);
  if (!a || !b) return fresh;
  std::vector<protocol::RegionImage> parts;
  parts.reserve(a->size() + b->size());
  for (const auto* list : {&*a, &*b}) {
    for (const auto& r : *list)
      parts.push_back({r.rect, r.format, {r.bytes.begin(), r.bytes.end()}});
  }
  auto painted = std::make_shared<Update::Painted>(*fresh.painted);
  painted->sharp.insert(painted->sharp.end(), sharp->painted->sharp.begin(),
                        sharp->painted->sharp.end());
  fresh.payload =
      std::make_shared<const std::vector<uint8_t>>(protocol::BuildRegionsPayload(parts));
  fresh.painted = std::move(painted);
  return fresh;
}

std::optional<FrameFeed::Update> FrameFeed::Refine(const Server::Impl& srv, uint64_t have,
                                                   const std::vector<bool>& tiles,
                                                   protocol::Quality q) {
  std::shared_ptr<const capture::Image> img;
  std::shared_ptr<Entry> entry;
  int cols = 0, rows = 0;
  {
    std::lock_guard lock(mu_);
    if (!pic_ || have != gen_ || have < tiles_.SizeGen()) return std::nullopt;
    cols = (pic_->width + compress::kTile - 1) / compress::kTile;
    rows = (pic_->height + compress::kTile - 1) / compress::kTile;
    if (tiles.size() != static_cast<size_t>(cols) * rows) return std::nullopt;
    img = pic_;
    auto& e = refines_[{tiles, q}];
    if (!e) e = std::make_shared<Entry>();
    entry = e;
  }
  std::lock_guard lock(entry->mu);
  if (entry->done) return entry->result;
  entry->done = true;
  auto painted = std::make_shared<Update::Painted>();
  painted->sharp = compress::MergeTiles(tiles, cols, rows, img->width, img->height);
  if (painted->sharp.empty()) return std::nullopt;
  std::vector<protocol::RegionImage> parts;
  parts.reserve(painted->sharp.size());
  for (const auto& r : painted->sharp) {
    auto png = compress::EncodePNGRect(*img, r, compress::PNGEffort::kFast);
    if (!png) {
      srv.logf("refine: {}", png.error().message());
      return std::nullopt;
    }
    parts.push_back({r, protocol::kFormatPNG, std::move(*png)});
  }
  Update u;
  u.kind = Update::kRegions;
  u.format = protocol::kFormatRegions;
  u.quality = q;
  u.width = img->width;
  u.height = img->height;
  u.gen = have;
  u.payload = std::make_shared<const std::vector<uint8_t>>(protocol::BuildRegionsPayload(parts));
  u.painted = std::move(painted);
  entry->result = std::move(u);
  return entry->result;
}

namespace {
// Calls f(tile index) for every tile of a cols-wide grid that r covers.
template <typename F>
void forTiles(const protocol::Rect& r, int cols, int rows, F f) {
  using compress::kTile;
  if (r.width <= 0 || r.height <= 0) return;
  const int c1 = std::min(cols, (r.x + r.width + kTile - 1) / kTile);
  const int r1 = std::min(rows, (r.y + r.height + kTile - 1) / kTile);
  for (int ty = std::max(0, r.y / kTile); ty < r1; ty++) {
    for (int tx = std::max(0, r.x / kTile); tx < c1; tx++) f(static_cast<size_t>(ty) * cols + tx);
  }
}
}  // namespace

void ViewerState::drawn(const FrameFeed::Update& u, Clock::time_point now) {
  have = u.gen;
  haveQ = u.quality;
  using compress::kTile;
  const int cols = (u.width + kTile - 1) / kTile, rows = (u.height + kTile - 1) / kTile;
  const auto sharp = Clock::time_point::max();
  if (u.width != width || u.height != height) {
    width = u.width;
    height = u.height;
    softAt.assign(static_cast<size_t>(cols) * rows, sharp);
    soft = 0;
  }
  if (u.kind == FrameFeed::Update::kVideo) {
    // A video frame repaints the whole canvas, lossily.
    softAt.assign(softAt.size(), now);
    soft = static_cast<int>(softAt.size());
    return;
  }
  if (!u.painted) return;
  for (const auto& r : u.painted->sharp) {
    forTiles(r, cols, rows, [&](size_t i) {
      if (softAt[i] != sharp) soft--;
      softAt[i] = sharp;
    });
  }
  for (const auto& r : u.painted->soft) {
    forTiles(r, cols, rows, [&](size_t i) {
      if (softAt[i] == sharp) soft++;
      softAt[i] = now;
    });
  }
}

std::vector<bool> ViewerState::Settled(Clock::time_point now, int most) const {
  if (soft <= 0 || most <= 0) return {};
  std::vector<bool> mask(softAt.size());
  int n = 0;
  for (size_t i = 0; i < softAt.size() && n < most; i++) {
    // A sharp tile's time is the far future: never settled.
    if (softAt[i] != Clock::time_point::max() && now - softAt[i] >= FrameFeed::kRefineDelay) {
      mask[i] = true;
      n++;
    }
  }
  if (n == 0) return {};
  return mask;
}

}  // namespace pelora::server
