// HTTP forwarding through a real TunnelClient: a scripted tunnel service on
// one side (it sends `request` messages and collects the replies) and a
// scripted local HTTP service on the other, both on loopback.
#include <gtest/gtest.h>

#include "internal/client/forward.h"
#include "internal/client/test_peers.h"
#include "internal/wire/wire.h"

namespace pelora::client {
namespace {
using namespace testpeers;

// One reply as the service sees it.
struct Reply {
  int status = 0;
  wire::Headers headers;
  std::string body;
  std::string kind;  // "response", "total", "streaming"
  int64_t total = -1;
  std::vector<int64_t> offsets;
  int keepalives = 0;
  int frames = 0;  // body slices that came as binary frames
  int jsonChunks = 0;
  bool ended = false;
};

std::optional<Reply> collect(FakeService& svc, const std::string& id,
                             std::chrono::milliseconds limit = 10s) {
  Reply r;
  for (;;) {
    auto any = svc.NextAny(limit);
    if (!any) return std::nullopt;
    if (any->binary) {
      auto f = wire::ParseFrame(any->data);
      if (!f || f->stream_id != id) continue;
      r.frames++;
      r.offsets.push_back(static_cast<int64_t>(r.body.size()));
      r.body += f->payload;
      continue;
    }
    auto& m = any->decoded;
    if (!m) continue;
    if (auto* x = std::get_if<wire::Response>(&*m)) {
      if (x->id != id) continue;
      r.status = static_cast<int>(x->status_code);
      r.headers = x->headers;
      r.body = x->body;
      r.kind = "response";
      r.ended = true;
      return r;
    }
    if (auto* x = std::get_if<wire::ResponseStart>(&*m)) {
      if (x->id != id) continue;
      r.status = static_cast<int>(x->status_code);
      r.headers = x->headers;
      r.kind = x->streaming ? "streaming" : "total";
      if (!x->streaming) r.total = x->total_size;
    }
    if (auto* x = std::get_if<wire::ResponseChunk>(&*m)) {
      if (x->id != id) continue;
      if (x->keepalive) {
        r.keepalives++;
        EXPECT_EQ(x->offset, static_cast<int64_t>(r.body.size()));
        continue;
      }
      r.offsets.push_back(x->offset);
      r.jsonChunks++;
      EXPECT_EQ(x->offset, static_cast<int64_t>(r.body.size()));
      r.body += x->chunk;
    }
    if (auto* x = std::get_if<wire::ResponseEnd>(&*m)) {
      if (x->id != id) continue;
      r.ended = true;
      return r;
    }
  }
}

wire::Request get(std::string id, std::string url, std::string mode = "relay") {
  wire::Request r;
  r.id = std::move(id);
  r.method = "GET";
  r.url = std::move(url);
  r.routing_mode = std::move(mode);
  return r;
}

struct ForwardTest : ::testing::Test {
  void start(LocalService::Answer a) {
    local = std::make_unique<LocalService>(std::move(a));
    client = std::make_unique<Client>(svc.port, local->port);
    ASSERT_TRUE(svc.WaitConnections(1));
  }
  FakeService svc;
  std::unique_ptr<LocalService> local;
  std::unique_ptr<Client> client;
};

TEST_F(ForwardTest, RequestHeadersReachTheLocalServiceCleaned) {
  start([](int fd, const LocalService::Req&) { writeAll(fd, reply(200, "", "ok")); });
  wire::Request r = get("1", "/p?q=1");
  r.method = "POST";
  r.headers = {{"host", "public.example"},
               {"x-a", "1"},
               {"connection", "close"},
               {"content-length", "999"},
               {"transfer-encoding", "chunked"}};
  r.body = "hello";
  svc.Send(r);
  auto rep = collect(svc, "1");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, "ok");
  auto reqs = local->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& head = reqs[0].head;
  EXPECT_TRUE(head.starts_with("POST /p?q=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("X-A: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(local->port) + "\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("public.example"), std::string::npos) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(reqs[0].body, "hello");
}

// Sizes and framings of the local answer decide the reply's messages; a
// service that asks for binary bodies gets the same slices as binary frames.
TEST_F(ForwardTest, BodySizesAndFramings) {
  struct Case {
    std::string url;
    size_t size;
    bool chunked;
    std::string kind;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"/empty", 0, false, "response", {}},
      {"/max", 65536, false, "response", {}},
      {"/over", 65537, false, "total", {0}},
      {"/two", 200000, false, "total", {0, 131072}},
      {"/small-chunked", 1000, true, "response", {}},
      // unknown length and large: streamed in slices, never held whole
      {"/big-chunked", 300000, true, "streaming", {0, 131072, 262144}},
  };
  start([&](int fd, const LocalService::Req& req) {
    for (const auto& c : cases) {
      if (req.head.find("GET " + c.url + " ") != 0) continue;
      std::string body(c.size, 'x');
      for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
      if (!c.chunked) {
        writeAll(fd, reply(200, "Content-Type: application/octet-stream\r\n", body));
        return;
      }
      writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t off = 0; off < body.size(); off += 70000) {
        std::string part = body.substr(off, 70000);
        writeAll(fd, fmt::format("{:x}\r\n", part.size()) + part + "\r\n");
      }
      writeAll(fd, "0\r\n\r\n");
      return;
    }
  });
  int id = 0;
  for (bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(binary ? "binary bodies" : "Base64 bodies");
      std::string rid = std::to_string(++id);
      wire::Request req = get(rid, c.url, "subdomain");
      req.binary_body = binary;
      svc.Send(req);
      auto rep = collect(svc, rid);
      ASSERT_TRUE(rep) << c.url;
      EXPECT_EQ(rep->frames, binary ? static_cast<int>(c.offsets.size()) : 0) << c.url;
      EXPECT_EQ(rep->jsonChunks, binary ? 0 : static_cast<int>(c.offsets.size())) << c.url;
      EXPECT_EQ(rep->kind, c.kind) << c.url;
      EXPECT_EQ(rep->body.size(), c.size) << c.url;
      for (size_t i = 0; i < rep->body.size(); i++) {
        if (rep->body[i] != static_cast<char>('a' + i % 26)) {
          ADD_FAILURE() << c.url << " differs at " << i;
          break;
        }
      }
      EXPECT_EQ(rep->offsets, c.offsets) << c.url;
      if (c.kind == "total") EXPECT_EQ(rep->total, static_cast<int64_t>(c.size)) << c.url;
      if (c.kind == "response" && c.size == 0) EXPECT_TRUE(rep->body.empty());
      EXPECT_FALSE(rep->headers.contains("Transfer-Encoding")) << c.url;
    }
  }
}

TEST_F(ForwardTest, SilentEventStreamGetsKeepAlivesAndEventsArriveAsSent) {
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  start([&](int fd, const LocalService::Req&) {
    writeAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
             "chunked\r\n\r\n");
    writeAll(fd, "8\r\ndata: 1\n\r\n");
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return stage >= 1; });
    writeAll(fd, "8\r\ndata: 2\n\r\n0\r\n\r\n");
  });
  svc.Send(get("s", "/events"));
  std::string got;
  int keepalives = 0;
  int64_t lastKeepOffset = -1;
  bool ended = false;
  while (!ended) {
    auto m = svc.Next(10s);
    ASSERT_TRUE(m) << "stream stalled; got " << got;
    if (auto* st = std::get_if<wire::ResponseStart>(&*m)) {
      EXPECT_TRUE(st->streaming);
      EXPECT_EQ(st->headers.at("Content-Type"), "text/event-stream");
    } else if (auto* ch = std::get_if<wire::ResponseChunk>(&*m)) {
      if (ch->keepalive) {
        keepalives++;
        lastKeepOffset = ch->offset;
        EXPECT_TRUE(ch->chunk.empty());
        // Two keep-alives while silent, then the second event is released.
        if (keepalives == 2) {
          std::lock_guard lock(mu);
          stage = 1;
          cv.notify_all();
        }
        continue;
      }
      EXPECT_EQ(ch->offset, static_cast<int64_t>(got.size()));
      got += ch->chunk;
      // The first event is here before the stream's silence ends.
      if (got == "data: 1\n") EXPECT_EQ(keepalives, 0);
    } else if (std::holds_alternative<wire::ResponseEnd>(*m)) {
      ended = true;
    }
  }
  EXPECT_EQ(got, "data: 1\ndata: 2\n");
  EXPECT_EQ(keepalives, 2);
  EXPECT_EQ(lastKeepOffset, 8);
}

// A request the local service must never see: each is answered 502.
TEST_F(ForwardTest, MalformedRequestsAreRefusedBeforeTheLocalService) {
  start([](int fd, const LocalService::Req&) { writeAll(fd, reply(200, "", "ok")); });
  struct Case {
    std::string method, url, hname, hvalue, why;
  } cases[] = {
      {"GET", "http://other.example/", "X", "1", "absolute URL"},
      {"GET", "", "X", "1", "empty URL"},
      {"GET", "/a b", "X", "1", "space in URL"},
      {"GET", "/a\r\nX-Injected: 1", "X", "1", "CRLF in URL"},
      {"GE T", "/", "X", "1", "method not a token"},
      {"GET", "/", "X A", "1", "header name with space"},
      {"GET", "/", "X:", "1", "header name with colon"},
      {"GET", "/", "X", "a\r\nX-Injected: 1", "CRLF in value"},
      {"GET", "/", "X", std::string("a\0b", 3), "NUL in value"},
  };
  int id = 0;
  for (const auto& c : cases) {
    wire::Request r;
    r.id = "m" + std::to_string(++id);
    r.method = c.method;
    r.url = c.url;
    r.headers = {{c.hname, c.hvalue}};
    svc.Send(r);
    auto rep = collect(svc, r.id);
    ASSERT_TRUE(rep) << c.why;
    EXPECT_EQ(rep->status, 502) << c.why;
    EXPECT_NE(rep->body.find("Create request failed"), std::string::npos) << c.why << rep->body;
  }
  EXPECT_TRUE(local->requests().empty());
  svc.Send(R"({"type":"request","id":"b64","method":"POST","url":"/","headers":{},"body":"!!"})");
  auto rep = collect(svc, "b64");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 502);
  EXPECT_NE(rep->body.find("Base64 decode failed"), std::string::npos);
}

TEST_F(ForwardTest, LocalServiceDownOrCuttingShortIs502) {
  start([](int fd, const LocalService::Req& req) {
    if (req.head.starts_with("GET /short ")) {
      // Promises 200,000 bytes, sends 150,000, then closes.
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(150000, 'x'));
      ::shutdown(fd, SHUT_RDWR);
    }
  });
  svc.Send(get("short", "/short", "subdomain"));
  bool sawStart = false, saw502 = false;
  while (!saw502) {
    auto m = svc.Next(10s);
    ASSERT_TRUE(m);
    if (std::holds_alternative<wire::ResponseStart>(*m)) sawStart = true;
    if (auto* x = std::get_if<wire::Response>(&*m)) {
      EXPECT_EQ(x->status_code, 502);
      saw502 = true;
    }
    EXPECT_FALSE(std::holds_alternative<wire::ResponseEnd>(*m))
        << "a cut body must not end cleanly";
  }
  EXPECT_TRUE(sawStart);
}

// Requests belong to the connection they came on: when it drops, their
// local exchanges are closed and nothing of them reaches the next one.
TEST_F(ForwardTest, DroppedConnectionCancelsItsRequests) {
  start([](int fd, const LocalService::Req&) {
    writeAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
             "chunked\r\n\r\n8\r\ndata: 1\n\r\n");
    // then silence, until the client closes the connection
  });
  svc.Send(get("old", "/events"));
  auto first = svc.Next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<wire::ResponseStart>(*first));
  svc.Drop();
  EXPECT_TRUE(local->WaitPeerClosed());
  // The client comes back on a new connection; the old request stays gone.
  ASSERT_TRUE(svc.WaitConnections(2));
  svc.Send(get("new", "/x", "subdomain"));
  for (;;) {
    auto m = svc.Next();
    ASSERT_TRUE(m);
    std::string id = std::visit(
        [](const auto& x) -> std::string {
          if constexpr (requires { x.id; }) return x.id;
          return "";
        },
        *m);
    // What the first connection carried may still be in the queue.
    if (id == "old") EXPECT_EQ(svc.lastConn, 1);
    if (id == "new") break;
  }
}

TEST(Forward, TCPOnlyModeAnswersOnce503) {
  FakeService svc;
  Client client(svc.port, 0);
  ASSERT_TRUE(svc.WaitConnections(1));
  svc.Send(get("t", "/"));
  auto rep = collect(svc, "t");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 503);
  EXPECT_EQ(rep->body, R"({"error":"no local HTTP service configured"})");
  // Nothing else follows for it.
  svc.Send(get("u", "/"));
  auto next = collect(svc, "u");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 503);
}

TEST(Forward, StreamingDecision) {
  struct {
    const char* ct;
    int status;
    bool stream;
  } decisions[] = {
      {"text/event-stream", 200, true},    {"text/event-stream; charset=utf-8", 200, true},
      {"application/x-ndjson", 200, true}, {"application/json-seq", 200, true},
      {"text/event-stream", 304, false},   {"text/event-stream", 204, false},
      {"text/event-stream", 101, false},   {"application/json", 200, false},
      {"text/html", 200, false},           {"", 200, false},
  };
  for (auto& d : decisions) EXPECT_EQ(shouldStreamResponse(d.ct, d.status), d.stream) << d.ct;
}

}  // namespace
}  // namespace pelora::client
