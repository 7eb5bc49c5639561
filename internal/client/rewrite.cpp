#include "internal/client/rewrite.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelora::client {

extern const unsigned char kEmbed_interceptor_html[];
extern const std::size_t kEmbed_interceptor_html_size;

namespace {

// A compiled pattern and what replaces the "/" that ends each match: the
// prefix, then "/". Every pattern is "(context)/", so keeping the match up to
// that slash is keeping group 1.
struct rewritePattern {
  std::unique_ptr<const RE2> pattern;
  std::string replacement;
};
using PatternList = std::vector<rewritePattern>;
using PatternListPtr = std::shared_ptr<const PatternList>;

// Every pattern ends in the "/" that begins a root-relative URL; group 1 is
// everything before it.
constexpr std::array<const char*, 16> kHTMLPatterns = {
    R"((?i)(<link\s[^>]*?href\s*=\s*["'])/)",
    R"((?i)(<script\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<img\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<a\s[^>]*?href\s*=\s*["'])/)",
    R"((?i)(<iframe\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<form\s[^>]*?action\s*=\s*["'])/)",
    R"((?i)(<source\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<video\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<audio\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<embed\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<object\s[^>]*?data\s*=\s*["'])/)",
    R"((?i)(<input\s[^>]*?src\s*=\s*["'])/)",
    R"((?i)(<area\s[^>]*?href\s*=\s*["'])/)",
    R"((?i)(<button\s[^>]*?formaction\s*=\s*["'])/)",
    R"((?i)(<track\s[^>]*?src\s*=\s*["'])/)",
    // CSS url() in style elements and attributes; case-sensitive.
    R"((url\(\s*["']?\s*)/)",
};

constexpr std::array<const char*, 2> kCSSPatterns = {
    R"((url\(\s*["']?\s*)/)",
    R"((@import\s+["'])/)",
};

constexpr std::array<const char*, 6> kJSPatterns = {
    R"((fetch\s*\(\s*['"])/)",
    R"((new\s+URL\s*\(\s*['"])/)",
    R"((location\.href\s*=\s*['"])/)",
    R"((location\.assign\s*\(\s*['"])/)",
    R"((location\.replace\s*\(\s*['"])/)",
    R"((window\.open\s*\(\s*['"])/)",
};

constexpr const char* kSrcsetPattern = R"((?i)((?:srcset|data-srcset)\s*=\s*["'])([^"']*)(["']))";

constexpr std::size_t kMaxCachedPrefixes = 32;

RE2::Options PatternOptions() {
  RE2::Options o;
  // One byte is one character: bodies in any ASCII-compatible charset, or
  // with invalid UTF-8, match the same way (the patterns are all ASCII).
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Room for the DFA's state cache, so that a long body never exhausts it
  // and drops matching onto the slower (still linear) NFA. The budget is an
  // upper bound; memory is taken only as states are made.
  o.set_max_mem(int64_t{32} << 20);
  return o;
}

template <std::size_t N>
PatternList BuildPatterns(const std::array<const char*, N>& sources, std::string_view prefix) {
  static const RE2::Options options = PatternOptions();
  PatternList list;
  list.reserve(N);
  std::string replacement(prefix);
  replacement += '/';
  for (const char* src : sources) {
    list.push_back({std::make_unique<const RE2>(src, options), replacement});
  }
  return list;
}

PatternList buildHTMLPatterns(std::string_view prefix) {
  return BuildPatterns(kHTMLPatterns, prefix);
}
PatternList buildCSSPatterns(std::string_view prefix) {
  return BuildPatterns(kCSSPatterns, prefix);
}
PatternList buildJSPatterns(std::string_view prefix) { return BuildPatterns(kJSPatterns, prefix); }

using PatternCache = std::unordered_map<std::string, PatternListPtr>;

struct PatternCaches {
  std::mutex patternCacheMutex;
  PatternCache htmlPatternCache;  // guarded by patternCacheMutex
  PatternCache cssPatternCache;   // guarded by patternCacheMutex
  PatternCache jsPatternCache;    // guarded by patternCacheMutex
};

// Never destroyed: a rewrite still running on another thread at exit must
// not find its cache gone.
PatternCaches& Caches() {
  static PatternCaches* const caches = new PatternCaches;
  return *caches;
}

// The list for prefix from cache, built on first use. The list is built
// outside the lock (compiling takes a while); when two callers race, the
// first one stored wins. Beyond kMaxCachedPrefixes one other entry, in no
// particular order, is dropped; lists in use stay alive through their
// holders.
PatternListPtr GetPatterns(PatternCache& cache, std::string_view prefix,
                           PatternList (*build)(std::string_view)) {
  auto& caches = Caches();
  std::string key(prefix);
  {
    std::lock_guard lock(caches.patternCacheMutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto built = std::make_shared<const PatternList>(build(prefix));
  std::lock_guard lock(caches.patternCacheMutex);
  auto [it, inserted] = cache.try_emplace(std::move(key), built);
  if (!inserted) return it->second;
  if (cache.size() > kMaxCachedPrefixes) {
    auto victim = cache.begin();
    if (victim == it) ++victim;
    cache.erase(victim);
  }
  return built;
}

PatternListPtr getHTMLPatterns(std::string_view prefix) {
  return GetPatterns(Caches().htmlPatternCache, prefix, buildHTMLPatterns);
}
PatternListPtr getCSSPatterns(std::string_view prefix) {
  return GetPatterns(Caches().cssPatternCache, prefix, buildCSSPatterns);
}
PatternListPtr getJSPatterns(std::string_view prefix) {
  return GetPatterns(Caches().jsPatternCache, prefix, buildJSPatterns);
}

// Compiled when first needed (a client that never rewrites a page never
// loads the regular-expression code) and shared by every prefix.
const RE2& srcsetPattern() {
  static const RE2* const re = new RE2(kSrcsetPattern, PatternOptions());
  return *re;
}

// One replace-all pass: matches are found left to right without overlap,
// and the result is built in one buffer (the text is copied only when
// something matched). The prefix is appended as it stands; it is never read
// as replacement syntax. Only the whole match is asked for: RE2 finds it
// with its DFAs alone, where groups would need a slower matcher per match.
void ReplaceAll(std::string& text, const rewritePattern& p) {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  std::string out;
  std::size_t pos = 0;
  bool matched = false;
  while (pos < text.size() && p.pattern->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    if (!matched) out.reserve(text.size() + text.size() / 16);
    matched = true;
    const std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    out.append(text, pos, end - 1 - pos);  // up to the match's final "/"
    out += p.replacement;
    pos = end;
  }
  if (!matched) return;
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

void ApplyAll(const PatternList& patterns, std::string& text) {
  for (const auto& p : patterns) ReplaceAll(text, p);
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool StartsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

// Rebuilds a srcset candidate list: every URL that begins with "/" and is
// not under the prefix yet gets the prefix; candidates are joined with ", ".
// Candidates are split the way browsers split them: a URL runs to the next
// blank (so a comma inside a data: URL stays in it), a comma that ends the
// URL ends the candidate, and otherwise the descriptors run to the next
// comma outside parentheses.
void AppendSrcset(std::string& out, std::string_view list, std::string_view prefix) {
  std::string under(prefix);
  under += '/';
  bool first = true;
  std::size_t i = 0;
  const std::size_t n = list.size();
  while (i < n) {
    while (i < n && (IsHTMLSpace(list[i]) || list[i] == ',')) ++i;
    if (i == n) break;
    std::size_t urlStart = i;
    while (i < n && !IsHTMLSpace(list[i])) ++i;
    std::string_view url = list.substr(urlStart, i - urlStart);
    std::string_view descriptor;
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    } else {
      std::size_t descStart = i;
      int depth = 0;
      while (i < n && (list[i] != ',' || depth > 0)) {
        if (list[i] == '(') ++depth;
        if (list[i] == ')' && depth > 0) --depth;
        ++i;
      }
      descriptor = base::TrimSpace(list.substr(descStart, i - descStart));
    }
    if (!first) out += ", ";
    first = false;
    if (url.front() == '/' && !StartsWith(url, under)) out += prefix;
    out += url;
    if (!descriptor.empty()) {
      out += ' ';
      out += descriptor;
    }
  }
}

void RewriteSrcset(std::string& text, std::string_view prefix) {
  const RE2& re = srcsetPattern();
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[4];
  std::string out;
  std::size_t pos = 0;
  bool matched = false;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 4)) {
    if (!matched) out.reserve(text.size() + text.size() / 8);
    matched = true;
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text, pos, start - pos);
    out.append(g[1].data(), g[1].size());
    AppendSrcset(out, std::string_view(g[2].data(), g[2].size()), prefix);
    out.append(g[3].data(), g[3].size());
    pos = start + g[0].size();  // never empty: the pattern needs "srcset=" and two quotes
  }
  if (!matched) return;
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

// The script's text around its one placeholder, with the file's trailing
// line end dropped.
struct ScriptTemplate {
  std::string_view head, tail;
};
const ScriptTemplate& Template() {
  static const ScriptTemplate t = [] {
    std::string_view all(reinterpret_cast<const char*>(kEmbed_interceptor_html),
                         kEmbed_interceptor_html_size);
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.remove_suffix(1);
    constexpr std::string_view kPlaceholder = "__TUNNEL_CODE__";
    std::size_t at = all.find(kPlaceholder);
    return ScriptTemplate{all.substr(0, at), all.substr(at + kPlaceholder.size())};
  }();
  return t;
}

std::string_view TunnelCodeOf(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// Header lookup without regard to letter case, as HTTP names are.
wire::Headers::iterator FindHeader(wire::Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

}  // namespace

bool validTunnelCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string interceptorScript(std::string_view tunnelCode) {
  const ScriptTemplate& t = Template();
  // The placeholder sits inside a double-quoted string literal: the code
  // goes in with JSON's escapes (which also cover "<", so no "</script>"),
  // without the literal's own quotes.
  std::string literal;
  base::AppendJSONString(literal, tunnelCode);
  std::string script;
  script.reserve(t.head.size() + literal.size() + t.tail.size());
  script.append(t.head);
  script.append(literal, 1, literal.size() - 2);
  script.append(t.tail);
  return script;
}

std::string rewriteHTML(std::string_view body, std::string_view prefix) {
  PatternListPtr patterns = getHTMLPatterns(prefix);
  std::string text(body);
  ApplyAll(*patterns, text);
  RewriteSrcset(text, prefix);

  std::string script = interceptorScript(TunnelCodeOf(prefix));
  std::size_t at = text.find("</head>");
  if (at == std::string::npos) at = text.find("</html>");
  if (at == std::string::npos) {
    text += script;
  } else {
    script += '\n';
    text.insert(at, script);
  }
  return text;
}

std::string rewriteCSS(std::string_view body, std::string_view prefix) {
  PatternListPtr patterns = getCSSPatterns(prefix);
  std::string text(body);
  ApplyAll(*patterns, text);
  return text;
}

std::string rewriteJS(std::string_view body, std::string_view prefix) {
  PatternListPtr patterns = getJSPatterns(prefix);
  std::string text(body);
  ApplyAll(*patterns, text);
  return text;
}

wire::Headers rewriteRedirectHeaders(int status, wire::Headers headers, std::string_view prefix) {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return headers;
  }
  auto it = FindHeader(headers, "Location");
  if (it != headers.end() && StartsWith(it->second, "/")) it->second.insert(0, prefix);
  return headers;
}

wire::Headers rewriteCookieHeaders(wire::Headers headers, std::string_view prefix) {
  auto it = FindHeader(headers, "Set-Cookie");
  if (it == headers.end()) return headers;
  std::string& value = it->second;
  if (value.find("kavio_free_tunnel=") != std::string::npos) return headers;
  constexpr std::string_view kPath = "Path=/";
  std::size_t at = value.find(kPath);
  if (at == std::string::npos) return headers;
  // "Path=/" -> "Path=<prefix>/": the prefix goes in front of the slash.
  value.insert(at + kPath.size() - 1, prefix);
  return headers;
}

PatternCacheSizes patternCacheSizes() {
  auto& caches = Caches();
  std::lock_guard lock(caches.patternCacheMutex);
  return {caches.htmlPatternCache.size(), caches.cssPatternCache.size(),
          caches.jsPatternCache.size()};
}

}  // namespace pelora::client
