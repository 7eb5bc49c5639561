// Rewrite throughput: rewriteHTML on ordinary pages and on bodies built to
// make a backtracking engine (or a replace loop that copies the rest of the
// text per match) take quadratic time, each at 1 MB and 10 MB. Prints MB/s
// (best of a few runs) and the 10 MB / 1 MB time ratio: about 10 means the
// cost grows linearly with the body. Nothing here fails on the figures.
//
//   rewrite [runs]     (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/client/rewrite.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Fill(std::size_t size, const std::function<std::string(std::size_t)>& unit) {
  std::string out;
  out.reserve(size + 4096);
  for (std::size_t i = 0; out.size() < size; ++i) out += unit(i);
  out.resize(size);
  return out;
}

// A page of the usual kind: assets in the head, navigation, text with links
// and pictures, inline styles and a script, most URLs root-relative.
std::string OrdinaryHTML(std::size_t size) {
  std::string head =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>Shop</title>\n<link rel=\"stylesheet\" href=\"/css/site.css\">\n"
      "<link rel=\"icon\" href=\"/favicon.ico\">\n<script src=\"/js/app.js\" defer></script>\n"
      "<style>body{background:url(/img/bg.png)} .logo{background:url('/img/logo.svg')}</style>\n"
      "</head>\n<body>\n";
  std::string body = Fill(size > head.size() ? size - head.size() : 0, [](std::size_t i) {
    return fmt::format(
        "<nav class=\"top\"><a href=\"/\">Home</a> <a href=\"/products?page={0}\">Products</a> "
        "<a href=\"https://example.test/help\">Help</a> <a href=\"about.html\">About</a></nav>\n"
        "<article id=\"item-{0}\"><h2>Item {0}</h2>\n"
        "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
        "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p>\n"
        "<img class=\"thumb\" alt=\"item {0}\" src=\"/img/items/{0}.jpg\" "
        "srcset=\"/img/items/{0}.jpg 1x, /img/items/{0}@2x.jpg 2x\" loading=\"lazy\">\n"
        "<div class=\"badge\" style=\"background-image:url(/img/badge.png)\">new</div>\n"
        "<form action=\"/cart/add\" method=\"post\"><input type=\"hidden\" name=\"id\" "
        "value=\"{0}\"><button type=\"submit\">Add to cart</button></form>\n"
        "</article>\n",
        i);
  });
  return head + body + "</body></html>\n";
}

struct Body {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Body>& Bodies() {
  static const std::vector<Body> bodies = {
      {"ordinary page", OrdinaryHTML},
      {"\"<a \" repeated, no href",
       [](std::size_t n) { return Fill(n, [](std::size_t) { return std::string("<a "); }); }},
      {"\"<link \" then no \">\"", [](std::size_t n) { return "<link " + std::string(n, 'x'); }},
      {"\"url(\" repeated",
       [](std::size_t n) { return Fill(n, [](std::size_t) { return std::string("url("); }); }},
      {"\"<a href='/x'>\" (all match)",
       [](std::size_t n) {
         return Fill(n, [](std::size_t) { return std::string("<a href='/x'>"); });
       }},
      {"srcset, one huge list",
       [](std::size_t n) {
         return "<img srcset=\"" + Fill(n, [](std::size_t) { return std::string("/i.png 1x,"); }) +
                "\">";
       }},
      {"srcset never closed", [](std::size_t n) { return "<img srcset=\"" + std::string(n, '/'); }},
      {"\"<img srcset=\" repeated",
       [](std::size_t n) {
         return Fill(n, [](std::size_t) { return std::string("<img srcset="); });
       }},
  };
  return bodies;
}

double BestSeconds(const std::string& body, int runs) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    std::string out = pelora::client::rewriteHTML(body, "/abc");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (out.size() < body.size()) std::abort();  // keeps the call, and is never true
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr std::size_t kMB = 1 << 20;
  // The first call compiles the prefix's patterns; keep it out of the figures.
  pelora::client::rewriteHTML("<a href='/x'>", "/abc");
  fmt::print("rewriteHTML, prefix /abc, best of {} runs\n", runs);
  fmt::print("{:<30} {:>12} {:>12} {:>14}\n", "body", "1 MB MB/s", "10 MB MB/s", "time 10MB/1MB");
  for (const Body& b : Bodies()) {
    std::string one = b.make(kMB);
    double t1 = BestSeconds(one, runs);
    one = {};
    std::string ten = b.make(10 * kMB);
    double t10 = BestSeconds(ten, runs);
    fmt::print("{:<30} {:>12.1f} {:>12.1f} {:>14.1f}\n", b.name, 1 / t1, 10 / t10, t10 / t1);
    std::fflush(stdout);
  }
  return 0;
}
