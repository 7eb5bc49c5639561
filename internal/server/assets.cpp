#include <cstddef>

#include "internal/server/internal.h"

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

}  // namespace

const Asset* FindAsset(std::string_view name) {
  static const Asset assets[] = {
      {"index.html", "text/html; charset=utf-8", view(kEmbed_index_html, kEmbed_index_html_size)},
      {"client.js", "application/javascript; charset=utf-8",
       view(kEmbed_client_js, kEmbed_client_js_size)},
      {"style.css", "text/css; charset=utf-8", view(kEmbed_style_css, kEmbed_style_css_size)},
  };
  for (const auto& a : assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace pelora::server
