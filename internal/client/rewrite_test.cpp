// Path-prefix rewriting: one table of fixtures over every kind of rewrite,
// the interceptor script's shape, the pattern caches' bound, concurrent use,
// and 10 MB hostile bodies (bounded by the test's time-out, not by a timed
// assertion: a quadratic rewrite would not finish).
#include "internal/client/rewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pelora::client {
namespace {

enum class Kind { kHTML, kCSS, kJS, kLocation, kCookie, kCode };

struct Fixture {
  const char* name;
  Kind kind;
  std::string in;
  // For kHTML, "@S@" stands for the interceptor script of the prefix's code.
  // For kLocation and kCookie, in and want are the header's value ("" for no
  // header). For kCode, want is "valid" or "invalid".
  std::string want;
  int status = 0;  // kLocation only
  std::string prefix = "/abc";
};

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string ExpandScript(std::string want, std::string_view code) {
  if (auto at = want.find("@S@"); at != std::string::npos) {
    want.replace(at, 3, interceptorScript(code));
  }
  return want;
}

std::string CodeOf(std::string_view prefix) { return std::string(prefix.substr(1)); }

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> fixtures = {
      // ---- HTML: each element and attribute the patterns know ----
      {"a href", Kind::kHTML, R"(<a class="x" href="/about">)",
       R"(<a class="x" href="/abc/about">@S@)"},
      {"upper-case A and HREF, single quotes", Kind::kHTML, "<A HREF='/x'>",
       "<A HREF='/abc/x'>@S@"},
      {"link href", Kind::kHTML, R"(<link rel="stylesheet" href="/s.css">)",
       R"(<link rel="stylesheet" href="/abc/s.css">@S@)"},
      {"script src", Kind::kHTML, R"(<script src="/app.js"></script>)",
       R"(<script src="/abc/app.js"></script>@S@)"},
      {"img src over lines and blanks around =", Kind::kHTML,
       "<img\n  alt=\"x\"\n  src = '/i.png'>", "<img\n  alt=\"x\"\n  src = '/abc/i.png'>@S@"},
      {"iframe src", Kind::kHTML, R"(<iframe src="/f"></iframe>)",
       R"(<iframe src="/abc/f"></iframe>@S@)"},
      {"form action", Kind::kHTML, R"(<form method="post" action="/login">)",
       R"(<form method="post" action="/abc/login">@S@)"},
      {"source src", Kind::kHTML, R"(<source src="/v.webm">)", R"(<source src="/abc/v.webm">@S@)"},
      {"video src", Kind::kHTML, R"(<video controls src="/v.mp4">)",
       R"(<video controls src="/abc/v.mp4">@S@)"},
      {"audio src", Kind::kHTML, R"(<audio src="/a.ogg">)", R"(<audio src="/abc/a.ogg">@S@)"},
      {"embed src", Kind::kHTML, R"(<embed src="/e.swf">)", R"(<embed src="/abc/e.swf">@S@)"},
      {"object data", Kind::kHTML, R"(<object data="/o.svg">)", R"(<object data="/abc/o.svg">@S@)"},
      {"input src", Kind::kHTML, R"(<input type="image" src="/b.png">)",
       R"(<input type="image" src="/abc/b.png">@S@)"},
      {"area href", Kind::kHTML, R"(<area shape="rect" href="/r">)",
       R"(<area shape="rect" href="/abc/r">@S@)"},
      {"button formaction", Kind::kHTML, R"(<button formaction="/go">)",
       R"(<button formaction="/abc/go">@S@)"},
      {"track src", Kind::kHTML, R"(<track src="/t.vtt">)", R"(<track src="/abc/t.vtt">@S@)"},
      {"style attribute url()", Kind::kHTML, R"~(<div style="background:url(/bg.png)">)~",
       R"~(<div style="background:url(/abc/bg.png)">@S@)~"},
      {"style element url() with quote and blanks", Kind::kHTML,
       R"(<style>b{background:url( "/x.png")}</style>)",
       R"(<style>b{background:url( "/abc/x.png")}</style>@S@)"},
      {"absolute and relative URLs stay", Kind::kHTML,
       R"(<a href="https://h.test/x"><a href="page.html"><img src="img/a.png">)",
       R"(<a href="https://h.test/x"><a href="page.html"><img src="img/a.png">@S@)"},
      {"protocol-relative src is prefixed like any leading slash", Kind::kHTML,
       R"(<script src="//cdn.example/x.js">)", R"(<script src="/abc//cdn.example/x.js">@S@)"},
      {"patterns prefix an already prefixed value again", Kind::kHTML, R"(<a href="/abc/x">)",
       R"(<a href="/abc/abc/x">@S@)"},
      {"one match per tag opening: data-href before href", Kind::kHTML,
       R"(<a data-href="/a" href="/b">)", R"(<a data-href="/abc/a" href="/b">@S@)"},
      {"tag names need a blank after them", Kind::kHTML, R"(<abbr href="/x"><linkx href="/y">)",
       R"(<abbr href="/x"><linkx href="/y">@S@)"},
      {"unquoted values are left to the script", Kind::kHTML, "<a href=/x>", "<a href=/x>@S@"},
      // ---- srcset ----
      {"srcset gets blanks after commas", Kind::kHTML, R"(<img srcset="/a.png 1x,/b.png 2x">)",
       R"(<img srcset="/abc/a.png 1x, /abc/b.png 2x">@S@)"},
      {"srcset entry already under the prefix", Kind::kHTML,
       R"(<img srcset="/abc/a.png 1x, /b.png 2x">)",
       R"(<img srcset="/abc/a.png 1x, /abc/b.png 2x">@S@)"},
      {"srcset empty parts and blanks dropped", Kind::kHTML,
       "<source SRCSET=' /a.png 100w , ,\t/b.png '>",
       "<source SRCSET='/abc/a.png 100w, /abc/b.png'>@S@"},
      {"data-srcset, absolute and relative entries", Kind::kHTML,
       R"(<img data-srcset="https://h.test/a.png 1x, b.png 2x, /c.png 3x">)",
       R"(<img data-srcset="https://h.test/a.png 1x, b.png 2x, /abc/c.png 3x">@S@)"},
      {"srcset data: URL keeps its comma", Kind::kHTML,
       R"(<img srcset="data:image/gif;base64,R0lGOD 1x, /b.png 2x">)",
       R"(<img srcset="data:image/gif;base64,R0lGOD 1x, /abc/b.png 2x">@S@)"},
      {"img src and srcset in one tag", Kind::kHTML, R"(<img src="/i.png" srcset="/i2.png 2x">)",
       R"(<img src="/abc/i.png" srcset="/abc/i2.png 2x">@S@)"},
      // ---- where the script goes ----
      {"script before the first </head>", Kind::kHTML,
       "<html><head><title>t</title></head><body></head></body></html>",
       "<html><head><title>t</title>@S@\n</head><body></head></body></html>"},
      {"upper-case HEAD: before </html>", Kind::kHTML, "<HTML><HEAD></HEAD><body></body></html>",
       "<HTML><HEAD></HEAD><body></body>@S@\n</html>"},
      {"neither end tag: appended", Kind::kHTML, "<p>x</p></HTML>", "<p>x</p></HTML>@S@"},
      // ---- the prefix goes in literally ----
      {"prefix with $ and backslash", Kind::kHTML, R"(<a href="/x"><img srcset="/y 1x">)",
       R"(<a href="/a$1\0\b/x"><img srcset="/a$1\0\b/y 1x">@S@)", 0, R"(/a$1\0\b)"},
      // ---- CSS ----
      {"css url() keeps blanks and quote", Kind::kCSS, "a{background:url( '/img/a.png')}",
       "a{background:url( '/abc/img/a.png')}"},
      {"css url() without quotes", Kind::kCSS, "a{b:url(/x.png)}", "a{b:url(/abc/x.png)}"},
      {"css @import", Kind::kCSS, R"(@import "/base.css"; @import url(/u.css);)",
       R"(@import "/abc/base.css"; @import url(/abc/u.css);)"},
      {"css case-sensitive, relative and absolute stay", Kind::kCSS,
       R"(a{b:URL(/x);c:url(y.png);d:url("https://h.test/z")})",
       R"(a{b:URL(/x);c:url(y.png);d:url("https://h.test/z")})"},
      {"css prefix with $ and backslash", Kind::kCSS, "a{b:url(/x)}", R"(a{b:url(/p$2\\/x)})", 0,
       R"(/p$2\\)"},
      // ---- JavaScript: the six calls ----
      {"js fetch", Kind::kJS, R"(fetch('/api/x'); fetch ( "/b"))",
       R"(fetch('/abc/api/x'); fetch ( "/abc/b"))"},
      {"js new URL", Kind::kJS, "new  URL('/u', location)", "new  URL('/abc/u', location)"},
      {"js location.href", Kind::kJS, R"(location.href = "/h")", R"(location.href = "/abc/h")"},
      {"js location.assign", Kind::kJS, "location.assign('/a')", "location.assign('/abc/a')"},
      {"js location.replace", Kind::kJS, "location.replace( '/r')", "location.replace( '/abc/r')"},
      {"js window.open", Kind::kJS, "window.open('/w', '_blank')",
       "window.open('/abc/w', '_blank')"},
      {"js variables, other calls and letter case stay", Kind::kJS,
       "fetch(url); get('/api/x'); Fetch('/y'); fetch('rel')",
       "fetch(url); get('/api/x'); Fetch('/y'); fetch('rel')"},
      // ---- redirects ----
      {"302 root-relative Location", Kind::kLocation, "/login", "/abc/login", 302},
      {"301", Kind::kLocation, "/a", "/abc/a", 301},
      {"303", Kind::kLocation, "/a", "/abc/a", 303},
      {"307", Kind::kLocation, "/a?q=1", "/abc/a?q=1", 307},
      {"308", Kind::kLocation, "/", "/abc/", 308},
      {"200 is no redirect", Kind::kLocation, "/a", "/a", 200},
      {"300 is not rewritten", Kind::kLocation, "/a", "/a", 300},
      {"304 is not rewritten", Kind::kLocation, "/a", "/a", 304},
      {"absolute Location stays", Kind::kLocation, "https://h.test/x", "https://h.test/x", 302},
      {"relative Location stays", Kind::kLocation, "next", "next", 302},
      {"redirect without Location", Kind::kLocation, "", "", 302},
      {"Location prefix with $", Kind::kLocation, "/a", "/$1/a", 302, "/$1"},
      // ---- cookies ----
      {"cookie Path=/", Kind::kCookie, "sid=1; Path=/; HttpOnly", "sid=1; Path=/abc/; HttpOnly"},
      {"cookie Path=/sub", Kind::kCookie, "sid=1; Path=/sub", "sid=1; Path=/abc/sub"},
      {"two cookies: only the first Path=/", Kind::kCookie, "a=1; Path=/, b=2; Path=/",
       "a=1; Path=/abc/, b=2; Path=/"},
      {"the tunnel service's cookie stays", Kind::kCookie, "kavio_free_tunnel=x; Path=/",
       "kavio_free_tunnel=x; Path=/"},
      {"path= in lower case stays", Kind::kCookie, "a=1; path=/", "a=1; path=/"},
      {"cookie without a path", Kind::kCookie, "a=1; HttpOnly", "a=1; HttpOnly"},
      {"no Set-Cookie", Kind::kCookie, "", ""},
      {"cookie prefix with backslash", Kind::kCookie, "a=1; Path=/", R"(a=1; Path=/\1/)", 0,
       R"(/\1)"},
      // ---- tunnel codes ----
      {"code letters digits - _", Kind::kCode, "aZ09-_", "valid"},
      {"code of 64", Kind::kCode, std::string(64, 'a'), "valid"},
      {"code of 65", Kind::kCode, std::string(65, 'a'), "invalid"},
      {"empty code", Kind::kCode, "", "invalid"},
      {"code with $", Kind::kCode, "ab$1", "invalid"},
      {"code with slash", Kind::kCode, "a/b", "invalid"},
      {"code with quote", Kind::kCode, "a\"b", "invalid"},
      {"code with blank", Kind::kCode, "a b", "invalid"},
      {"code with non-ASCII", Kind::kCode, "caf\xc3\xa9", "invalid"},
  };
  return fixtures;
}

TEST(Rewrite, Fixtures) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    switch (f.kind) {
      case Kind::kHTML:
        EXPECT_EQ(rewriteHTML(f.in, f.prefix), ExpandScript(f.want, CodeOf(f.prefix)));
        break;
      case Kind::kCSS:
        EXPECT_EQ(rewriteCSS(f.in, f.prefix), f.want);
        break;
      case Kind::kJS:
        EXPECT_EQ(rewriteJS(f.in, f.prefix), f.want);
        break;
      case Kind::kLocation:
      case Kind::kCookie: {
        const char* name = f.kind == Kind::kLocation ? "Location" : "Set-Cookie";
        wire::Headers in = {{"Content-Type", "text/html"}};
        if (!f.in.empty()) in[name] = f.in;
        wire::Headers want = in;
        if (!f.want.empty()) want[name] = f.want;
        EXPECT_EQ(f.kind == Kind::kLocation ? rewriteRedirectHeaders(f.status, in, f.prefix)
                                            : rewriteCookieHeaders(in, f.prefix),
                  want);
        break;
      }
      case Kind::kCode:
        EXPECT_EQ(validTunnelCode(f.in) ? "valid" : "invalid", f.want);
        break;
    }
  }
}

TEST(Rewrite, InterceptorScript) {
  const std::string s = interceptorScript("abc");
  EXPECT_TRUE(s.starts_with(R"(<script data-tunnel-interceptor="1">)")) << s.substr(0, 80);
  EXPECT_TRUE(s.ends_with("</script>"));
  EXPECT_EQ(s.find("<script"), s.rfind("<script"));  // one element
  EXPECT_NE(s.find(R"("/" + "abc")"), std::string::npos);
  EXPECT_EQ(s.find("__TUNNEL_CODE__"), std::string::npos);

  // Whatever the code holds, it stays one string literal inside the element.
  const std::string hostile = interceptorScript("a\"</script><b>\\");
  EXPECT_NE(hostile.find(R"("/" + "a\"\u003c/script\u003e\u003cb\u003e\\")"), std::string::npos);
  EXPECT_EQ(hostile.find("</script>"), hostile.size() - 9);

  // rewriteHTML takes the code as the prefix without its slashes.
  EXPECT_EQ(rewriteHTML("x", "/abc/"), "x" + s);
}

TEST(Rewrite, CachesKeepAtMost32Prefixes) {
  // 33 new prefixes, each used in turn: the insertion of the 33rd (at the
  // latest) goes over the bound and drops one entry.
  for (int i = 0; i < 33; ++i) {
    const std::string prefix = fmt::format("/cap{}", i);
    ASSERT_EQ(rewriteCSS("url(/x)", prefix), fmt::format("url({}/x)", prefix));
    ASSERT_EQ(rewriteJS("fetch('/x')", prefix), fmt::format("fetch('{}/x')", prefix));
    ASSERT_EQ(rewriteHTML("<a href='/x'>", prefix),
              fmt::format("<a href='{}/x'>", prefix) + interceptorScript(prefix.substr(1)));
    PatternCacheSizes n = patternCacheSizes();
    ASSERT_LE(n.html, 32u);
    ASSERT_LE(n.css, 32u);
    ASSERT_LE(n.js, 32u);
  }
  PatternCacheSizes n = patternCacheSizes();
  EXPECT_EQ(n.html, 32u);
  EXPECT_EQ(n.css, 32u);
  EXPECT_EQ(n.js, 32u);
  // Every prefix still rewrites right, whether its list was dropped or not.
  for (int i = 0; i < 33; ++i) {
    const std::string prefix = fmt::format("/cap{}", i);
    EXPECT_EQ(rewriteCSS("url(/x)", prefix), fmt::format("url({}/x)", prefix));
  }
}

TEST(Rewrite, ConcurrentUseWithEvictions) {
  // More prefixes than the caches hold, so lists are dropped while other
  // threads rewrite with them.
  constexpr int kThreads = 4, kRounds = 150, kPrefixes = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string prefix = fmt::format("/t{}", (r * 7 + t * 13) % kPrefixes);
        const std::string page = "<head></head><img src=\"/i.png\" srcset=\"/a 1x,/b 2x\">";
        const std::string want = "<head>" + interceptorScript(prefix.substr(1)) +
                                 "\n</head><img src=\"" + prefix + "/i.png\" srcset=\"" + prefix +
                                 "/a 1x, " + prefix + "/b 2x\">";
        if (rewriteHTML(page, prefix) != want) ++wrong;
        if (rewriteJS("fetch('/x')", prefix) != "fetch('" + prefix + "/x')") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(patternCacheSizes().html, 32u);
}

// Bodies built to make a backtracking engine, or a replace loop that copies
// the rest of the text per match, take quadratic time. Each must come out
// exactly right.
TEST(Rewrite, TenMegabyteHostileBodies) {
  constexpr std::size_t kSize = 10 << 20;
  const std::string script = interceptorScript("abc");
  struct Body {
    std::string in, want;
  };
  struct Hostile {
    const char* name;
    Kind kind;
    std::function<Body()> make;  // built one at a time: each pair is 20 MB
  };
  const Hostile cases[] = {
      {"<a <a <a ... href", Kind::kHTML,
       [&] {
         // Every "<a " opens a candidate that runs to the one href at the end.
         std::string opens = Repeat("<a ", kSize / 3);
         return Body{opens + "href=\"/x\">", opens + "href=\"/abc/x\">" + script};
       }},
      {"<link without >", Kind::kHTML,
       [&] {
         std::string tail(kSize, 'x');
         return Body{"<link " + tail, "<link " + tail + script};
       }},
      {"url( repeated", Kind::kHTML,
       [&] {
         std::string opens = Repeat("url(", kSize / 4);
         return Body{opens + "/z)", opens + "/abc/z)" + script};
       }},
      {"srcset with a huge list", Kind::kHTML,
       [&] {
         const std::size_t n = kSize / 10;
         return Body{
             "<img srcset=\"" + Repeat("/i.png 1x,", n) + "\">",
             "<img srcset=\"" + Repeat("/abc/i.png 1x, ", n - 1) + "/abc/i.png 1x\">" + script};
       }},
      {"srcset never closed", Kind::kHTML,
       [&] {
         std::string in = "<img srcset=\"" + std::string(kSize, '/');
         return Body{in, in + script};
       }},
      {"a million matches", Kind::kHTML,
       [&] {
         const std::size_t n = kSize / 13;
         return Body{Repeat("<a href='/x'>", n), Repeat("<a href='/abc/x'>", n) + script};
       }},
      {"fetch( repeated with matches", Kind::kJS,
       [&] {
         const std::size_t n = kSize / 14;
         return Body{Repeat("fetch(fetch('/", n), Repeat("fetch(fetch('/abc/", n)};
       }},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    Body b = h.make();
    std::string got = h.kind == Kind::kHTML ? rewriteHTML(b.in, "/abc") : rewriteJS(b.in, "/abc");
    // EXPECT_EQ would print megabytes on failure.
    EXPECT_EQ(got.size(), b.want.size());
    EXPECT_TRUE(got == b.want);
  }
}

}  // namespace
}  // namespace pelora::client
