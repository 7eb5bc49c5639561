// Fuzz target: an automation API request body, through the decoder and the
// field reader every endpoint uses, with each endpoint's own field list
// (the input batch's events included), and on through the helpers that turn
// the fields into input events. The reader's type rules are checked for
// every key, and text from the body must survive the reply writer, which
// echoes it back.
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/server/api.h"

namespace {

using namespace pelora;
using server::fieldReader;
namespace json = boost::json;

// The text helpers an endpoint applies to names from the body.
void useNames(const std::string& button, const std::string& key,
              const std::vector<std::string>& mods) {
  const std::string b = server::normalizeButton(button);
  FUZZ_CHECK(b == "left" || b == "right" || b == "middle");
  const uint16_t mask = server::protocolButtonMask(button);
  FUZZ_CHECK(mask == 1 || mask == 2 || mask == 4);
  const auto k = server::normalizeDOMKey(key);
  FUZZ_CHECK(k.code.size() <= key.size() + 5);
  const int vk = server::domKeyToVK(key);
  FUZZ_CHECK(vk >= 0 && vk < 256);
  const int m = server::domToCDPModifier(mods);
  FUZZ_CHECK(m >= 0 && m <= 15);
}

// The number helpers an endpoint applies to coordinates from the body.
void useNumbers(double x1, double y1, double x2, double y2, int steps, double dy) {
  const int64_t a = server::screenCoord(x1), b = server::screenCoord(x2);
  FUZZ_CHECK(a >= INT32_MIN && a <= INT32_MAX && b >= INT32_MIN && b <= INT32_MAX);
  (void)server::screenCoord(y1);
  (void)server::screenCoord(y2);
  const int16_t t = server::wheelTicks(dy);
  FUZZ_CHECK((dy > 0) == (t > 0) && (dy < 0) == (t < 0));
  if (steps < 1) steps = 30;
  // A drag's first, middle and last points stay on the segment.
  for (int64_t i : {int64_t{0}, int64_t{steps / 2}, int64_t{steps}}) {
    const int64_t p = server::dragPoint(a, b, i, steps);
    FUZZ_CHECK(p >= std::min(a, b) && p <= std::max(a, b));
  }
  FUZZ_CHECK(server::dragPoint(a, b, steps, steps) == b);
}

// One input-batch event, read the way the batch reads it.
void readBatchEvent(const json::object& o) {
  std::string type, button, code, key, text;
  double x = 0, y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, dx = 0, dy = 0;
  int steps = 0, clicks = 0, modifiers = 0;
  std::vector<std::string> keys, mods;
  int64_t wait = 0;
  const bool ok = fieldReader(o)
                      .text("type", &type)
                      .num("x", &x)
                      .num("y", &y)
                      .num("x1", &x1)
                      .num("y1", &y1)
                      .num("x2", &x2)
                      .num("y2", &y2)
                      .integer("steps", &steps)
                      .text("button", &button)
                      .integer("clicks", &clicks)
                      .num("dx", &dx)
                      .num("dy", &dy)
                      .text("code", &code)
                      .text("key", &key)
                      .text("text", &text)
                      .texts("keys", &keys)
                      .integer("modifiers", &modifiers)
                      .texts("mods", &mods)
                      .integer64("wait_ms", &wait)
                      .good();
  if (!ok) return;
  useNames(button, key, mods);
  (void)server::domToCDPModifier(keys);
  useNumbers(x1, y1, x2, y2, steps, dy);
}

// The other endpoints' field lists, each on a reader of its own.
void readEndpoints(const json::object& o) {
  {  // mouse endpoints
    double x = 0, y = 0;
    std::string button;
    int modifiers = 0;
    if (fieldReader(o)
            .num("x", &x)
            .num("y", &y)
            .text("button", &button)
            .integer("modifiers", &modifiers)
            .good()) {
      useNames(button, "", {});
    }
  }
  {  // key endpoints
    std::string code, key, text;
    int modifiers = 0;
    std::vector<std::string> list;
    if (fieldReader(o)
            .text("code", &code)
            .text("key", &key)
            .text("text", &text)
            .integer("modifiers", &modifiers)
            .texts("modifiers_list", &list)
            .good()) {
      useNames("", key, list);
    }
  }
  {  // desktop drag (integers) and wheel
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0, steps = 0;
    if (fieldReader(o)
            .integer("x1", &x1)
            .integer("y1", &y1)
            .integer("x2", &x2)
            .integer("y2", &y2)
            .integer("steps", &steps)
            .good()) {
      useNumbers(x1, y1, x2, y2, steps, 0);
    }
    double x = 0, y = 0, dx = 0, dy = 0;
    int mods = 0;
    if (fieldReader(o)
            .num("x", &x)
            .num("y", &y)
            .num("dx", &dx)
            .num("dy", &dy)
            .integer("modifiers", &mods)
            .good()) {
      useNumbers(x, y, x, y, 1, dy);
    }
  }
  {  // browser endpoints: texts only
    std::string frame, selector, text, script, url;
    (void)fieldReader(o)
        .text("iframe", &frame)
        .text("selector", &selector)
        .text("text", &text)
        .text("script", &script)
        .text("url", &url)
        .good();
    std::vector<std::string> keys;
    if (fieldReader(o).texts("keys", &keys).good()) (void)server::domToCDPModifier(keys);
  }
  // The input batch.
  if (const json::value* v = base::FindFold(o, "events"); v && v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (e.is_object()) readBatchEvent(e.get_object());
    }
  }
}

bool isIntIn(const json::value& v, int64_t lo, int64_t hi) {
  if (v.is_int64()) return v.get_int64() >= lo && v.get_int64() <= hi;
  if (v.is_uint64()) return v.get_uint64() <= static_cast<uint64_t>(hi);
  return false;
}

// The reader's type rules, for every key of the body and every kind of field.
void checkRules(const json::object& o) {
  for (const auto& kv : o) {
    const json::value& v = kv.value();
    const std::string_view k = kv.key();
    double d = 0;
    int i = 0;
    int64_t l = 0;
    std::string s;
    std::vector<std::string> list;
    const bool absent = v.is_null();
    const bool finite = v.is_number() && std::isfinite(v.to_number<double>());
    FUZZ_CHECK(fieldReader(o).num(k, &d).good() == (absent || finite));
    FUZZ_CHECK(fieldReader(o).integer(k, &i).good() == (absent || isIntIn(v, INT_MIN, INT_MAX)));
    FUZZ_CHECK(fieldReader(o).integer64(k, &l).good() ==
               (absent || isIntIn(v, INT64_MIN, INT64_MAX)));
    FUZZ_CHECK(fieldReader(o).text(k, &s).good() == (absent || v.is_string()));
    bool textList = v.is_array();
    if (textList) {
      for (const auto& e : v.get_array()) textList = textList && (e.is_null() || e.is_string());
    }
    FUZZ_CHECK(fieldReader(o).texts(k, &list).good() == (absent || textList));
  }
}

// Text from the body comes back in replies: each string must survive both
// escaping styles, and a reply built from the whole body must parse.
void checkEcho(const json::value& v) {
  if (v.is_string()) {
    for (auto style : {base::JSONEscape::kWeb, base::JSONEscape::kPlain}) {
      std::string out;
      base::AppendJSONString(out, v.get_string(), style);
      auto back = base::ParseJSON(out);
      FUZZ_CHECK(back && back->is_string() && back->get_string() == v.get_string());
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) checkEcho(e);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      checkEcho(json::value(kv.key()));
      checkEcho(kv.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto body = server::decodeBody(in);
  if (!body) {
    FUZZ_CHECK(!fieldReader(std::move(body)).good());
    return 0;
  }
  const json::object& o = *body;
  readEndpoints(o);
  checkRules(o);
  checkEcho(o);
  FUZZ_CHECK(base::ParseJSON(base::WriteSorted(o)));
  return 0;
}
