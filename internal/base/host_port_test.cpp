#include "internal/base/host_port.h"

#include <gtest/gtest.h>

namespace pelora::base {
namespace {

using Port = HostPortRules::Port;

TEST(HostPort, Split) {
  const HostPortRules strict;                     // port required, 1-65535
  const HostPortRules dflt{.defaultPort = "80"};  // "host" alone is host:80
  const HostPortRules listen{.emptyHost = true, .port = Port::kNumberOrZero};
  const HostPortRules range{.port = Port::kText};
  struct {
    const char* text;
    const HostPortRules& rules;
    const char* host;  // nullptr: refused
    const char* port = "";
    int number = 0;
    bool given = true;
  } cases[] = {
      {"example.com:8080", strict, "example.com", "8080", 8080},
      {"127.0.0.1:1", strict, "127.0.0.1", "1", 1},
      {"[::1]:65535", strict, "::1", "65535", 65535},
      {"[fe80::1%eth0]:22", strict, "fe80::1%eth0", "22", 22},
      {"example.com", dflt, "example.com", "80", 80, false},
      {"example.com:", dflt, "example.com", "80", 80, false},
      {"[::1]", dflt, "::1", "80", 80, false},
      // A bare IPv6 address is all host, never split at its last colon.
      {"::1", dflt, "::1", "80", 80, false},
      {"2001:db8::1:80", dflt, "2001:db8::1:80", "80", 80, false},
      {"::1:80", strict, nullptr},
      {":8080", listen, "", "8080", 8080},
      {"[]:0", listen, "", "0", 0},
      {"host:0", listen, "host", "0", 0},
      {"[::1]:1000-2000", range, "::1", "1000-2000", 0},
      // Refused whatever the rules allow elsewhere.
      {"example.com", strict, nullptr},
      {"example.com:", strict, nullptr},
      {":8080", strict, nullptr},
      {"[::1]", strict, nullptr},
      {"host:0", strict, nullptr},
      {"host:70000", listen, nullptr},
      {"host:65536", strict, nullptr},
      {"host:80x", strict, nullptr},
      {"host:+80", strict, nullptr},
      {"host:-1", listen, nullptr},
      {"host:008080", strict, nullptr},
      {"[::1", dflt, nullptr},
      {"[::1]8080", dflt, nullptr},
      {"[::1]x:80", dflt, nullptr},
      {"a]b:80", strict, nullptr},
      {"", dflt, nullptr},
      {"host:", range, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = SplitHostPort(c.text, c.rules);
    if (!c.host) {
      EXPECT_FALSE(hp) << hp->host << " / " << hp->port;
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(hp->number, c.number);
    EXPECT_EQ(hp->given, c.given);
  }
  EXPECT_EQ(SplitHostPort("host:80x").error().message(),
            R"(invalid port "80x" in address "host:80x")");
  EXPECT_EQ(SplitHostPort("::1").error().message(), R"(missing port in address "::1")");
  EXPECT_TRUE(SplitHostPort("::1").error().Is(kErrMissingPort));
  EXPECT_FALSE(SplitHostPort("host:0").error().Is(kErrMissingPort));
}

TEST(HostPort, Join) {
  EXPECT_EQ(JoinHostPort("example.com", 80), "example.com:80");
  EXPECT_EQ(JoinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("[::1]", "8080"), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("", 22), ":22");
  // Whatever Join writes, Split reads back.
  for (const char* host : {"10.0.0.1", "2001:db8::1", "fe80::1%eth0", "h"}) {
    auto hp = SplitHostPort(JoinHostPort(host, 443));
    ASSERT_TRUE(hp) << host;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->number, 443);
  }
}

TEST(HostPort, SplitURL) {
  struct {
    const char* url;
    const char* schemes;
    const char* scheme;  // nullptr: refused
    const char* authority = "";
    const char* host = "";
    int port = 0;
    const char* target = "";
  } cases[] = {
      {"http://example.com", "http,https", "http", "example.com", "example.com", 80, "/"},
      {"HTTPS://Example.com/a/b?c=d", "http,https", "https", "Example.com", "Example.com", 443,
       "/a/b?c=d"},
      {"ws://[::1]:9222/devtools/page/1", "ws", "ws", "[::1]:9222", "::1", 9222,
       "/devtools/page/1"},
      {"wss://h", "ws,wss", "wss", "h", "h", 443, "/"},
      {"http://h:8080?x=1#frag", "http", "http", "h:8080", "h", 8080, "/?x=1"},
      {"http://h:/p", "http", "http", "h:", "h", 80, "/p"},
      {"ftp://h/", "http,https", nullptr},
      {"example.com:80", "http", nullptr},
      {"http:///path", "http", nullptr},
      {"http://h:70000/", "http", nullptr},
      {"http://::1/", "http", nullptr},  // a bare IPv6 host takes brackets in a URL too
      {"http://[::1/", "http", nullptr},
      {"httpx://h/", "http", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = SplitURL(c.url, c.schemes);
    if (!c.scheme) {
      EXPECT_FALSE(u) << u->hp.host;
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->hp.host, c.host);
    EXPECT_EQ(u->hp.number, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  EXPECT_EQ(SplitURL("ftp://h", "http").error().message(),
            R"(unsupported protocol scheme in "ftp://h")");
  EXPECT_EQ(SplitURL("http://", "http").error().message(), R"(no host in request URL "http://")");
  // A URL's own default port gives way to the caller's.
  EXPECT_EQ(SplitURL("http://h", "http", {.defaultPort = "8080"})->hp.number, 8080);
}

}  // namespace
}  // namespace pelora::base
