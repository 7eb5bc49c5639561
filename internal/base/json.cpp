#include "internal/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace pelora::base {
namespace json = boost::json;

void AppendJSONString(std::string& out, std::string_view s, JSONEscape style) {
  const bool web = style == JSONEscape::kWeb;
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // U+2028 / U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
      if (web && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
      // Invalid UTF-8 becomes U+FFFD so the output is always valid JSON text.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (len && i + len <= s.size() && ValidUTF8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        out += "\xEF\xBF\xBD";
        i += 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += web ? "\\u0008" : "\\b";
        break;
      case '\f':
        out += web ? "\\u000c" : "\\f";
        break;
      case '<':
        out += web ? "\\u003c" : "<";
        break;
      case '>':
        out += web ? "\\u003e" : ">";
        break;
      case '&':
        out += web ? "\\u0026" : "&";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no NaN or infinity; null is the least surprising stand-in.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // "1e-07" -> "1e-7": exponents without a leading zero.
  size_t e = t.find('e');
  if (e != std::string_view::npos && e + 3 < t.size() + 1 && t.size() >= e + 4 && t[e + 2] == '0') {
    out.append(t.substr(0, e + 2));
    out.append(t.substr(e + 3));
    return;
  }
  out.append(t);
}

void JsonWriter::sep() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  sep();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  sep();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  sep();
  AppendJSONString(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  sep();
  AppendJSONString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  sep();
  AppendJSONNumber(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  sep();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view j) {
  sep();
  out_.append(j);
  return *this;
}

JsonWriter& JsonWriter::Value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Null();
    case json::kind::bool_:
      return Bool(v.get_bool());
    case json::kind::int64:
      return Int(v.get_int64());
    case json::kind::uint64:
      return Uint(v.get_uint64());
    case json::kind::double_:
      return Double(v.get_double());
    case json::kind::string:
      return String(v.get_string());
    case json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      return EndObject();
  }
  return *this;
}

namespace {

void writeSorted(JsonWriter& w, const json::value& v) {
  if (v.is_object()) {
    std::vector<const json::key_value_pair*> kvs;
    for (const auto& kv : v.get_object()) kvs.push_back(&kv);
    std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    w.BeginObject();
    for (auto* kv : kvs) {
      w.Key(kv->key());
      writeSorted(w, kv->value());
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const auto& e : v.get_array()) writeSorted(w, e);
    w.EndArray();
  } else {
    w.Value(v);
  }
}

void writeIndented(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      AppendJSONString(out, kv.key());
      out += ": ";
      writeIndented(out, kv.value(), depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      writeIndented(out, e, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    JsonWriter w;
    w.Value(v);
    out += w.str();
  }
}

}  // namespace

std::string WriteSorted(const json::value& v) {
  JsonWriter w;
  writeSorted(w, v);
  std::string s = w.Take();
  s.push_back('\n');
  return s;
}

std::string WriteIndented(const json::value& v) {
  std::string out;
  writeIndented(out, v, 0);
  out.push_back('\n');
  return out;
}

Result<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Errorf("invalid JSON: {}", ec.message()));
  return v;
}

const char* JSONKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

const json::value* FindFold(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

namespace {

std::string numberText(const json::value& v) {
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

Error typeError(const json::value& v, std::string_view where, std::string_view key,
                std::string_view type) {
  std::string what = JSONKindName(v);
  if (v.is_number()) what += " " + numberText(v);
  std::string field =
      where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, field, type);
}

}  // namespace

Status ReadString(const json::object& o, std::string_view key, std::string* out,
                  std::string_view where) {
  const json::value* v = FindFold(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(*v, where, key, "string"));
  *out = std::string(v->get_string());
  return {};
}

Status ReadBool(const json::object& o, std::string_view key, bool* out, std::string_view where) {
  const json::value* v = FindFold(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return Fail(typeError(*v, where, key, "bool"));
  *out = v->get_bool();
  return {};
}

Status ReadInt(const json::object& o, std::string_view key, int64_t min, int64_t max, int64_t* out,
               std::string_view where) {
  const json::value* v = FindFold(o, key);
  if (!v || v->is_null()) return {};
  std::string type = min < 0 ? "int" + std::string(max == INT64_MAX ? "64" : "") : "uint";
  if (v->is_int64()) {
    int64_t x = v->get_int64();
    if (x < min || x > max) return Fail(typeError(*v, where, key, type));
    *out = x;
    return {};
  }
  if (v->is_uint64()) {
    uint64_t x = v->get_uint64();
    if (max < 0 || x > static_cast<uint64_t>(max)) return Fail(typeError(*v, where, key, type));
    *out = static_cast<int64_t>(x);
    return {};
  }
  return Fail(typeError(*v, where, key, type));
}

Status ReadUint(const json::object& o, std::string_view key, uint64_t max, uint64_t* out,
                std::string_view where) {
  const json::value* v = FindFold(o, key);
  if (!v || v->is_null()) return {};
  if (v->is_uint64() && v->get_uint64() <= max) {
    *out = v->get_uint64();
    return {};
  }
  if (v->is_int64() && v->get_int64() >= 0 && static_cast<uint64_t>(v->get_int64()) <= max) {
    *out = static_cast<uint64_t>(v->get_int64());
    return {};
  }
  return Fail(typeError(*v, where, key, "uint"));
}

Status ReadDouble(const json::object& o, std::string_view key, double* out,
                  std::string_view where) {
  const json::value* v = FindFold(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(typeError(*v, where, key, "float64"));
  // JSON numbers are finite, but the parser reads some that are out of range
  // as infinity ("1e400") or even NaN ("0e400"): no caller can use those.
  const double d = v->to_number<double>();
  if (!std::isfinite(d)) return Fail(typeError(*v, where, key, "float64"));
  *out = d;
  return {};
}

}  // namespace pelora::base
