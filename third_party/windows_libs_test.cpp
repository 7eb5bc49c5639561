// The third-party libraries of the Windows build (static MinGW builds made by
// scripts/windows-libs, and MinGW's zlib) do their jobs in a Windows program:
// each is driven through the calls the code base makes of it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// A BGRA image with smooth gradients (what JPEG is for) and a flat block.
std::vector<uint8_t> TestImage(int w, int h) {
  std::vector<uint8_t> pix(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pix[(size_t(y) * w + x) * 4];
      bool flat = x >= w / 2 && y >= h / 2;
      p[0] = flat ? 40 : uint8_t(x * 255 / (w - 1));
      p[1] = flat ? 200 : uint8_t(y * 255 / (h - 1));
      p[2] = flat ? 120 : uint8_t((x + y) * 255 / (w + h - 2));
      p[3] = 255;
    }
  }
  return pix;
}

TEST(WindowsLibs, TurboJpegRoundTrip) {
  const int w = 96, h = 64;
  std::vector<uint8_t> src = TestImage(w, h);

  tjhandle enc = tjInitCompress();
  ASSERT_NE(enc, nullptr);
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  ASSERT_EQ(tjCompress2(enc, src.data(), w, w * 4, h, TJPF_BGRA, &jpeg, &jpeg_size, TJSAMP_444,
                        95, TJFLAG_FASTDCT),
            0)
      << tjGetErrorStr2(enc);
  tjDestroy(enc);
  std::vector<uint8_t> file(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);  // start of image
  EXPECT_LT(file.size(), src.size() / 4);

  tjhandle dec = tjInitDecompress();
  ASSERT_NE(dec, nullptr);
  int dw = 0, dh = 0, subsamp = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(dec, file.data(), file.size(), &dw, &dh, &subsamp, &colorspace), 0);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ(subsamp, TJSAMP_444);
  std::vector<uint8_t> out(src.size());
  ASSERT_EQ(tjDecompress2(dec, file.data(), file.size(), out.data(), w, w * 4, h, TJPF_BGRA, 0), 0)
      << tjGetErrorStr2(dec);
  tjDestroy(dec);

  // Lossy, but at quality 95 every sample stays close to where it was.
  int worst = 0;
  for (size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(src[i] - out[i]));
  EXPECT_LE(worst, 12);
  const uint8_t* flat = &out[(size_t(h * 3 / 4) * w + w * 3 / 4) * 4];
  EXPECT_NEAR(flat[0], 40, 2);
  EXPECT_NEAR(flat[1], 200, 2);
  EXPECT_NEAR(flat[2], 120, 2);
}

TEST(WindowsLibs, SpngEncodeDecode) {
  // An odd width, so that rows do not fall on any word boundary.
  const uint32_t w = 37, h = 21;
  std::vector<uint8_t> src = TestImage(w, h);

  spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1), 0);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ASSERT_EQ(spng_set_ihdr(enc, &ihdr), 0);
  ASSERT_EQ(spng_encode_image(enc, src.data(), src.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t png_size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(enc, &png_size, &err);
  ASSERT_NE(png, nullptr) << spng_strerror(err);
  std::vector<uint8_t> file(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + png_size);
  free(png);
  spng_ctx_free(enc);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GT(file.size(), sizeof signature);
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), file.begin()));
  // Deflated by zlib: the flat block alone makes it much smaller.
  EXPECT_LT(file.size(), src.size());

  spng_ctx* dec = spng_ctx_new(0);
  ASSERT_NE(dec, nullptr);
  ASSERT_EQ(spng_set_png_buffer(dec, file.data(), file.size()), 0);
  spng_ihdr got{};
  ASSERT_EQ(spng_get_ihdr(dec, &got), 0);
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
  size_t size = 0;
  ASSERT_EQ(spng_decoded_image_size(dec, SPNG_FMT_RGBA8, &size), 0);
  ASSERT_EQ(size, src.size());
  std::vector<uint8_t> out(size);
  ASSERT_EQ(spng_decode_image(dec, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(dec);
  EXPECT_EQ(out, src);  // lossless
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "error";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

TEST(WindowsLibs, OpenSsl) {
  // Published test vectors: one block, two blocks, and a long input that
  // runs the assembly code's multi-block loop.
  struct Case {
    std::string input, sha256;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << "input of " << c.input.size() << " bytes";
  }

  // The operating system's random source seeds the generator.
  std::vector<uint8_t> a(32), b(32);
  ASSERT_EQ(RAND_bytes(a.data(), int(a.size())), 1);
  ASSERT_EQ(RAND_bytes(b.data(), int(b.size())), 1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(32));

  // libssl links and sets up a client context with its default ciphers.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(SSL_CTX_get_ciphers(ctx), nullptr);
  SSL_CTX_free(ctx);
}

TEST(WindowsLibs, Re2) {
  // The Unicode and Perl class tables are generated at build time; a row per
  // table, plus plain matching and a miss.
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"(\\p{Greek}+)", "abc αβγ def", "αβγ"},       // Unicode groups
      {"(?i)(σ+)", "xΣσςy", "Σσς"},                 // Unicode case folding
      {"(\\d+)", "port 8080", "8080"},              // Perl classes
      {"([[:alpha:]]+)", "42abc!", "abc"},          // POSIX classes
      {"(a+b)", "xaaab", "aaab"},
      {"(\\p{Greek})", "plain ascii", std::nullopt},
  };
  for (const Case& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    std::string got;
    bool found = RE2::PartialMatch(c.text, re, &got);
    EXPECT_EQ(found ? std::optional(got) : std::nullopt, c.match) << c.pattern;
  }

  std::string body = "see http://a.test/x and http://b.test/y";
  EXPECT_EQ(RE2::GlobalReplace(&body, "http://([a-z]+)\\.test", "https://\\1.example"), 2);
  EXPECT_EQ(body, "see https://a.example/x and https://b.example/y");

  RE2 bad("(unclosed", RE2::Quiet);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
