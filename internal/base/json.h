#pragma once
// JSON in the product's own shapes.
//
// Output. JsonWriter writes keys in the order the caller gives them; strings
// are escaped the way browsers and the product's peers expect: ", \ and
// control characters, and also <, >, & (as \u003c \u003e \u0026) and
// U+2028/U+2029, so a reply can never be mistaken for markup or break a
// script. Numbers are written in shortest round-trip form (15, not 15.0).
// Rule sets built on it:
//   - viewer protocol: fixed key order, every field written (callers do it);
//   - API and tunnel messages: WriteSorted(), keys in byte order, plus "\n";
//   - state files: WriteIndented(), two-blank indent, keys in given order.
//
// Input. Parse() reads with Boost.JSON; the Field helpers implement the
// lenient reading rules: keys matched without regard to letter case (an exact
// match wins), unknown keys ignored, a missing key or null leaves the field
// as it was, and a value of the wrong type or out of range is an error.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace pelora::base {

// How much a JSON string literal escapes. kWeb also escapes < > & and
// U+2028/U+2029, so the text is safe inside HTML and JavaScript; kPlain
// escapes only what JSON requires (quotes, backslashes, control characters,
// with the short forms \b and \f).
enum class JSONEscape { kWeb, kPlain };
// Appends s as a JSON string literal (with quotes); invalid UTF-8 becomes
// U+FFFD.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape style = JSONEscape::kWeb);
// Appends a number in shortest round-trip form.
void AppendJSONNumber(std::string& out, double d);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON for the next value.
  JsonWriter& Raw(std::string_view json);
  // Any Boost.JSON value; objects keep their stored key order.
  JsonWriter& Value(const boost::json::value& v);

  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  bool need_comma_ = false;
};

// API replies and tunnel messages: object keys sorted by byte order at every
// level, and a trailing line feed.
std::string WriteSorted(const boost::json::value& v);
// State files: two-blank indentation, keys in stored order, trailing line feed.
std::string WriteIndented(const boost::json::value& v);

// Parses one JSON text; trailing non-blank content is an error.
Result<boost::json::value> ParseJSON(std::string_view text);

// Lenient field access on an object. Each returns an error when the key is
// present with a value of the wrong type or range; otherwise it stores the
// value into *out (or leaves *out untouched when the key is absent or null).
// `where` names the record for error texts (for example "MouseEvent").
const boost::json::value* FindFold(const boost::json::object& o, std::string_view key);
Status ReadString(const boost::json::object& o, std::string_view key, std::string* out,
                  std::string_view where = "");
Status ReadBool(const boost::json::object& o, std::string_view key, bool* out,
                std::string_view where = "");
Status ReadInt(const boost::json::object& o, std::string_view key, int64_t min, int64_t max,
               int64_t* out, std::string_view where = "");
Status ReadUint(const boost::json::object& o, std::string_view key, uint64_t max, uint64_t* out,
                std::string_view where = "");
Status ReadDouble(const boost::json::object& o, std::string_view key, double* out,
                  std::string_view where = "");

template <class T>
Status ReadIntAs(const boost::json::object& o, std::string_view key, int64_t min, int64_t max,
                 T* out, std::string_view where = "") {
  int64_t v = static_cast<int64_t>(*out);
  auto st = ReadInt(o, key, min, max, &v, where);
  if (st) *out = static_cast<T>(v);
  return st;
}

// The name of a JSON value's kind as error texts use it: "string", "number",
// "bool", "array", "object", "null".
const char* JSONKindName(const boost::json::value& v);

}  // namespace pelora::base
