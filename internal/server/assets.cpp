#include <cstddef>
#include <string>

#include "internal/server/internal.h"
#include "internal/wire/endpoints.h"

namespace pelora::server {

extern const unsigned char kEmbed_index_html[];
extern const std::size_t kEmbed_index_html_size;
extern const unsigned char kEmbed_client_js[];
extern const std::size_t kEmbed_client_js_size;
extern const unsigned char kEmbed_style_css[];
extern const std::size_t kEmbed_style_css_size;

namespace {

std::string_view view(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// A host name (with an optional port) as it may stand inside the script's
// string literal; anything else leaves the setting empty.
std::string hostSetting(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':';
    if (!ok) return "";
  }
  return s;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

// The web client with the tunnel service's domains filled in (the page picks
// its transport by them). Built once, from the settings at first use.
std::string_view clientScript() {
  static const std::string script = [] {
    std::string s(view(kEmbed_client_js, kEmbed_client_js_size));
    auto ep = wire::CurrentEndpoints();
    replaceAll(s, "__KAVIO_DOMAIN_BASE__", hostSetting(ep.domain_base));
    replaceAll(s, "__KAVIO_FREE_HOST__", hostSetting(ep.free_host));
    return s;
  }();
  return script;
}

}  // namespace

const Asset* FindAsset(std::string_view name) {
  static const Asset assets[] = {
      {"index.html", "text/html; charset=utf-8", view(kEmbed_index_html, kEmbed_index_html_size)},
      {"client.js", "application/javascript; charset=utf-8", clientScript()},
      {"style.css", "text/css; charset=utf-8", view(kEmbed_style_css, kEmbed_style_css_size)},
  };
  for (const auto& a : assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace pelora::server
