#include <gtest/gtest.h>

#include "internal/protocol/protocol.h"

namespace pelora::protocol {
namespace {

TEST(Decode, RecordsAndLenientKeys) {
  auto m = DecodeClientMessage(
      R"({"type":"hello","Version":1,"QUALITY":3,"width":0,"height":0,"mode":2,"fps":5,"token":"tk","extra":[1]})");
  ASSERT_TRUE(m);
  auto& h = std::get<Hello>(*m);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.quality, 3);
  EXPECT_EQ(h.mode, 2);
  EXPECT_EQ(h.fps, 5);
  EXPECT_EQ(h.token, "tk");

  auto k = DecodeClientMessage(
      R"({"type":"key","key":"a","code":"KeyA","down":true,"repeat":false,"ctrl":true,"shift":true})");
  ASSERT_TRUE(k);
  auto& ke = std::get<KeyEvent>(*k);
  EXPECT_EQ(ke.key, "a");
  EXPECT_EQ(ke.code, "KeyA");
  EXPECT_TRUE(ke.down && ke.ctrl && ke.shift);
  EXPECT_FALSE(ke.alt || ke.meta || ke.repeat);

  auto r = DecodeClientMessage(R"({"type":"resize","width":800,"height":600})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Resize>(*r).width, 800);

  auto q = DecodeClientMessage(R"({"type":"quality","quality":7})");
  ASSERT_TRUE(q);
  EXPECT_EQ(std::get<QualityChange>(*q).quality, 7);

  auto ms = DecodeClientMessage(R"({"type":"mouse","x":-5,"y":3,"mask":65535,"wheel":-32768})");
  ASSERT_TRUE(ms);
  EXPECT_EQ(std::get<MouseEvent>(*ms).mask, 65535);
  EXPECT_EQ(std::get<MouseEvent>(*ms).wheel, -32768);
  EXPECT_EQ(std::get<MouseEvent>(*ms).x, -5);

  auto c = DecodeClientMessage(R"({"type":"clipboard","text":"hi","selection":"primary"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<ClipboardEvent>(*c).selection, "primary");
  auto cr = DecodeClientMessage(R"({"type":"clipboard_request"})");
  ASSERT_TRUE(cr);
  EXPECT_EQ(std::get<ClipboardRequest>(*cr).selection, "");
  auto p = DecodeClientMessage(R"({"type":"ping","t":-9007199254740993})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<Ping>(*p).t, -9007199254740993LL);
  auto t = DecodeClientMessage(R"({"type":"text","text":"x\u00e9"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<TextEvent>(*t).text, "x\xC3\xA9");
}

TEST(Decode, Errors) {
  struct {
    const char* in;
    const char* want;  // exact text, or "" when only failure matters
  } cases[] = {
      {R"({"type":"Hello"})", "protocol: unknown message type: Hello"},
      {R"({"type":"x"})", "protocol: unknown message type: x"},
      {R"({})", "protocol: unknown message type: "},
      {R"({"type":"mouse","x":10.5,"y":3,"mask":0,"wheel":0})", ""},
      {R"({"type":"mouse","mask":65536})", ""},
      {R"({"type":"mouse","mask":-1})", ""},
      {R"({"type":"mouse","wheel":32768})", ""},
      {R"({"type":"mouse","x":"1"})", ""},
      {R"({"type":"quality","quality":256})", ""},
      {R"({"type":"hello","mode":-1})", ""},
      {R"({"type":"key","down":"yes"})", ""},
      {R"({"type":5})", ""},
      {R"([1,2])", ""},
      {R"(not json)", ""},
      {R"({"type":"ping","t":1e3})", ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeClientMessage(c.in);
    ASSERT_FALSE(m) << c.in;
    if (*c.want) {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
  auto unknown = DecodeClientMessage(R"({"type":"Hello"})");
  EXPECT_TRUE(unknown.error().Is(kErrUnknownType));
  EXPECT_FALSE(DecodeClientMessage("[").error().Is(kErrUnknownType));
}

TEST(Decode, PollBody) {
  auto full =
      DecodePollBody(R"({"SEQ":7,"inputs":[null,{},5,{"type":"x"},{"type":"mouse","mask":-1},)"
                     R"({"type":"ping","t":3},{"type":"text","text":"hi"}],"clip_req":"primary"})");
  EXPECT_EQ(full.seq, 7u);
  ASSERT_EQ(full.inputs.size(), 2u);  // only the valid messages, in order
  EXPECT_EQ(std::get<Ping>(full.inputs[0]).t, 3);
  EXPECT_EQ(std::get<TextEvent>(full.inputs[1]).text, "hi");
  EXPECT_EQ(full.clip_req, "primary");

  // Frame numbers keep their low 32 bits.
  EXPECT_EQ(DecodePollBody(R"({"seq":-1})").seq, 0xFFFFFFFFu);
  EXPECT_EQ(DecodePollBody(R"({"seq":4294967298})").seq, 2u);

  // Whatever cannot be read leaves its field at zero; the rest still counts.
  for (const char* in : {"", "not json", "[1]", R"({"seq":1.5,"inputs":{},"clip_req":3})"}) {
    auto r = DecodePollBody(in);
    EXPECT_EQ(r.seq, 0u) << in;
    EXPECT_TRUE(r.inputs.empty()) << in;
    EXPECT_EQ(r.clip_req, "") << in;
  }
  auto partial = DecodePollBody(R"({"seq":"9","inputs":[{"type":"ping"}],"clip_req":"clipboard"})");
  EXPECT_EQ(partial.seq, 0u);
  EXPECT_EQ(partial.inputs.size(), 1u);
  EXPECT_EQ(partial.clip_req, "clipboard");
}

TEST(Encode, ServerMessagesKeepKeyOrderAndWriteEveryField) {
  EXPECT_EQ(ToJSON(Stats{15, 0, 0, 0}),
            R"({"type":"stats","fps":15,"kbps":0,"latency_ms":0,"mode":0})");
  EXPECT_EQ(ToJSON(Stats{7.5, 0, 0, 2}),
            R"({"type":"stats","fps":7.5,"kbps":0,"latency_ms":0,"mode":2})");
  HelloAck a;
  a.width = 1280;
  a.height = 800;
  a.mode = 2;
  a.server = "demo";
  EXPECT_EQ(
      ToJSON(a),
      R"({"type":"hello_ack","version":1,"width":1280,"height":800,"format":1,"mode":2,"server":"demo","p2p":false,"relay_url":""})");
  EXPECT_EQ(ToJSON(Pong{123, 1700000000000}), R"({"type":"pong","t":123,"ts":1700000000000})");
  EXPECT_EQ(ToJSON(ErrorMsg{"invalid token"}), R"({"type":"error","reason":"invalid token"})");
  EXPECT_EQ(ToJSON(ClipboardEvent{"<b>", "primary"}),
            R"({"type":"clipboard","text":"\u003cb\u003e","selection":"primary"})");
}

TEST(Frame, HeaderBytes) {
  std::vector<uint8_t> payload(0x01020304 & 0xFFF, 0xAB);
  auto f = BuildFrame(1, 1920, 1080, 1, kFormatJPEG, kQualityMedium, payload);
  ASSERT_EQ(f.size(), kHeaderSize + payload.size());
  const uint8_t want[] = {0x56, 0x53, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x80, 0x07, 0x38, 0x04, 0x02, 0x01, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 24), std::vector<uint8_t>(want, want + 24));
  EXPECT_EQ(f[24], 0xAB);
  EXPECT_EQ(f.back(), 0xAB);

  // Fields wider than their slots are truncated; decode mirrors encode.
  auto g = BuildFrame(0x1'0000'0002ULL & 0xFFFFFFFF, 70000, 2, 1, kFormatPNG, 3, {});
  auto h = BinHeader::Decode(std::span<const uint8_t, 24>(g.data(), 24));
  EXPECT_EQ(h.magic, kMagic);
  EXPECT_EQ(h.seq, 2u);
  EXPECT_EQ(h.width, 70000 & 0xFFFF);
  EXPECT_EQ(h.height, 2);
  EXPECT_EQ(h.format, kFormatPNG);
  EXPECT_EQ(h.quality, 3);
  EXPECT_EQ(h.flags, kFlagFull);
  EXPECT_EQ(h.length, 0u);
}

}  // namespace
}  // namespace pelora::protocol

namespace pelora::protocol {
namespace {

TEST(Regions, HelloAskAndAckAnswer) {
  auto m = DecodeClientMessage(R"({"type":"hello","token":"t","Regions":true})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::get<Hello>(*m).regions);
  auto old = DecodeClientMessage(R"({"type":"hello","token":"t"})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(std::get<Hello>(*old).regions);
  EXPECT_FALSE(DecodeClientMessage(R"({"type":"hello","regions":1})"));

  // Granted, the ack says so as its last member; otherwise the ack is as ever.
  HelloAck a;
  a.width = 1920;
  a.height = 1080;
  a.server = "x11";
  a.regions = true;
  EXPECT_EQ(
      ToJSON(a),
      R"({"type":"hello_ack","version":1,"width":1920,"height":1080,"format":1,"mode":0,"server":"x11","p2p":false,"relay_url":"","regions":true})");
}

TEST(Video, HelloOffersAckGrantsKeyFrameAsks) {
  struct Case {
    const char* hello;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"type":"hello","regions":true,"video":["vp8","avc1.42E01F"]})", {"vp8", "avc1.42E01F"}},
      {R"({"type":"hello","Video":["vp8"]})", {"vp8"}},
      {R"({"type":"hello"})", {}},
      // Odd members never cost the viewer its hello: they are no codec.
      {R"({"type":"hello","video":"vp8"})", {}},
      {R"({"type":"hello","video":[1,null,"vp8",{"a":1}]})", {"vp8"}},
  };
  for (const auto& c : cases) {
    auto m = DecodeClientMessage(c.hello);
    ASSERT_TRUE(m) << c.hello;
    EXPECT_EQ(std::get<Hello>(*m).video, c.want) << c.hello;
  }
  auto many = DecodeClientMessage(
      R"({"type":"hello","video":[)" + std::string(100, 'x').insert(0, "\"").append("\",") +
      R"("a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r"]})");
  ASSERT_TRUE(many);
  EXPECT_EQ(std::get<Hello>(*many).video.size(), 16u);  // bounded, and no 100-byte name
  EXPECT_EQ(std::get<Hello>(*many).video.front(), "a");

  HelloAck a;
  a.width = 1280;
  a.height = 800;
  a.server = "x11";
  a.regions = true;
  a.video = "vp8";
  EXPECT_EQ(
      ToJSON(a),
      R"({"type":"hello_ack","version":1,"width":1280,"height":800,"format":1,"mode":0,"server":"x11","p2p":false,"relay_url":"","regions":true,"video":"vp8"})");

  auto k = DecodeClientMessage(R"({"type":"keyframe"})");
  ASSERT_TRUE(k);
  EXPECT_TRUE(std::holds_alternative<KeyFrameRequest>(*k));
}

TEST(Quality, HelloAsksForThePresetAndAckTellsIt) {
  auto m = DecodeClientMessage(R"({"type":"hello","quality":0,"server_quality":true})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::get<Hello>(*m).server_quality);
  auto old = DecodeClientMessage(R"({"type":"hello","quality":1})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(std::get<Hello>(*old).server_quality);
  EXPECT_FALSE(DecodeClientMessage(R"({"type":"hello","server_quality":"yes"})"));

  // Told, the preset is the ack's last member; not asked, the ack is as ever
  // (the cases above).
  HelloAck a;
  a.video = "vp8";
  a.quality = kQualityHigh;
  EXPECT_TRUE(ToJSON(a).ends_with(R"("relay_url":"","video":"vp8","quality":3})")) << ToJSON(a);
}

TEST(Regions, FrameLayoutAndParsing) {
  std::vector<RegionImage> parts = {
      {{32, 64, 96, 32}, kFormatJPEG, {0xFF, 0xD8, 0x01}},
      {{0, 0, 1, 1}, kFormatPNG, {0x89, 0x50}},
  };
  auto payload = BuildRegionsPayload(parts);
  auto f = BuildRegionFrame(7, 1920, 1080, kQualityLow, payload);
  auto h = BinHeader::Decode(std::span<const uint8_t, 24>(f.data(), 24));
  EXPECT_EQ(h.format, kFormatRegions);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.seq, 7u);
  EXPECT_EQ(h.width, 1920);
  EXPECT_EQ(h.length, payload.size());
  const uint8_t want[] = {2,    0,    0,   0,                            // count, reserved
                          32,   0,    64,  0, 96, 0, 32, 0, 1, 0, 0, 0,  // rectangle 1
                          3,    0,    0,   0,                            // its length
                          0xFF, 0xD8, 0x01};
  ASSERT_GE(payload.size(), sizeof want);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + sizeof want),
            std::vector<uint8_t>(want, want + sizeof want));

  auto back = ParseRegionsPayload(payload, 1920, 1080);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].rect, (Rect{32, 64, 96, 32}));
  EXPECT_EQ((*back)[1].format, kFormatPNG);
  EXPECT_EQ(std::vector<uint8_t>((*back)[1].bytes.begin(), (*back)[1].bytes.end()),
            (std::vector<uint8_t>{0x89, 0x50}));

  // Cut anywhere, or a rectangle off the desktop: an error, never a read
  // beyond the payload.
  for (size_t n = 0; n < payload.size(); n++) {
    EXPECT_FALSE(ParseRegionsPayload(std::span(payload).first(n), 1920, 1080)) << n;
  }
  EXPECT_FALSE(ParseRegionsPayload(payload, 100, 1080));
  EXPECT_TRUE(ParseRegionsPayload(BuildRegionsPayload({}), 1, 1));
}

}  // namespace
}  // namespace pelora::protocol
