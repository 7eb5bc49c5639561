#include <chrono>
#include <regex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "internal/base/conn_gate.h"

#include "internal/base/constant_time.h"
#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace pelora::base {
namespace {
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseTextAndIdentity) {
  static const Error sentinel = Error::Sentinel("protocol: unknown message type");
  Error inner = Error::Wrap(sentinel.message() + ": Hello", sentinel);
  Error outer = Wrapf(inner, "read settings {}", "/x");
  EXPECT_EQ(outer.message(), "read settings /x: protocol: unknown message type: Hello");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_FALSE(Error("protocol: unknown message type").Is(sentinel));
  EXPECT_FALSE(outer.Is(Error::Sentinel("protocol: unknown message type")));
}

TEST(Format, Durations) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {90s, "1m30s"},
      {2500ms, "2.5s"},  {1234ms, "1.234s"},
      {3600s, "1h0m0s"}, {150ms, "150ms"},
      {1500us, "1.5ms"}, {999ns, "999ns"},
      {-2s, "-2s"},      {3h + 2min + 1s + 500ms, "3h2m1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  EXPECT_EQ(FormatDuration(1500ns), "1.5\xC2\xB5s");
}

TEST(Duration, Parse) {
  struct {
    const char* text;
    std::chrono::nanoseconds want;
  } ok[] = {{"90s", 90s}, {"1m30s", 90s}, {"250ms", 250ms}, {"1.5h", 90min},
            {"0", 0s},    {"-2s", -2s},   {"1us", 1us},     {"2.5s", 2500ms}};
  for (const auto& c : ok) {
    std::chrono::nanoseconds got{};
    EXPECT_TRUE(ParseDuration(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  for (const char* bad : {"", "s", "90", "1x", "1.s5", "--1s", "1e9h", "99999999999h"}) {
    std::chrono::nanoseconds got = 7s;
    EXPECT_FALSE(ParseDuration(bad, &got)) << bad;
    EXPECT_EQ(got, 7s) << bad;
  }
}

TEST(Format, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"x", R"("x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\x7F", R"("\x7f")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, SmallHelpers) {
  EXPECT_EQ(TrimSpace("  abc \n"), "abc");
  EXPECT_EQ(ToLower("HiGH"), "high");
  EXPECT_TRUE(EqualFold("Token", "tOKEN"));
  long long v;
  EXPECT_TRUE(ParseInt("-42", &v));
  EXPECT_EQ(v, -42);
  EXPECT_FALSE(ParseInt("abc", &v));
  EXPECT_FALSE(ParseInt("12x", &v));
  EXPECT_FALSE(ParseInt("", &v));
  EXPECT_FALSE(ParseInt("99999999999999999999", &v));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_EQ(DecodeUTF8("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00e9', 0xFFFD}));
}

TEST(Log, LinePrefixHasDateAndMicroseconds) {
  std::string got;
  SetLogSink([&](std::string_view l) { got = l; });
  Logf("hello {}", 42);
  SetLogSink(nullptr);
  EXPECT_TRUE(
      std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} hello 42\n)")))
      << got;
}

struct FlagFixture {
  std::string listen = "127.0.0.1:8091";
  int fps = 15;
  bool verbose = false, clip = true;
  FlagSet fs{"prog"};
  FlagFixture() {
    fs.String("listen", &listen, "bind address");
    fs.Int("fps", &fps, "frame rate cap");
    fs.Bool("verbose", &verbose, "verbose logging");
    fs.Bool("clip", &clip, "clipboard");
  }
};

TEST(Flags, Forms) {
  FlagFixture f;
  ASSERT_EQ(f.fs.Parse({"-listen", ":9000", "-fps=30", "-verbose", "--clip=false", "rest", "-x"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(f.listen, ":9000");
  EXPECT_EQ(f.fps, 30);
  EXPECT_TRUE(f.verbose);
  EXPECT_FALSE(f.clip);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-x"}));
}

TEST(Flags, ErrorsAndHelp) {
  struct {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    const char* err;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-fps", "abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for flag -fps: parse error"},
      {{"-fps"}, FlagSet::Outcome::kError, "flag needs an argument: -fps"},
      {{"-verbose=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    FlagFixture f;
    EXPECT_EQ(f.fs.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(f.fs.error(), c.err);
  }
  FlagFixture f;
  std::string u = f.fs.Usage();
  EXPECT_NE(u.find("  -fps int\n    \tframe rate cap (default 15)\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  -listen string\n    \tbind address (default \"127.0.0.1:8091\")\n"),
            std::string::npos);
  EXPECT_LT(u.find("-clip"), u.find("-fps"));  // sorted
}

TEST(Json, WriterEscapesAndNumbers) {
  JsonWriter w;
  w.BeginObject()
      .Key("s")
      .String("<a&b>\"\\\n\x01\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xFF")
      .Key("n")
      .Double(15)
      .Key("f")
      .Double(2.5)
      .Key("e")
      .Double(1e-7)
      .Key("big")
      .Double(1e21)
      .Key("a")
      .BeginArray()
      .Int(-1)
      .Bool(true)
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"s":"\u003ca\u0026b\u003e\"\\\n\u0001\u2028\u2029)"
                     "\xC3\xA9\xEF\xBF\xBD"
                     R"(","n":15,"f":2.5,"e":1e-7,"big":1e+21,"a":[-1,true,null]})");
}

// The two escape styles side by side: web-safe for replies, plain (only
// what JSON requires) for the API's error bodies.
TEST(Json, EscapeStyles) {
  struct {
    std::string in, web, plain;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\b\f\x01\"\\", R"("\u0008\u000c\u0001\"\\")", R"("\b\f\u0001\"\\")"},
      {"\xE2\x80\xA8", R"("\u2028")", "\"\xE2\x80\xA8\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string web, plain;
    AppendJSONString(web, c.in);
    AppendJSONString(plain, c.in, JSONEscape::kPlain);
    EXPECT_EQ(web, c.web) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
}

TEST(Json, SortedAndIndented) {
  auto v = ParseJSON(R"({"b":1,"a":{"d":[1,{"z":1,"y":2}],"c":"x"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteSorted(*v), "{\"a\":{\"c\":\"x\",\"d\":[1,{\"y\":2,\"z\":1}]},\"b\":1}\n");
  EXPECT_EQ(WriteIndented(*ParseJSON(R"({"k":"v","n":[1,2],"e":{}})")),
            "{\n  \"k\": \"v\",\n  \"n\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}\n");
}

TEST(Json, LenientReading) {
  auto v = ParseJSON(R"({"X":5,"x":6,"MASK":70000,"Wheel":-3,"name":7,"ok":true,"f":1.5})");
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  int64_t x = 0;
  ASSERT_TRUE(ReadInt(o, "x", INT64_MIN, INT64_MAX, &x));
  EXPECT_EQ(x, 6);  // an exact match wins over a case-folded one
  int64_t mask = 0;
  EXPECT_FALSE(ReadInt(o, "mask", 0, 65535, &mask));
  int64_t wheel = 0;
  ASSERT_TRUE(ReadInt(o, "wheel", -32768, 32767, &wheel));
  EXPECT_EQ(wheel, -3);
  std::string name = "keep";
  auto st = ReadString(o, "name", &name, "Rec");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 7 into field Rec.name of type string");
  int64_t f = 0;
  EXPECT_FALSE(ReadInt(o, "f", INT64_MIN, INT64_MAX, &f));
  int64_t missing = 9;
  EXPECT_TRUE(ReadInt(o, "absent", 0, 10, &missing));
  EXPECT_EQ(missing, 9);
  EXPECT_FALSE(ParseJSON("{\"a\":1} x"));
  EXPECT_FALSE(ParseJSON("{"));

  // Out-of-range numbers are errors, never infinity or NaN.
  auto big = ParseJSON(R"({"nan":0e408,"inf":-1e400,"ok":1e308,"int":7})");
  ASSERT_TRUE(big);
  for (const char* k : {"nan", "inf"}) {
    double d = 2;
    EXPECT_FALSE(ReadDouble(big->get_object(), k, &d)) << k;
    EXPECT_EQ(d, 2) << k;
  }
  double d = 0;
  ASSERT_TRUE(ReadDouble(big->get_object(), "ok", &d));
  EXPECT_EQ(d, 1e308);
  ASSERT_TRUE(ReadDouble(big->get_object(), "int", &d));
  EXPECT_EQ(d, 7);
}

TEST(Encoding, HexAndBase64) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), (std::vector<uint8_t>{0, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
  struct {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               // longer than a short string's own storage
               {"from the subdomain", "ZnJvbSB0aGUgc3ViZG9tYWlu"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    auto d = Base64Decode(c.out);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
    std::string appended = "x";
    ASSERT_TRUE(Base64DecodeAppend(appended, c.out)) << c.out;
    EXPECT_EQ(appended, "x" + c.in);
  }
  for (const char* bad :
       {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "Zm 9", "Zg=a", "=Zm9", "Zm9v\xff\xff\xff\xff"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
    std::string kept = "x";
    EXPECT_FALSE(Base64DecodeAppend(kept, bad)) << bad;
    EXPECT_EQ(kept, "x");
  }
}

TEST(Encoding, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus;
    std::string_view out;
  } cases[] = {
      {"a%20b", false, "a b"},     {"%41%6a", false, "Aj"}, {"a+b", false, "a+b"},
      {"a+b", true, "a b"},        {"%2B", true, "+"},      {"%", false, "%"},
      {"%4", false, "%4"},         {"ab%4", false, "ab%4"}, {"%zz%41", false, "%zzA"},
      {"%00x", false, {"\0x", 2}}, {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
  EXPECT_EQ(PercentDecode(PercentEncode("a b/ü?&="), false), "a b/ü?&=");
}

TEST(Random, FillsAndDiffers) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
}

// Lengths around the padding's edges: a tail of 55 bytes fits one last
// block, 56 needs two, 64 leaves an empty tail.
TEST(Sha256, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [in, want] : cases) {
    auto d = Sha256(in);
    EXPECT_EQ(HexEncode(std::span<const uint8_t>(d.data(), d.size())), want) << in.size();
  }
}

// Runs what the gate posted (an io_context that ran out of work must be
// restarted before it runs more).
void drain(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

TEST(ConnGate, WaitingConnectionsMakeRoomOldestFirst) {
  boost::asio::io_context ioc;
  ConnGate gate({.max_conns = 100, .reserve = 0, .max_waiting = 3, .max_waiting_per_source = 2});
  std::vector<int> closed;
  std::vector<ConnGate::SlotPtr> slots;
  ConnGate::Refusal why;
  const char* from[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  for (int i = 0; i < 5; i++) {
    slots.push_back(gate.Admit(from[i], ioc.get_executor(), &why));
    ASSERT_TRUE(slots.back()) << i;
    gate.Watch(*slots.back(), [&closed, i] { closed.push_back(i); });
  }
  drain(ioc);
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));  // the oldest two waited longest
  EXPECT_FALSE(gate.Prove(*slots[0]));          // an evicted connection must end
  EXPECT_TRUE(gate.Prove(*slots[2]));           // a proven one is never evicted
  auto late = gate.Admit("10.0.0.6", ioc.get_executor(), &why);
  drain(ioc);
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
  // Between requests a proven connection waits again, and can go again.
  ASSERT_TRUE(gate.Wait(*slots[2], ioc.get_executor(), [&closed] { closed.push_back(2); }));
  auto later = gate.Admit("10.0.0.7", ioc.get_executor(), &why);
  auto last = gate.Admit("10.0.0.8", ioc.get_executor(), &why);
  drain(ioc);
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 3, 4}));
  auto more = gate.Admit("10.0.0.9", ioc.get_executor(), &why);
  drain(ioc);
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 3, 4, 2}));
  // A closer set after the eviction runs at once.
  bool now = false;
  gate.Watch(*slots[0], [&now] { now = true; });
  EXPECT_TRUE(now);
}

TEST(ConnGate, CapsPerSourceInTotalAndForVisitors) {
  boost::asio::io_context ioc;
  auto ex = ioc.get_executor();
  ConnGate::Refusal why;
  {
    ConnGate gate({.max_conns = 10, .reserve = 0, .max_waiting = 10, .max_waiting_per_source = 2});
    auto a = gate.Admit("10.0.0.1", ex, &why), b = gate.Admit("::ffff:10.0.0.1", ex, &why);
    EXPECT_FALSE(gate.Admit("10.0.0.1", ex, &why));
    EXPECT_EQ(why, ConnGate::Refusal::kSourceFull);
    EXPECT_TRUE(gate.Admit("10.0.0.2", ex, &why));
    // IPv6: a /64 is one source.
    auto c = gate.Admit("2001:db8::1", ex, &why), d = gate.Admit("2001:db8::2", ex, &why);
    EXPECT_FALSE(gate.Admit("2001:db8::ffff:3", ex, &why));
    EXPECT_TRUE(gate.Admit("2001:db8:0:1::1", ex, &why));
    ASSERT_TRUE(gate.Prove(*a));  // proven ones leave the source's waiting places
    EXPECT_TRUE(gate.Admit("10.0.0.1", ex, &why));
  }
  ConnGate gate({.max_conns = 4, .reserve = 1, .max_waiting = 10, .max_waiting_per_source = 10});
  std::vector<ConnGate::SlotPtr> s;
  for (int i = 0; i < 4; i++) s.push_back(gate.Admit("10.0.0.1", ex, &why));
  // At the cap, the oldest waiting connection makes room.
  bool firstClosed = false;
  gate.Watch(*s[0], [&] { firstClosed = true; });
  auto newcomer = gate.Admit("10.0.0.2", ex, &why);
  drain(ioc);
  EXPECT_TRUE(newcomer);
  EXPECT_TRUE(firstClosed);
  s[0] = std::move(newcomer);  // the evicted one has ended
  for (auto& slot : s) ASSERT_TRUE(gate.Prove(*slot, ConnGate::Kind::kReserved));
  EXPECT_FALSE(gate.Admit("10.0.0.3", ex, &why));  // nothing waits: full
  EXPECT_EQ(why, ConnGate::Refusal::kFull);
  s.clear();
  for (int i = 0; i < 4; i++) s.push_back(gate.Admit("10.0.0.1", ex, &why));
  // Visitors may take all but the reserve; tunnels the rest.
  EXPECT_TRUE(gate.Prove(*s[0]));
  EXPECT_TRUE(gate.Prove(*s[1]));
  EXPECT_TRUE(gate.Prove(*s[2]));
  EXPECT_FALSE(gate.Prove(*s[3]));
  EXPECT_TRUE(gate.Prove(*s[3], ConnGate::Kind::kReserved));
  s[0].reset();  // a connection that ends gives its place back
  auto again = gate.Admit("10.0.0.2", ex, &why);
  EXPECT_TRUE(again);
  EXPECT_EQ(gate.Now().conns, 4u);
}

}  // namespace
}  // namespace pelora::base
