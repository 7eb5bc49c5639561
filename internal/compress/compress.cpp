#include "internal/compress/compress.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstring>

#include "internal/base/error.h"

namespace pelora::compress {

namespace {

struct TjDeleter {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct SpngDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// A reusable output buffer sized for the worst case of the image, so the
// encoder never grows it mid-frame (growing costs ~15% on a desktop frame).
struct JpegBuf {
  unsigned char* p = nullptr;
  unsigned long cap = 0;
  ~JpegBuf() {
    if (p) tjFree(p);
  }
};

bool validImage(const capture::Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.pix.size() >= static_cast<size_t>(img.width) * img.height * 4;
}

bool rectInside(const capture::Image& img, const protocol::Rect& r) {
  return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= img.width &&
         r.y + r.height <= img.height;
}

// Encodes the rectangle r of img (RGBA rows of img.width pixels).
base::Result<std::vector<uint8_t>> jpegRect(tjhandle h, JpegBuf& buf, const capture::Image& img,
                                            const protocol::Rect& r, int quality) {
  unsigned long need = tjBufSize(r.width, r.height, TJSAMP_420);
  if (buf.cap < need) {
    if (buf.p) tjFree(buf.p);
    buf.p = tjAlloc(static_cast<int>(need));
    buf.cap = buf.p ? need : 0;
    if (!buf.p) return base::Fail("jpeg: out of memory");
  }
  unsigned long size = buf.cap;
  const uint8_t* src = img.pix.data() + (static_cast<size_t>(r.y) * img.width + r.x) * 4;
  int rc = tjCompress2(h, src, r.width, img.width * 4, r.height, TJPF_RGBA, &buf.p, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) return base::Fail(std::string("jpeg: ") + tjGetErrorStr2(h));
  return std::vector<uint8_t>(buf.p, buf.p + size);
}

base::Result<std::vector<uint8_t>> jpegWith(tjhandle h, JpegBuf& buf, const capture::Image& img,
                                            int quality) {
  if (!validImage(img)) {
    return base::Fail(base::Errorf("jpeg: bad image {}x{}", img.width, img.height));
  }
  return jpegRect(h, buf, img, {0, 0, img.width, img.height}, quality);
}

}  // namespace

struct Encoder::Handles {
  TjHandle tj{tjInitCompress()};
  JpegBuf buf;
};

Choice ChooseFormat(protocol::Quality q, int width, int height) {
  switch (q) {
    case protocol::kQualityLow:
      return {protocol::kFormatJPEG, 40};
    case protocol::kQualityMedium:
      return {protocol::kFormatJPEG, 60};
    case protocol::kQualityHigh:
      // Lossless only for small images; a whole desktop stays JPEG.
      if (static_cast<int64_t>(width) * height < 65536) return {protocol::kFormatPNG, 0};
      return {protocol::kFormatJPEG, 85};
    default:
      return {protocol::kFormatJPEG, 50};
  }
}

base::Result<std::vector<uint8_t>> EncodeJPEG(const capture::Image& img, int quality) {
  TjHandle h(tjInitCompress());
  if (!h) return base::Fail("jpeg: cannot initialise encoder");
  JpegBuf buf;
  return jpegWith(h.get(), buf, img, quality);
}

base::Result<std::vector<uint8_t>> EncodePNG(const capture::Image& img, PNGEffort effort) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pix.size() < static_cast<size_t>(img.width) * img.height * 4) {
    return base::Fail(base::Errorf("png: bad image {}x{}", img.width, img.height));
  }
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Fail("png: cannot initialise encoder");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (effort == PNGEffort::kFast) {
    // Measured on a 1920x1080 desktop (bench/frame.cpp): 3.4 times as fast
    // as the defaults for 17 % more bytes; the "up" filter alone suits
    // screen content about as well as trying every filter per row.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 4);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  }
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  int rc = spng_encode_image(ctx.get(), img.pix.data(), img.pix.size(), SPNG_FMT_PNG,
                             SPNG_ENCODE_FINALIZE);
  if (rc != 0) return base::Fail(std::string("png: ") + spng_strerror(rc));
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf || err) return base::Fail(std::string("png: ") + spng_strerror(err));
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  free(buf);
  return bytes;
}

base::Result<std::vector<uint8_t>> EncodePNGRect(const capture::Image& img, const protocol::Rect& r,
                                                 PNGEffort effort) {
  if (!validImage(img) || !rectInside(img, r)) {
    return base::Fail(base::Errorf("png: rectangle {}x{}+{}+{} outside the {}x{} image", r.width,
                                   r.height, r.x, r.y, img.width, img.height));
  }
  // The PNG encoder wants the rectangle's rows side by side.
  capture::Image part;
  part.width = r.width;
  part.height = r.height;
  part.pix.resize(static_cast<size_t>(r.width) * r.height * 4);
  for (int y = 0; y < r.height; y++) {
    std::memcpy(part.pix.data() + static_cast<size_t>(y) * r.width * 4,
                img.pix.data() + ((static_cast<size_t>(r.y) + y) * img.width + r.x) * 4,
                static_cast<size_t>(r.width) * 4);
  }
  return EncodePNG(part, effort);
}

Encoder::Encoder(protocol::Quality q) : q_(q), h_(std::make_unique<Handles>()) {}
Encoder::~Encoder() = default;

base::Result<Encoded> Encoder::Encode(const capture::Image& img) {
  // Read once: a change applies to the next frame.
  return EncodeAt(img, GetQuality());
}

base::Result<Encoded> Encoder::EncodeAt(const capture::Image& img, protocol::Quality q) {
  Choice c = ChooseFormat(q, img.width, img.height);
  Encoded out;
  out.format = c.format;
  out.quality = q;
  out.scale = 1;
  base::Result<std::vector<uint8_t>> bytes;
  if (c.format == protocol::kFormatPNG) {
    bytes = EncodePNG(img);
  } else {
    if (!h_->tj) return base::Fail("jpeg: cannot initialise encoder");
    bytes = jpegWith(h_->tj.get(), h_->buf, img, c.jpeg_quality);
  }
  if (!bytes) return std::unexpected(bytes.error());
  out.payload = std::move(*bytes);
  return out;
}

base::Result<Encoded> Encoder::EncodeRect(const capture::Image& img, const protocol::Rect& r,
                                          protocol::Quality q) {
  if (!validImage(img) || !rectInside(img, r)) {
    return base::Fail(base::Errorf("encode: rectangle {}x{}+{}+{} outside the {}x{} image", r.width,
                                   r.height, r.x, r.y, img.width, img.height));
  }
  Choice c = ChooseFormat(q, r.width, r.height);
  Encoded out;
  out.format = c.format;
  out.quality = q;
  out.scale = 1;
  if (c.format == protocol::kFormatPNG) {
    auto bytes = EncodePNGRect(img, r);
    if (!bytes) return std::unexpected(bytes.error());
    out.payload = std::move(*bytes);
    return out;
  }
  if (!h_->tj) return base::Fail("jpeg: cannot initialise encoder");
  auto bytes = jpegRect(h_->tj.get(), h_->buf, img, r, c.jpeg_quality);
  if (!bytes) return std::unexpected(bytes.error());
  out.payload = std::move(*bytes);
  return out;
}

}  // namespace pelora::compress
