#include "internal/wire/wire.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/base/encoding.h"
#include "internal/wire/endpoints.h"

namespace pelora::wire {
namespace {
namespace json = boost::json;

template <class T>
std::string enc(const T& m) {
  std::string out;
  Encode(out, m);
  return out;
}

// Texts that are not messages of either direction are ignored without a sound.
TEST(Decode, IgnoresWhatIsNotAMessage) {
  const char* cases[] = {
      "[1,2]",
      "{}",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"no_such_type"})",
      "not json",
      R"({"type":"ping"} trailing)",
      "",
      "\"ping\"",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(DecodeFromService(c)) << c;
    EXPECT_FALSE(DecodeFromClient(c)) << c;
  }
  // Each side knows only the other side's messages.
  EXPECT_FALSE(DecodeFromService(R"({"type":"response","id":"1"})"));
  EXPECT_FALSE(DecodeFromClient(R"({"type":"connected"})"));
  EXPECT_FALSE(DecodeFromClient(R"({"type":"ping"})"));
  EXPECT_TRUE(DecodeFromService(R"({"type":"ping"})"));
  EXPECT_TRUE(DecodeFromClient(R"({"type":"pong"})"));
}

TEST(Decode, WrongMemberTypesReadAsEmpty) {
  auto m = DecodeFromService(
      R"({"type":"connected","public_url":5,"tunnel_code":"abc","subdomain_only":"true",)"
      R"("client_ip":null,"auth_token":["x"]})");
  ASSERT_TRUE(m);
  Connected want;
  want.tunnel_code = "abc";
  EXPECT_EQ(std::get<Connected>(*m), want);

  auto r = DecodeFromService(
      R"({"type":"request","id":"r1","method":"GET","url":"/x","headers":{"A":"1","B":2},)"
      R"("body":"aGk="})");
  ASSERT_TRUE(r);
  const auto& req = std::get<Request>(*r);
  EXPECT_EQ(req.headers, (Headers{{"A", "1"}}));
  EXPECT_EQ(req.body, "hi");
  EXPECT_TRUE(req.base64_ok);

  auto bad = DecodeFromService(R"({"type":"request","id":"r1","body":"not base64!"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(std::get<Request>(*bad).base64_ok);
  EXPECT_EQ(std::get<Request>(*bad).body, "");

  // msg_type only as a number.
  auto w = DecodeFromService(R"({"type":"ws_data","stream_id":"s","msg_type":"1","data":""})");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<WsData>(*w).msg_type, 0);
  auto w2 = DecodeFromService(R"({"type":"ws_data","stream_id":"s","msg_type":2.0,"data":""})");
  EXPECT_EQ(std::get<WsData>(*w2).msg_type, 2);
}

TEST(Decode, IntegerMembers) {
  struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"("8080")", 8080}, {"8080", 8080},  {"8080.9", 8080}, {R"("80a")", 0},
      {R"("-1")", 0},      {R"("")", 0},    {"true", 0},      {"1e300", 0},
      {"-3.7", -3},        {R"(" 80")", 0}, {"null", 0},      {R"("99999999999999999999")", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt(json::parse(c.json)), c.want) << c.json;
    auto m = DecodeFromService(std::string(R"({"type":"tcp_open","stream_id":"s","local_port":)") +
                               c.json + "}");
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(std::get<TcpOpen>(*m).local_port, c.want) << c.json;
  }
  auto reg = DecodeFromService(
      R"({"type":"tcp_registered","services":[{"name":"ssh","local_port":"22","public_port":40022,)"
      R"("routing":"subdomain"},7,null],"subdomain_host":"a.example"})");
  ASSERT_TRUE(reg);
  EXPECT_EQ(std::get<TcpRegistered>(*reg),
            (TcpRegistered{{{"ssh", 22, 40022, "subdomain"}}, "a.example"}));
}

// Every message of both tables comes back as it went.
TEST(Codec, RoundTrip) {
  std::vector<ServiceMessage> toClient = {
      Connected{"https://h/x", "x", "1.2.3.4", false, "", "", "tok", "2026-01-01T00:00:00Z"},
      Connected{"https://a.b", "", "::1", true, "a", "https://a.b", "", ""},
      Ping{},
      ErrorMsg{"bad <thing> & more"},
      Request{"r1", "POST", "/p?q=1", {{"X-A", "1"}}, std::string("\0\xff bin", 6), "p2p"},
      Request{"r2", "GET", "/", {}, "", ""},
      Request{"r3", "GET", "/", {}, "", "relay", true},
      Request{"r4", "PUT", "/up", {{"Content-Length", "9"}}, "", "relay", true, 262144},
      RequestBodyEnd{"r4"},
      RequestBodyEnd{"r5", true},
      WsUpgrade{"s1", "/ws", "GET", "a.example", {{"Upgrade", "websocket"}}},
      WsData{"s1", 2, std::string("\x00\x01", 2)},
      TcpOpen{"t1", 22},
      TcpClose{"t1"},
      TcpRegistered{{{"ssh", 22, 40022, "subdomain"}, {"rdp", 3389, 0, "port"}}, "a.example"},
      TcpRegistered{},
      SubdomainRegistered{"a", 8080, "https://a.example"},
      SubdomainError{"taken"},
  };
  for (const auto& m : toClient) {
    std::string text;
    Encode(text, m);
    auto back = DecodeFromService(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m) << text;
  }
  std::vector<ClientMessage> toService = {
      Pong{},
      ClientInfo{"localhost", 8080},
      ClientInfo{"localhost", 0},
      ClientInfo{"localhost", 8080, 1 << 20, true},
      ClientInfo{"localhost", 8080, 1 << 20, true, 262144},
      TcpRegister{{{22, "ssh"}, {3389, "rdp"}}},
      Response{"r1", 200, {{"Content-Type", "text/html"}}, "<p>hi</p>"},
      Response{"r2", 204, {}, ""},
      ResponseStart{"r3", 200, {}, 70000, false},
      ResponseStart{"r4", 200, {{"A", "b"}}, 0, true},
      ResponseChunk{"r3", "abc", 65536, false},
      ResponseChunk{"r4", "", 10, true},
      ResponseEnd{"r3"},
      TcpOpened{"t1"},
      TcpClose{"t1"},
      WsClose{"s1", "no local port"},
      WsData{"s1", 1, "text"},
      P2pInfo{{{"http://[2001:db8::1]:9000", "ipv6"}, {"http://1.2.3.4:9000", "upnp"}}, "dual"},
      P2pInfo{{}, "relay"},
  };
  for (const auto& m : toService) {
    std::string text;
    Encode(text, m);
    auto back = DecodeFromClient(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m) << text;
  }
}

// Members in ascending name order at every level (but url before type in
// p2p_info's urls), compact, the three characters escaped, one line feed.
TEST(Encode, ExactText) {
  struct {
    std::string got, want;
  } cases[] = {
      {enc(Connected{"https://f.test/abc", "abc", "127.0.0.1", false, "", "", "kvf_1",
                     "2026-12-17T13:00:00Z"}),
       R"({"auth_token":"kvf_1","client_ip":"127.0.0.1","expires_at":"2026-12-17T13:00:00Z",)"
       R"("public_url":"https://f.test/abc","subdomain":"","subdomain_only":false,)"
       R"("subdomain_url":"","tunnel_code":"abc","type":"connected"})"
       "\n"},
      {enc(ErrorMsg{"<a href=\"x\">&</a>"}),
       R"({"message":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","type":"error"})"
       "\n"},
      {enc(Response{"1", 200, {{"b", "2"}, {"A", "1"}, {"a", "3"}}, "hi"}),
       R"({"body":"aGk=","headers":{"A":"1","a":"3","b":"2"},"id":"1","status_code":200,"type":"response"})"
       "\n"},
      {enc(Response{"1", 204, {}, ""}),
       R"({"headers":{},"id":"1","status_code":204,"type":"response"})"
       "\n"},
      {enc(ResponseStart{"1", 200, {}, 7, false}),
       R"({"headers":{},"id":"1","status_code":200,"total_size":7,"type":"response_start"})"
       "\n"},
      {enc(ResponseStart{"1", 200, {}, 0, true}),
       R"({"headers":{},"id":"1","status_code":200,"streaming":true,"type":"response_start"})"
       "\n"},
      {enc(ResponseChunk{"1", "", 5, true}),
       R"({"chunk_b64":"","id":"1","keepalive":true,"offset":5,"type":"response_chunk"})"
       "\n"},
      {enc(ClientInfo{"localhost", 0}), R"({"local_host":"localhost","type":"client_info"})"
                                        "\n"},
      {enc(TcpRegister{{{22, "ssh"}}}),
       R"({"services":[{"local_port":22,"name":"ssh"}],"type":"tcp_register"})"
       "\n"},
      {enc(P2pInfo{{}, "relay"}), R"({"mode":"relay","type":"p2p_info","urls":null})"
                                  "\n"},
      {enc(P2pInfo{{{"http://[::1]:1", "ipv6"}}, "ipv6"}),
       R"({"mode":"ipv6","type":"p2p_info","urls":[{"url":"http://[::1]:1","type":"ipv6"}]})"
       "\n"},
      // The flow-control extension's members appear only when in use.
      {enc(ClientInfo{"h", 80, 1048576}),
       R"({"local_host":"h","local_port":80,"stream_window":1048576,"type":"client_info"})"
       "\n"},
      // So are the binary-bodies extension's.
      {enc(ClientInfo{"h", 80, 0, true}),
       R"({"binary_bodies":true,"local_host":"h","local_port":80,"type":"client_info"})"
       "\n"},
      {enc(Request{"7", "GET", "/", {}, "", "relay", true}),
       R"({"binary_body":true,"headers":{},"id":"7","method":"GET","routing_mode":"relay",)"
       R"("type":"request","url":"/"})"
       "\n"},
      // And the request-bodies extension's.
      {enc(ClientInfo{"h", 80, 0, false, 262144}),
       R"({"local_host":"h","local_port":80,"request_body_window":262144,"type":"client_info"})"
       "\n"},
      {enc(Request{"8", "POST", "/u", {}, "", "relay", false, 65536}),
       R"({"body_window":65536,"headers":{},"id":"8","method":"POST","routing_mode":"relay",)"
       R"("type":"request","url":"/u"})"
       "\n"},
      {enc(RequestBodyEnd{"8"}), R"({"id":"8","type":"request_body_end"})"
                                 "\n"},
      {enc(RequestBodyEnd{"8", true}), R"({"aborted":true,"id":"8","type":"request_body_end"})"
                                       "\n"},
      {enc(TcpOpen{"s", 22, 0}), R"({"local_port":22,"stream_id":"s","type":"tcp_open"})"
                                 "\n"},
      {enc(TcpOpen{"s", 22, 65536}),
       R"({"local_port":22,"stream_id":"s","type":"tcp_open","window":65536})"
       "\n"},
      {enc(TcpAck{"s", 4096}), R"({"bytes":4096,"stream_id":"s","type":"tcp_ack"})"
                               "\n"},
      {enc(Pong{}), "{\"type\":\"pong\"}\n"},
      {enc(Ping{}), "{\"type\":\"ping\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Encode, ErrorReply) {
  std::string out;
  EncodeErrorReply(out, "", "dial <local> & fail");
  auto m = DecodeFromClient(out);
  ASSERT_TRUE(m);
  const auto& r = std::get<Response>(*m);
  EXPECT_EQ(r.id, "unknown");
  EXPECT_EQ(r.status_code, 502);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, R"({"error":"dial \u003clocal\u003e \u0026 fail"})");
  out.clear();
  EncodeErrorReply(out, "r9", "x");
  EXPECT_EQ(std::get<Response>(*DecodeFromClient(out)).id, "r9");
}

// A complete body goes as one response up to 65,536 bytes, else in
// 131,072-byte chunks that add up to the body.
TEST(Encode, CompleteReplySplitPoints) {
  struct {
    size_t size;
    std::vector<int64_t> offsets;  // empty: one response
  } cases[] = {{0, {}}, {65536, {}}, {65537, {0}}, {200000, {0, 131072}}, {262144, {0, 131072}}};
  Headers h{{"Content-Type", "application/octet-stream"}};
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7 + i / 251);
    CompleteReply reply("id1", 200, h, body);
    std::vector<ClientMessage> msgs;
    std::string buf;
    while (reply.Next(buf)) {
      ASSERT_EQ(buf.back(), '\n');
      auto m = DecodeFromClient(buf);
      ASSERT_TRUE(m) << buf.substr(0, 200);
      msgs.push_back(*m);
    }
    if (c.offsets.empty()) {
      ASSERT_EQ(msgs.size(), 1u) << c.size;
      EXPECT_EQ(std::get<Response>(msgs[0]), (Response{"id1", 200, h, body}));
      continue;
    }
    ASSERT_EQ(msgs.size(), c.offsets.size() + 2) << c.size;
    EXPECT_EQ(std::get<ResponseStart>(msgs[0]),
              (ResponseStart{"id1", 200, h, static_cast<int64_t>(c.size), false}));
    std::string joined;
    for (size_t i = 0; i < c.offsets.size(); i++) {
      const auto& ch = std::get<ResponseChunk>(msgs[i + 1]);
      EXPECT_EQ(ch.offset, c.offsets[i]);
      EXPECT_EQ(ch.id, "id1");
      EXPECT_FALSE(ch.keepalive);
      joined += ch.chunk;
    }
    EXPECT_EQ(joined, body);
    EXPECT_EQ(std::get<ResponseEnd>(msgs.back()).id, "id1");
  }
}

// Cut a message short at every byte: only the whole text decodes.
TEST(Decode, TruncatedAtEveryByte) {
  std::string text;
  Encode(text, Request{"r1", "POST", "/a", {{"H", "v"}}, "payload", ""});
  for (size_t n = 0; n + 1 < text.size(); n++) {  // the last byte is the line feed
    EXPECT_FALSE(DecodeFromService(text.substr(0, n))) << n;
  }
  EXPECT_TRUE(DecodeFromService(text.substr(0, text.size() - 1)));
  EXPECT_TRUE(DecodeFromService(text));
}

TEST(Frame, ParseEveryLength) {
  std::string frame;
  ASSERT_TRUE(AppendFrame(frame, "abc", "HELLO"));
  ASSERT_EQ(frame, std::string("\x03"
                               "abcHELLO"));
  for (size_t n = 0; n <= frame.size(); n++) {
    auto f = ParseFrame(std::string_view(frame).substr(0, n));
    if (n < 4) {
      EXPECT_FALSE(f) << n;  // shorter than 2 bytes or than its stream id
      continue;
    }
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->stream_id, "abc");
    EXPECT_EQ(f->payload, std::string_view("HELLO").substr(0, n - 4));
  }
  // A 1-byte message is ignored even when it states an empty id.
  EXPECT_FALSE(ParseFrame(std::string_view("\0", 1)));
  auto empty = ParseFrame(std::string_view("\0x", 2));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stream_id, "");
  EXPECT_EQ(empty->payload, "x");

  std::string longId(256, 'i'), out;
  EXPECT_FALSE(AppendFrame(out, longId, "x"));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(AppendFrame(out, std::string(255, 'i'), ""));
  auto f = ParseFrame(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream_id.size(), 255u);
  EXPECT_TRUE(f->payload.empty());
}

// Both ends spell header names this way; the odd ones are where a
// byte-wise rewrite goes wrong (a case flip past a non-letter, high bytes).
TEST(HeaderName, Canonical) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-TYPE", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-x-", "-X-"},
      {"x_y", "X_y"},      // only a hyphen starts a word
      {"x-1st", "X-1st"},  // a digit takes the word's first place
      {"\xc3\xa9t\xc3\xa9-h", "\xc3\xa9t\xc3\xa9-H"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.out) << c.in;
}

TEST(Endpoints, EnvironmentOverridesBuildDefaults) {
  const char* vars[] = {"KAVIO_SERVER", "KAVIO_API_BASE", "KAVIO_DOMAIN_BASE", "KAVIO_FREE_HOST"};
  for (const char* v : vars) ::unsetenv(v);
  Endpoints b = BuiltinEndpoints();
  Endpoints cur = CurrentEndpoints();
  EXPECT_EQ(cur.server, b.server);
  EXPECT_EQ(cur.api_base, b.api_base);
  ::setenv("KAVIO_SERVER", "127.0.0.1:1234", 1);
  ::setenv("KAVIO_API_BASE", "http://127.0.0.1:1234/", 1);
  ::setenv("KAVIO_DOMAIN_BASE", "relay.test", 1);
  ::setenv("KAVIO_FREE_HOST", "", 1);  // empty counts as unset
  cur = CurrentEndpoints();
  EXPECT_EQ(cur.server, "127.0.0.1:1234");
  EXPECT_EQ(cur.api_base, "http://127.0.0.1:1234");
  EXPECT_EQ(cur.domain_base, "relay.test");
  EXPECT_EQ(cur.free_host, b.free_host);
  for (const char* v : vars) ::unsetenv(v);
}

}  // namespace
}  // namespace pelora::wire
