// VP8 through libvpx, measured against the other real-time encoders Debian
// carries (bench/video_codecs.cpp): the least CPU per 1080p frame at the
// same bit rate and picture quality, royalty-free, and decoded by every
// browser's WebCodecs.
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

#include "internal/video/video.h"

namespace pelora::video {

namespace {

constexpr std::string_view kCodecs[] = {"vp8"};

class VP8 final : public Encoder {
 public:
  ~VP8() override {
    if (ctxOK_) vpx_codec_destroy(&ctx_);
    if (img_) vpx_img_free(img_);
  }

  base::Status Init(int width, int height, int fps, protocol::Quality q) {
    w_ = width;
    h_ = height;
    fps_ = std::clamp(fps, 1, 60);
    const auto coded = CodedSize(q, width, height);
    cw_ = coded.width;
    ch_ = coded.height;
    if (cw_ != w_ || ch_ != h_) scaled_.resize(size_t(cw_) * ch_ * 4);
    vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(iface, &cfg, 0)) return base::Fail("video: no VP8 defaults");
    cfg.g_w = static_cast<unsigned>(cw_);
    cfg.g_h = static_cast<unsigned>(ch_);
    cfg.g_timebase = {1, fps_};
    cfg.rc_target_bitrate = static_cast<unsigned>(Bitrate(q, width, height, fps) / 1000);
    cfg.rc_end_usage = VPX_CBR;
    // The whole range: text in motion costs more than anything else at any
    // quantizer, and a ceiling below the top lets it overshoot the rate
    // (scrolling text at 56 ran at three to six times the target).
    cfg.rc_min_quantizer = 4;
    cfg.rc_max_quantizer = 63;
    // A short buffer: the rate follows the target within a fraction of a
    // second instead of saving up for bursts, which a viewer would see as lag.
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_buf_sz = 1000;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    // The last resort when even the coarsest frames do not fit: skip a
    // picture once the buffer runs this low (percent of optimal), so the
    // rate holds and the viewer shows the last frame a little longer.
    cfg.rc_dropframe_thresh = 30;
    cfg.g_lag_in_frames = 0;  // one frame in, one frame out
    cfg.g_threads = 1;        // viewers run side by side on the workers
    cfg.g_error_resilient = 0;
    cfg.kf_mode = VPX_KF_DISABLED;  // key frames when the session asks for one
    if (vpx_codec_enc_init(&ctx_, iface, &cfg, 0)) {
      return base::Fail(
          base::Errorf("video: VP8 encoder for {}x{}: {}", cw_, ch_, vpx_codec_error(&ctx_)));
    }
    ctxOK_ = true;
    // The fastest fixed speed to start with (see noteCost), and the
    // screen-content tools.
    vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, kFast);
    vpx_codec_control(&ctx_, VP8E_SET_SCREEN_CONTENT_MODE, 1);
    vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
    // A key frame asks for at most three frames' share (the encoder lands
    // at three to four): unbounded, one was worth eight on a page of text.
    vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
    frameBudget_ = Bitrate(q, width, height, fps) / 8 / fps_;
    img_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(cw_),
                         static_cast<unsigned>(ch_), 32);
    if (!img_) return base::Fail("video: out of memory for a VP8 picture");
    return {};
  }

  base::Result<Frame> Encode(const capture::Image& img, bool key) override {
    if (img.width != w_ || img.height != h_) {
      return base::Fail(
          base::Errorf("video: a {}x{} picture for a {}x{} stream", img.width, img.height, w_, h_));
    }
    const uint8_t* src = img.pix.data();
    if (!scaled_.empty()) {
      // Scaling treats the four bytes of a pixel alike, whatever their order.
      libyuv::ARGBScale(src, w_ * 4, w_, h_, scaled_.data(), cw_ * 4, cw_, ch_,
                        libyuv::kFilterBilinear);
      src = scaled_.data();
    }
    // Our pictures are R, G, B, A in memory: libyuv's "ABGR".
    libyuv::ABGRToI420(src, cw_ * 4, img_->planes[0], img_->stride[0], img_->planes[1],
                       img_->stride[1], img_->planes[2], img_->stride[2], cw_, ch_);
    const bool forceKey = key || pts_ == 0;
    if (thorough_ && speed_ != kThorough) {
      speed_ = kThorough;
      vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, speed_);
    }
    if (vpx_codec_encode(&ctx_, img_, pts_++, 1, forceKey ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME)) {
      return base::Fail(base::Errorf("video: VP8: {}", vpx_codec_error(&ctx_)));
    }
    Frame f;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx_, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      f.bytes.insert(f.bytes.end(), b, b + p->data.frame.sz);
      f.key = f.key || (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    noteCost(f);
    // No bytes: the rate control dropped the picture (the stream is over its
    // budget); the next frame refers to the last one made.
    if (f.bytes.empty() && forceKey) return base::Fail("video: VP8 made no key frame");
    return f;
  }

  int Width() const override { return w_; }
  int Height() const override { return h_; }

 private:
  // Speeds (VP8E_SET_CPUUSED, fixed; bench/video-rate): the fastest
  // searches motion only close by, which is all most motion needs, at about
  // 60 % of the CPU of the thorough one; the thorough one finds text
  // scrolled by tens of pixels and codes it on budget at 33-45 dB, where
  // the fast one overshoots three to six times at 25.
  static constexpr int kFast = -16, kThorough = -4;

  // A delta frame half as large again as its share at (nearly) the
  // coarsest quantizer, or a run of pictures over their share or dropped
  // once a key frame's debt is paid (half a second): the fast search finds
  // no motion to code them with (text scrolling further than it looks), so
  // the rest of the stream searches further.
  void noteCost(const Frame& f) {
    if (f.key) {
      sinceKey_ = 0;
      return;
    }
    int qz = 0;
    if (!f.bytes.empty()) vpx_codec_control(&ctx_, VP8E_GET_LAST_QUANTIZER_64, &qz);
    const int64_t b = int64_t(f.bytes.size());
    if (qz >= 60 && 2 * b > 3 * frameBudget_) thorough_ = true;
    if (++sinceKey_ < fps_ / 2) return;
    overRun_ = b == 0 || (qz >= 60 && b > frameBudget_) ? overRun_ + 1 : 0;
    if (overRun_ >= 3) thorough_ = true;
  }

  vpx_codec_ctx_t ctx_{};
  bool ctxOK_ = false;
  vpx_image_t* img_ = nullptr;
  int w_ = 0, h_ = 0;            // the pictures'
  int cw_ = 0, ch_ = 0;          // the frames'
  std::vector<uint8_t> scaled_;  // a picture at the frames' size, when it differs
  int64_t pts_ = 0;
  int fps_ = 30;
  int64_t frameBudget_ = 0;  // bytes per frame at the target rate
  bool thorough_ = false;    // the stream searches motion further
  int sinceKey_ = 0;         // pictures since the last key frame
  int overRun_ = 0;          // frames in a row over their share
  int speed_ = kFast;
};

}  // namespace

std::span<const std::string_view> Codecs() { return kCodecs; }

base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view codec, int width, int height,
                                                  int fps, protocol::Quality q) {
  if (codec != "vp8") return base::Fail(base::Errorf("video: no encoder for {}", codec));
  if (width < 2 || height < 2 || width > 16383 || height > 16383) {
    return base::Fail(base::Errorf("video: cannot encode {}x{}", width, height));
  }
  auto e = std::make_unique<VP8>();
  if (auto st = e->Init(width, height, fps, q); !st) return std::unexpected(st.error());
  return std::unique_ptr<Encoder>(std::move(e));
}

}  // namespace pelora::video
