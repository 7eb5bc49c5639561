// Which video encoder the viewer's video mode should use: each real-time
// encoder available from Debian, in its low-latency settings (no B-frames,
// no look-ahead, one frame in, one frame out), encodes the same 1920x1080
// pictures at the same target bit rate; printed per encoder and workload:
// CPU milliseconds per frame (colour conversion included), bytes per frame,
// and the luma PSNR of what a decoder makes of them (the picture quality the
// bytes buy).
//
//   video-codecs [frames=90] [kbit/s=4000] [threads=1]
//
// Workloads: "full", every pixel changing 30 times a second (the formula of
// viewer-anim's full motion); "scroll", a detailed desktop scrolling 8 rows a
// frame (text moving in a window).
#include <libyuv.h>
#include <svt-av1/EbSvtAv1Enc.h>
#include <time.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both sides are even, so a chroma plane is exactly W/2 by H/2, or 518,400 bytes, and the W * H /
// 4 and W / 2 sums below lose nothing.
constexpr int W = 1920, H = 1080;

// The process clock adds up the time of all threads, so encoder worker threads are counted and
// time spent waiting is not. With several threads the result can exceed the elapsed time.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The planes are packed without padding, so the stride is W for luma and W / 2 for chroma. The
// encoders are handed pointers into these vectors, not copies.
struct I420 {
  std::vector<uint8_t> y, u, v;
  I420() : y(W * H), u(W * H / 4), v(W * H / 4) {}
};

// RGBA pictures of one workload.
void fullFrame(std::vector<uint8_t>& rgba, int n) {
  // Red depends only on the column and green only on the row, so two tables cut the sine calls to
  // 3000 a picture. The values stay within 28 to 228 and fit a byte without wrapping.
  std::vector<uint32_t> rx(W), gy(H);
  for (int x = 0; x < W; x++) rx[x] = uint32_t(128 + 100 * std::sin((x + n * 6) * 0.01));
  for (int y = 0; y < H; y++) gy[y] = uint32_t(128 + 100 * std::sin((y + n * 4) * 0.013));
  for (int y = 0; y < H; y++) {
    uint8_t* p = &rgba[size_t(y) * W * 4];
    for (int x = 0; x < W; x++, p += 4) {
      p[0] = uint8_t(rx[x]);
      p[1] = uint8_t(gy[y]);
      // Blue is a checkerboard of 40-pixel squares, and adding n flips all of them on each frame:
      // the top left square is 60 at n = 0 and 200 at n = 1.
      p[2] = ((x / 40 + y / 40 + n) & 1) ? 200 : 60;
      p[3] = 255;
    }
  }
}

void scrollFrame(std::vector<uint8_t>& rgba, int n) {
  for (int y = 0; y < H; y++) {
    // Row y of this frame equals row y + 8 of the frame before, so only the bottom 8 rows are new
    // and an encoder that finds the motion can copy the rest.
    const int sy = y + n * 8;
    uint8_t* p = &rgba[size_t(y) * W * 4];
    for (int x = 0; x < W; x++, p += 4) {
      // Text lines are 18 rows high, 11 with ink and 7 blank, in columns 600 pixels apart with
      // blank margins. In the top line x = 102 gives (714 + 0 + 55) % 23 = 10, which is ink, while
      // x = 100 gives 19, which is background.
      const bool text = sy % 18 < 11 && ((x * 7 + (sy / 18) * 13 + (x / 9) * 5) % 23) < 14 &&
                        x % 600 > 20 && x % 600 < 580;
      const uint8_t c = text ? 30 : 244;
      p[0] = c;
      p[1] = c;
      p[2] = text ? 40 : 238;
      p[3] = 255;
    }
  }
}

// libyuv names the format by its little-endian word, so ABGR means the bytes lie in memory as R,
// G, B, A, the order the two generators write.
void toI420(const std::vector<uint8_t>& rgba, I420& f) {
  libyuv::ABGRToI420(rgba.data(), W * 4, f.y.data(), W, f.u.data(), W / 2, f.v.data(), W / 2, W, H);
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    const double d = double(a[i]) - b[i];
    se += d * d;
  }
  // Identical planes would divide by zero, so they score a fixed 99. Otherwise a mean squared
  // error of 65.025 gives 10 * log10(1000) = 30 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

// One encoder under test: encode returns the compressed frame; decode
// gives the decoded luma of it (empty when no decoder is at hand).
struct Codec {
  std::string name;
  // Frames must be passed in display order, since the closure keeps the encoder and its timestamp
  // between calls. The result may be empty when no packet is ready.
  std::function<std::vector<uint8_t>(const I420&, bool key)> encode;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> decodeY;
};

// VP8 and VP9 share the configuration and the encode and decode closures. Only the interface and
// the controls differ, and the controls need a context that is already initialised.
Codec vpx(bool vp9, int kbps, int threads) {
  auto enc = std::make_shared<vpx_codec_ctx_t>();
  auto dec = std::make_shared<vpx_codec_ctx_t>();
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(iface, &cfg, 0);
  cfg.g_w = W;
  cfg.g_h = H;
  // One tick is one frame at 30 fps, matching the pts step and duration of 1 in encode. Rate
  // control relies on this: 4000 kbit/s becomes about 16,667 bytes a frame.
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = kbps;
  cfg.rc_end_usage = VPX_CBR;
  // With no lag the packet for a picture comes out right after the call that took it in, which the
  // PSNR comparison in main depends on.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = threads;
  cfg.g_error_resilient = 0;
  // The encoder places no key frames of its own accord after the start; the key argument of encode
  // forces one.
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.rc_min_quantizer = 4;
  // The upper bound limits how coarse a picture may get, so hard content can exceed the target bit
  // rate instead of losing more quality.
  cfg.rc_max_quantizer = 56;
  // The buffer sizes are in milliseconds of the target rate: at 4000 kbit/s, 1000 ms is 500,000
  // bytes.
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.rc_buf_sz = 1000;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  if (vpx_codec_enc_init(enc.get(), iface, &cfg, 0)) std::abort();
  if (vp9) {
    vpx_codec_control(enc.get(), VP8E_SET_CPUUSED, 9);
    vpx_codec_control(enc.get(), VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
    vpx_codec_control(enc.get(), VP9E_SET_ROW_MT, 1);
    // The value is a base-2 logarithm, so 2 asks for four tile columns, which threads can encode
    // in parallel. The VP8 token partitions below are counted the same way, 1 meaning two.
    vpx_codec_control(enc.get(), VP9E_SET_TILE_COLUMNS, threads > 1 ? 2 : 0);
    vpx_codec_control(enc.get(), VP9E_SET_AQ_MODE, 3);
  } else {
    // A negative value fixes the VP8 speed at 16; a positive one would let the encoder adapt its
    // speed to the time it takes, making runs harder to compare.
    vpx_codec_control(enc.get(), VP8E_SET_CPUUSED, -16);
    vpx_codec_control(enc.get(), VP8E_SET_SCREEN_CONTENT_MODE, 1);
    vpx_codec_control(enc.get(), VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(enc.get(), VP8E_SET_TOKEN_PARTITIONS, threads > 1 ? 1 : 0);
  }
  vpx_codec_dec_init(dec.get(), vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), nullptr, 0);
  auto img = std::make_shared<vpx_image_t>();
  Codec c;
  c.name = std::string(vp9 ? "VP9 speed 9 (libvpx)" : "VP8 speed 16 (libvpx)");
  int64_t pts = 0;
  // The lambda is mutable because it advances its own copy of pts, which libvpx needs to rise with
  // each picture. The contexts are shared pointers, so they live as long as the closures.
  c.encode = [=](const I420& f, bool key) mutable {
    vpx_img_wrap(img.get(), VPX_IMG_FMT_I420, W, H, 1, const_cast<uint8_t*>(f.y.data()));
    // The wrap call assumes one contiguous buffer, but the three planes are separate vectors, so
    // the pointers and strides are set again by hand.
    img->planes[0] = const_cast<uint8_t*>(f.y.data());
    img->planes[1] = const_cast<uint8_t*>(f.u.data());
    img->planes[2] = const_cast<uint8_t*>(f.v.data());
    img->stride[0] = W;
    img->stride[1] = img->stride[2] = W / 2;
    std::vector<uint8_t> out;
    if (vpx_codec_encode(enc.get(), img.get(), pts++, 1, key ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME))
      std::abort();
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(enc.get(), &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      // The packet memory belongs to the encoder and is only valid until the next encode call, so
      // the bytes are copied out.
      auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      out.insert(out.end(), b, b + p->data.frame.sz);
    }
    return out;
  };
  c.decodeY = [=](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> y;
    if (vpx_codec_decode(dec.get(), bytes.data(), bytes.size(), nullptr, 0)) return y;
    vpx_codec_iter_t it = nullptr;
    if (vpx_image_t* d = vpx_codec_get_frame(dec.get(), &it)) {
      y.resize(W * H);
      // The decoder pads its rows, so its stride can be larger than W and the picture is copied
      // row by row into a packed plane.
      for (int r = 0; r < H; r++) std::memcpy(&y[r * W], d->planes[0] + r * d->stride[0], W);
    }
    return y;
  };
  return c;
}

Codec openh264(int kbps, int threads, bool screen) {
  ISVCEncoder* e = nullptr;
  if (WelsCreateSVCEncoder(&e)) std::abort();
  std::shared_ptr<ISVCEncoder> enc(e, [](ISVCEncoder* p) { WelsDestroySVCEncoder(p); });
  SEncParamExt p;
  // The defaults fill the whole structure, so this has to come before the assignments below.
  enc->GetDefaultParams(&p);
  p.iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = W;
  p.iPicHeight = H;
  // openh264 takes bits per second where libvpx takes kilobits, so 4000 becomes 4,000,000. The
  // single spatial layer repeats the size, frame rate and bit rate.
  p.iTargetBitrate = kbps * 1000;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = W;
  p.sSpatialLayers[0].iVideoHeight = H;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = kbps * 1000;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.iMultipleThreadIdc = threads;
  // Skipped frames would yield no bytes, lowering the averages and leaving pictures without a
  // score.
  p.bEnableFrameSkip = false;
  // Zero means no periodic intra frames, so later ones come from ForceIntraFrame in encode.
  p.uiIntraPeriod = 0;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = false;
  if (enc->InitializeExt(&p)) std::abort();
  ISVCDecoder* d = nullptr;
  WelsCreateDecoder(&d);
  std::shared_ptr<ISVCDecoder> dec(d, [](ISVCDecoder* p) {
    p->Uninitialize();
    WelsDestroyDecoder(p);
  });
  SDecodingParam dp{};
  dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  dec->Initialize(&dp);
  Codec c;
  c.name = std::string("H.264 ") + (screen ? "screen" : "camera") + " (openh264)";
  int64_t ts = 0;
  c.encode = [=](const I420& f, bool key) mutable {
    if (key) enc->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = W;
    pic.iPicHeight = H;
    pic.iStride[0] = W;
    pic.iStride[1] = pic.iStride[2] = W / 2;
    pic.pData[0] = const_cast<uint8_t*>(f.y.data());
    pic.pData[1] = const_cast<uint8_t*>(f.u.data());
    pic.pData[2] = const_cast<uint8_t*>(f.v.data());
    // Timestamps are in milliseconds, and 33 approximates one frame at 30 fps. The first picture
    // gets 33.
    pic.uiTimeStamp = ts += 33;
    SFrameBSInfo info{};
    if (enc->EncodeFrame(&pic, &info)) std::abort();
    std::vector<uint8_t> out;
    for (int l = 0; l < info.iLayerNum; l++) {
      const SLayerBSInfo& li = info.sLayerInfo[l];
      size_t n = 0;
      // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths is the
      // layer's size. Parameter sets can arrive as a layer of their own, hence the loop over
      // layers.
      for (int i = 0; i < li.iNalCount; i++) n += li.pNalLengthInByte[i];
      out.insert(out.end(), li.pBsBuf, li.pBsBuf + n);
    }
    return out;
  };
  c.decodeY = [=](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> y;
    uint8_t* planes[3]{};
    SBufferInfo bi{};
    // The no-delay call returns the picture for the bytes just given. A status other than 1 means
    // no picture is ready, and the empty result makes main leave the frame unscored.
    if (dec->DecodeFrameNoDelay(bytes.data(), int(bytes.size()), planes, &bi) != 0 ||
        bi.iBufferStatus != 1)
      return y;
    y.resize(W * H);
    for (int r = 0; r < H; r++)
      std::memcpy(&y[r * W], planes[0] + r * bi.UsrData.sSystemBuffer.iStride[0], W);
    return y;
  };
  return c;
}

Codec svtav1(int kbps, int threads) {
  EbComponentType* h = nullptr;
  EbSvtAv1EncConfiguration cfg{};
  // This call also fills cfg with defaults, so the overrides follow it, and the parameters must be
  // set before the encoder is initialised.
  if (svt_av1_enc_init_handle(&h, nullptr, &cfg) != EB_ErrorNone) std::abort();
  cfg.enc_mode = 12;
  cfg.source_width = W;
  cfg.source_height = H;
  cfg.frame_rate_numerator = 30;
  cfg.frame_rate_denominator = 1;
  cfg.rate_control_mode = 2;  // CBR
  cfg.target_bit_rate = kbps * 1000;
  cfg.pred_structure = 1;  // low delay
  cfg.intra_period_length = -1;
  cfg.look_ahead_distance = 0;
  cfg.screen_content_mode = 0;
  cfg.logical_processors = threads;
  if (svt_av1_enc_set_parameter(h, &cfg) != EB_ErrorNone || svt_av1_enc_init(h) != EB_ErrorNone)
    std::abort();
  std::shared_ptr<EbComponentType> enc(h, [](EbComponentType* p) {
    svt_av1_enc_deinit(p);
    svt_av1_enc_deinit_handle(p);
  });
  // decodeY stays unset here, so main skips scoring and prints "-" for the PSNR.
  Codec c;
  c.name = "AV1 preset 12 (SVT-AV1)";
  int64_t pts = 0;
  c.encode = [=](const I420& f, bool key) mutable {
    EbSvtIOFormat io{};
    io.luma = const_cast<uint8_t*>(f.y.data());
    io.cb = const_cast<uint8_t*>(f.u.data());
    io.cr = const_cast<uint8_t*>(f.v.data());
    io.y_stride = W;
    io.cb_stride = io.cr_stride = W / 2;
    io.width = W;
    io.height = H;
    io.color_fmt = EB_YUV420;
    io.bit_depth = EB_EIGHT_BIT;
    EbBufferHeaderType in{};
    in.size = sizeof(in);
    // The library expects p_buffer to point at the plane descriptor, not at pixels; n_filled_len
    // still gives the pixel bytes, 3,110,400 for a picture.
    in.p_buffer = reinterpret_cast<uint8_t*>(&io);
    in.n_filled_len = W * H * 3 / 2;
    in.pts = pts++;
    in.pic_type = key ? EB_AV1_KEY_PICTURE : EB_AV1_INVALID_PICTURE;
    svt_av1_enc_send_picture(enc.get(), &in);
    std::vector<uint8_t> out;
    EbBufferHeaderType* pkt = nullptr;
    // Its pipeline keeps frames back even in low-delay mode: take what is
    // ready now (the delay shows as frames with no bytes).
    while (svt_av1_enc_get_packet(enc.get(), &pkt, 0) == EB_ErrorNone && pkt) {
      // The bytes are copied before the packet is handed back, because its buffer belongs to the
      // library.
      out.insert(out.end(), pkt->p_buffer, pkt->p_buffer + pkt->n_filled_len);
      svt_av1_enc_release_out_buffer(&pkt);
    }
    return out;
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 90;
  const int kbps = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  std::printf("%d frames of %dx%d per run, %d kbit/s target (%.2f MB/s at 30 fps), %d thread(s)\n",
              frames, W, H, kbps, kbps / 8000.0, threads);
  std::vector<uint8_t> rgba(size_t(W) * H * 4);
  I420 f;
  {
    // The encoder rows include this conversion, so its cost is measured alone to let a reader
    // subtract it.
    const double t0 = cpuMs();
    for (int i = 0; i < 30; i++) toI420(rgba, f);
    std::printf("colour conversion RGBA -> I420 (libyuv): %.2f ms per frame\n",
                (cpuMs() - t0) / 30);
  }
  // The filter is a case-sensitive substring of the short names below, not of the printed ones:
  // "H.264" runs both openh264 modes and "VP" both libvpx codecs.
  const char* only = std::getenv("VIDEO_CODECS");
  std::printf("%-8s %-28s %12s %12s %10s\n", "workload", "encoder", "CPU ms/frame", "bytes/frame",
              "PSNR-Y dB");
  for (const char* work : {"full", "scroll"}) {
    // Factories delay creation until an encoder's turn, so each run starts with fresh state and no
    // other encoder's setup. The order must match names, as both are indexed by m.
    std::vector<std::function<Codec()>> makers = {
        [&] { return vpx(false, kbps, threads); },
        [&] { return vpx(true, kbps, threads); },
        [&] { return openh264(kbps, threads, true); },
        [&] { return openh264(kbps, threads, false); },
        [&] { return svtav1(kbps, threads); },
    };
    const char* names[] = {"VP8", "VP9", "H.264 screen", "H.264 camera", "AV1"};
    for (size_t m = 0; m < makers.size(); m++) {
      if (only && std::string(names[m]).find(only) == std::string::npos) continue;
      Codec c = makers[m]();
      double ms = 0, db = 0;
      size_t bytes = 0;
      int measured = 0;
      for (int n = 0; n < frames; n++) {
        if (std::string(work) == "full")
          fullFrame(rgba, n);
        else
          scrollFrame(rgba, n);
        // Drawing the picture stays outside the timed span, as does decoding further down;
        // conversion and encoding are inside.
        const double t0 = cpuMs();
        toI420(rgba, f);
        auto out = c.encode(f, n == 0);
        ms += cpuMs() - t0;
        bytes += out.size();
        // All non-empty output is decoded, even when it is not scored, because later frames are
        // predicted from earlier ones. Only every third frame is scored: 0, 3 up to 87 with 90
        // frames.
        if (c.decodeY && !out.empty()) {
          auto y = c.decodeY(out);
          if (!y.empty() && n % 3 == 0) {
            db += psnr(y.data(), f.y.data(), y.size());
            measured++;
          }
        }
      }
      // The averages include the costly first key frame. The PSNR text is cut to five characters,
      // so 38.123456 prints as 38.12.
      std::printf("%-8s %-28s %12.1f %12zu %10s\n", work, c.name.c_str(), ms / frames,
                  bytes / frames,
                  measured ? std::to_string(db / measured).substr(0, 5).c_str() : "-");
      // Flushing shows each row as soon as its run ends, even through a pipe, and keeps it if a
      // later encoder aborts.
      std::fflush(stdout);
    }
  }
}
