// DevTools client against two kinds of peer: a real headless Chromium (one
// shared browser for the ordinary operations, a second one that the crash
// test kills) on pages served from loopback, and a fake browser whose page
// endpoint accepts the WebSocket and then never answers.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/log.h"
#include "internal/cdp/cdp.h"
#include "internal/cdp/testdata/chromium.h"
#include "internal/cdp/testdata/fake_browser.h"
#include "internal/testsupport/testsupport.h"

namespace pelora::cdp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using TestServer = testdata::FakeBrowser;

using testsupport::LogCapture;

// Takes a result of whatever value type and turns it into one comparable text. A call that
// succeeds by mistake yields "<no error>", so the comparison fails with a readable message and
// error() is not asked of a success.
std::string errText(const auto& r) { return r ? std::string("<no error>") : r.error().message(); }

// Parsed numbers keep their kind: "2" becomes an integer, "2.0" a double, and Boost.JSON does not
// count the two as equal. Expected page values must therefore be written with a decimal point.
// Text that is not JSON throws.
json::value J(std::string_view text) { return json::parse(text); }

// Options that make failure paths run in milliseconds.
Options fastOptions() {
  // reconnect_attempts is left at its default of 5, and BrowserCrashTest counts on that number.
  Options o;
  // This number shows up in the expected texts as "failed after 2 retries", and connect_pause as
  // "retrying in 10ms".
  o.connect_attempts = 2;
  o.connect_pause = 10ms;
  o.reconnect_pause = 50ms;
  o.dial_limit = 2s;
  return o;
}

// ---------------------------------------------------------------- fake browser

std::string targetList(const std::string& addr) {
  // The service worker comes first on purpose: a client that simply took entry 0 would connect to
  // /devtools/sw and fail the path check. The ids, titles and URLs are compared literally in
  // TargetDiscoveryEndsWithItsContext.
  return R"([{"id":"SW","type":"service_worker","title":"sw","url":"http://fake.test/sw.js",)"
         R"("webSocketDebuggerUrl":"ws://)" +
         addr +
         R"(/devtools/sw"},)"
         R"({"id":"P1","type":"page","title":"Fake page","url":"http://fake.test/",)"
         R"("webSocketDebuggerUrl":"ws://)" +
         addr + R"(/devtools/page/P1"}])";
}

// A port on which nothing listens.
std::string closedAddr() {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, and
  // from then on a connection to that port is refused.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Each row serves one kind of bad answer, or none, and checks the final error as well as the two
// log lines that lead to it. The rows differ in where an attempt breaks: fetching the list,
// reading it, choosing a page, or dialling the page.
TEST(CdpConnect, FailuresNameTheirCause) {
  // Taken before the table because the expected texts contain this address.
  const std::string dead = closedAddr();
  struct Case {
    const char* name;
    std::function<TestServer::Reply(const std::string& addr)> json;  // null: no server at all
    std::string want;  // the whole error text, or its beginning when it ends in "..."
  };
  // Texts that end in "..." are compared as prefixes, for errors whose tail is not fixed here,
  // such as the system's wording for a refused connection.
  const Case cases[] = {
      {"no page target",
       [](const std::string& a) {
         return TestServer::Reply{R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://)" + a +
                                  R"(/sw"},{"type":"other"}])"};
       },
       "cdp: failed after 2 retries: cdp: no page target found"},
      {"unreachable address", nullptr,
       "cdp: failed after 2 retries: cdp: discover targets: get http://" + dead + "/json: ..."},
      {"target list is not a list",
       [](const std::string&) { return TestServer::Reply{R"({"type":"page"})"}; },
       "cdp: failed after 2 retries: cdp: discover targets: cannot read a target list from a JSON "
       "object"},
      {"target list is not JSON", [](const std::string&) { return TestServer::Reply{"<html>"}; },
       "cdp: failed after 2 retries: cdp: discover targets: invalid JSON: ..."},
      {"page endpoint unreachable",
       [dead](const std::string&) {
         return TestServer::Reply{R"([{"type":"page","webSocketDebuggerUrl":"ws://)" + dead +
                                  R"(/devtools/page/X"}])"};
       },
       "cdp: failed after 2 retries: cdp: dial ws://" + dead + "/devtools/page/X: ..."},
      {"target list never answered",
       [](const std::string&) {
         // A reply that hangs leaves the client waiting on an open connection, so the attempt can
         // end only through dial_limit.
         TestServer::Reply r;
         r.hang = true;
         return r;
       },
       "cdp: failed after 2 retries: cdp: discover targets: get http://..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> server;
    std::string addr = dead;
    if (c.json) {
      // The handler refers to the current row. The server is local to the loop body, so it is gone
      // before c moves on to the next row.
      server = std::make_unique<TestServer>(
          [&c](std::string_view, const std::string& a) { return c.json(a); });
      addr = server->addr();
    }
    LogCapture logs;
    Options o = fastOptions();
    // Two attempts at 300 ms each keep the row that is never answered well under a second; the 2 s
    // of fastOptions would make it take over 4 s.
    o.dial_limit = 300ms;
    auto client = Client::New(addr, o);
    ASSERT_FALSE(client);
    std::string want = c.want;
    if (want.ends_with("...")) {
      // Cuts the three dots off: "…invalid JSON: ..." becomes "…invalid JSON: ", and the message
      // must start with that.
      want.resize(want.size() - 3);
      EXPECT_TRUE(client.error().message().starts_with(want)) << client.error().message();
    } else {
      EXPECT_EQ(client.error().message(), want);
    }
    // Every failed attempt is logged with its cause and the pause.
    auto attempts = logs.Matching("[cdp] connect attempt");
    // Has to stop the test when it fails, since both entries are indexed below.
    ASSERT_EQ(attempts.size(), 2u);
    // The cause is the last attempt's error without the "failed after" wrapper. For the first row
    // that is "cdp: no page target found", so the first log line must read "[cdp] connect attempt
    // 1 failed: cdp: no page target found, retrying in 10ms...". This relies on both attempts
    // failing with the same text.
    const std::string cause = client.error().cause()->message();
    EXPECT_EQ(attempts[0], "[cdp] connect attempt 1 failed: " + cause + ", retrying in 10ms...");
    EXPECT_TRUE(attempts[1].starts_with("[cdp] connect attempt 2 failed: ")) << attempts[1];
  }
}

// A page target that accepts the WebSocket and never answers.
class SilentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs for requests made after SetUp too, and reads hang_discovery_ afresh each time. A test
    // can thus connect normally and then make later discoveries hang.
    server_ = std::make_unique<TestServer>([this](std::string_view target, const std::string& a) {
      TestServer::Reply r{targetList(a), "application/json"};
      r.hang = hang_discovery_;
      return r;
    });
    Options o = fastOptions();
    // Lies between the deadlines the tests use: 50, 100 and 150 ms end a call before this limit,
    // 10 s after it. Changing it can change which of the two errors a test sees.
    o.response_limit = 300ms;
    auto c = Client::New(server_->addr(), o);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  // Frames accumulate over the whole test, so callers compare against a count taken earlier rather
  // than against zero.
  size_t frames() { return server_->seen().frames.size(); }

  // Atomic because the server reads it while the test thread is blocked in a client call. Members
  // are destroyed in reverse order: the client goes before the server it talks to, and the server
  // before this flag, which its handler reads.
  std::atomic<bool> hang_discovery_ = false;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Client> client_;
};

// Checks the exact bytes of the requests. The calls themselves are expected to run out of time,
// since the peer never replies; what counts is that their frames were written.
TEST_F(SilentPeerTest, ConnectsToTheFirstPageAndWritesRequestFrames) {
  // The service worker listed first is passed over. The client may be done
  // with the handshake before the peer has noted it.
  ASSERT_TRUE(server_->WaitFor([](const auto& s) { return !s.ws_paths.empty(); }));
  EXPECT_EQ(server_->seen().ws_paths, std::vector<std::string>{"/devtools/page/P1"});

  auto cookies = client_->GetCookies(Context::WithTimeout(50ms));
  EXPECT_EQ(errText(cookies), "context deadline exceeded");
  auto value = client_->Evaluate(Context::WithTimeout(50ms), "1+1");
  EXPECT_EQ(errText(value), "context deadline exceeded");
  // A call's end says nothing about how far the peer has read, so the frames are waited for before
  // they are compared.
  ASSERT_TRUE(server_->WaitFor([](const auto& s) { return s.frames.size() == 2; }));
  // Compared as text, so key order matters. The ids start at 1, which also shows that connecting
  // sends no request of its own, and a call without parameters has no "params" key.
  EXPECT_EQ(server_->seen().frames,
            (std::vector<std::string>{
                R"({"id":1,"method":"Network.getCookies"})",
                R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1+1",)"
                R"("returnByValue":true,"awaitPromise":true}})"}));
}

// Three things can end a waiting call: its deadline, its stop token and the client's 300 ms
// response limit. Each row makes a different one come first; the last row has a deadline that is
// over before the call starts.
TEST_F(SilentPeerTest, UnansweredCallsEndByDeadlineCancelOrLimit) {
  struct Case {
    const char* name;
    Clock::duration timeout;  // zero: no deadline
    bool cancel_when_sent;
    const char* want;
    // Null for the response limit, which is a plain error text and not one of the two context
    // errors.
    const base::Error* sentinel;  // what the error is recognised as, if anything
    bool sent;
  };
  const Case cases[] = {
      {"deadline before the limit", 100ms, false, "context deadline exceeded",
       &kErrDeadlineExceeded, true},
      {"limit before the deadline", 10s, false, "cdp: timeout waiting for response", nullptr, true},
      {"no deadline", Clock::duration::zero(), false, "cdp: timeout waiting for response", nullptr,
       true},
      {"cancelled while waiting", 10s, true, "context canceled", &kErrCanceled, true},
      {"deadline already passed", -1s, false, "context deadline exceeded", &kErrDeadlineExceeded,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one client and one server, so frames of earlier rows are already counted.
    const size_t before = frames();
    std::stop_source stop;
    Context ctx{Clock::time_point::max(), stop.get_token()};
    // A zero timeout leaves the deadline at time_point::max(), meaning none. The -1s row gets a
    // deadline one second in the past.
    if (c.timeout != Clock::duration::zero()) ctx.deadline = Clock::now() + c.timeout;
    // Declared after stop and before, which its thread uses: a jthread joins when destroyed, so
    // both are still alive when the thread ends.
    std::jthread canceller;
    if (c.cancel_when_sent) {
      canceller = std::jthread([&] {
        // Stops only after the frame has arrived. An earlier stop would end the call before it was
        // sent, and the row would no longer test cancelling a call that waits.
        server_->WaitFor([&](const auto& s) { return s.frames.size() > before; });
        stop.request_stop();
      });
    }
    auto r = client_->Send(ctx, "Runtime.evaluate", {{"expression", "1"}});
    EXPECT_EQ(errText(r), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
    }
    if (c.sent) {
      // Exactly one more frame: a call that ends without an answer must not have been sent twice.
      EXPECT_TRUE(server_->WaitFor([&](const auto& s) { return s.frames.size() == before + 1; }));
    } else {
      // A context that has already ended is noticed before anything is written.
      EXPECT_EQ(frames(), before);
    }
  }
}

// Asynchronous calls return at once and end exactly once each, by their own
// limit, while others are still in flight.
TEST_F(SilentPeerTest, AsyncCallsEndOnceEachWithoutBlocking) {
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ends;  // one text per end, in arrival order
  };
  // Shared with the callbacks because a failed assertion can leave the test while calls are
  // pending. Those may still end while the fixture destroys the client, after the test's locals
  // are gone.
  auto out = std::make_shared<Outcome>();
  // Makes one callback per call, labelled with the name of what should end it, so that the
  // collected texts show which call ended and how.
  auto record = [out](const char* name) {
    return [out, name](base::Result<json::value> r) {
      std::lock_guard l(out->m);
      out->ends.push_back(std::string(name) + ": " + errText(r));
      out->cv.notify_all();
    };
  };
  std::stop_source stop;
  // Its 150 ms deadline comes before the 300 ms response limit. The next call has no deadline, so
  // that limit is what ends it.
  client_->SendAsync(Context::WithTimeout(150ms), "A.slow", {}, record("deadline"));
  client_->SendAsync(Context{}, "C.slow", {}, record("limit"));
  // Only a stop requested below can end this one with "context canceled";
  // a call that waited for its end would have run into the limit instead.
  client_->EvaluateAsync(Context{Clock::time_point::max(), stop.get_token()}, "1",
                         record("cancel"));
  // Fails before it is sent, so its callback runs on this thread, inside SendAsync. The callback
  // locks out->m, which must therefore not be held here.
  client_->SendAsync(Context::WithTimeout(-1s), "B.never", {}, record("passed"));

  // Three frames for four calls: "B.never" is not sent. Waiting for them makes the stop below hit
  // a call that is already in flight.
  ASSERT_TRUE(server_->WaitFor([](const auto& s) { return s.frames.size() == 3; }));
  stop.request_stop();
  std::unique_lock l(out->m);
  ASSERT_TRUE(out->cv.wait_for(l, 5s, [&] { return out->ends.size() == 4; }));
  // Released for the pause, or a second end would block on the mutex and stay out of the list.
  l.unlock();
  std::this_thread::sleep_for(100ms);  // a second end would show by now
  l.lock();
  // The order of the ends depends on timing, so they are sorted by label before the comparison.
  std::sort(out->ends.begin(), out->ends.end());
  EXPECT_EQ(out->ends,
            (std::vector<std::string>{
                "cancel: context canceled", "deadline: context deadline exceeded",
                "limit: cdp: timeout waiting for response", "passed: context deadline exceeded"}));
}

TEST_F(SilentPeerTest, TargetDiscoveryEndsWithItsContext) {
  auto targets = client_->DiscoverTargets(Context::WithTimeout(5s));
  ASSERT_TRUE(targets) << targets.error().message();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].type, "service_worker");
  EXPECT_EQ((*targets)[1].id, "P1");
  EXPECT_EQ((*targets)[1].title, "Fake page");
  EXPECT_EQ((*targets)[1].url, "http://fake.test/");
  EXPECT_EQ((*targets)[1].web_socket_debugger_url, "ws://" + server_->addr() + "/devtools/page/P1");

  // From here on discovery requests are accepted but not answered. The WebSocket made in SetUp is
  // already open.
  hang_discovery_ = true;
  EXPECT_EQ(errText(client_->DiscoverTargets(Context::WithTimeout(100ms))),
            "context deadline exceeded");
  std::stop_source stop;
  // Requests so far: discovery and upgrade at connect, then two discoveries.
  const size_t before = 4;
  // The request abandoned above must be counted first. Otherwise the canceller could take it for
  // the one below and stop that before it was sent.
  ASSERT_TRUE(server_->WaitFor([&](const auto& s) { return s.targets.size() == before; }));
  // Requests the stop once a fifth request is seen, which is the discovery started below. That
  // discovery has no deadline, so the stop is what ends it.
  std::jthread canceller([&] {
    server_->WaitFor([&](const auto& s) { return s.targets.size() > before; });
    stop.request_stop();
  });
  EXPECT_EQ(errText(client_->DiscoverTargets(Context{Clock::time_point::max(), stop.get_token()})),
            "context canceled");
  // Neither abandoned request is left holding its connection.
  EXPECT_TRUE(server_->WaitFor([](const auto& s) { return s.hung_closed == 2; }));
}

// ---------------------------------------------------------------- real browser

const char kMainPage[] = R"(<!doctype html>
<html><head><title>Main</title><style>body{margin:0;user-select:none}</style></head><body>
<form onsubmit="return false"><input name="q" id="q"
  style="position:absolute;left:10px;top:10px;width:200px;height:24px"></form>
<button id="btn" style="position:absolute;left:10px;top:100px;width:100px;height:40px">Go</button>
<div style="position:absolute;left:200px;top:100px;width:300px;height:200px"></div>
<iframe src="/frame-a" style="position:absolute;left:0;top:400px;width:200px;height:100px"></iframe>
<iframe src="/frame-b" style="position:absolute;left:300px;top:400px;width:200px;height:100px"></iframe>
<script>
window.__log = [];
for (const t of ["pointermove", "mousedown", "mouseup", "click", "dblclick", "wheel", "keydown",
                 "keyup"]) {
  addEventListener(t, e => {
    let s = e.type;
    if (e.type.startsWith("key")) s += ":" + e.key + (e.repeat ? "+repeat" : "");
    else s += "@" + e.clientX + "," + e.clientY + (e.detail ? "#" + e.detail : "") +
              (e.buttons ? "+b" + e.buttons : "") + (e.deltaY ? " dy=" + e.deltaY : "");
    if (e.shiftKey) s += "+shift";
    if (e.ctrlKey) s += "+ctrl";
    __log.push(s);
  }, true);
}
</script></body></html>)";

// Serves the page server's paths. "/" sets the cookie and holds both frames; the frames differ in
// title, and only A has an input, so a test can tell which one it evaluated in. Other paths get a
// plain page, which covers "/second" and "/mark" of the crash test.
TestServer::Reply pages(std::string_view target, const std::string&) {
  if (target == "/") {
    return {kMainPage, "text/html; charset=utf-8", {{"Set-Cookie", "session=abc; Path=/"}}};
  }
  if (target == "/frame-a") return {"<!doctype html><title>A</title><input>"};
  if (target == "/frame-b") return {"<!doctype html><title>B</title><p>b</p>"};
  return {"<!doctype html><title>Other</title>"};
}

// One browser and one page server for every test of the suite.
class BrowserTest : public ::testing::Test {
 protected:
  // Plain pointers are kept so that TearDownTestSuite decides the order of destruction. If an
  // assertion fails here, client_ stays null, which is what SetUp checks.
  static void SetUpTestSuite() {
    auto chrome = testdata::Chromium::Start();
    ASSERT_TRUE(chrome) << chrome.error().message();
    chrome_ = std::move(*chrome).release();
    server_ = new TestServer(pages);
    auto c = Client::New(chrome_->addr(), fastOptions());
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    // The client goes first, while its browser still runs, so it does not see a lost connection
    // and start reconnecting. Deleting a null pointer does nothing, so a start that failed halfway
    // is cleaned up as well.
    delete client_;
    delete server_;
    delete chrome_;
  }
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "no browser";
  }

  // Navigates and waits (polling, bounded) until the page has loaded.
  static void Open(Client& c, const std::string& url) {
    // One limit for the navigation and all polls together, not 10 s for each.
    auto ctx = Context::WithTimeout(10s);
    auto nav = c.Send(ctx, "Page.navigate", {{"url", url}});
    ASSERT_TRUE(nav) << nav.error().message();
    // Serializing the URL as JSON quotes and escapes it into a JavaScript string literal. The
    // address is compared too, because the previous document may still be there and is "complete"
    // itself.
    const std::string probe = "location.href === " + json::serialize(json::value(url)) +
                              " && document.readyState === 'complete'";
    for (;;) {
      auto done = c.Evaluate(ctx, probe);
      ASSERT_TRUE(done) << done.error().message();
      if (done->is_bool() && done->get_bool()) return;
      // Sleep returns false once the context has ended, which is what ends this loop for a page
      // that never loads.
      ASSERT_TRUE(ctx.Sleep(20ms)) << "page did not load: " << url;
    }
  }
  json::value eval(std::string_view expr) {
    auto r = client_->Evaluate(Context::WithTimeout(10s), expr);
    // ASSERT macros need a function that returns void, so the failure is recorded here and a null
    // value returned; the caller's own comparison then fails too.
    if (!r) ADD_FAILURE() << expr << ": " << r.error().message();
    return r ? *r : json::value();
  }

  static inline testdata::Chromium* chrome_ = nullptr;
  static inline TestServer* server_ = nullptr;
  static inline Client* client_ = nullptr;
};

TEST_F(BrowserTest, EvaluateReturnsGenericValues) {
  struct Case {
    const char* expr;
    const char* want;  // JSON of the value, numbers as doubles
  };
  // undefined and null are told apart: the first comes back as an empty string, the second as JSON
  // null. The last two rows show that promises are awaited, also one that settles later.
  const Case cases[] = {
      {"1+1", "2.0"},
      {"'a' + 'b'", R"("ab")"},
      {"undefined", R"("")"},
      {"null", "null"},
      {"({n: [1, true, 'x'], o: {}})", R"({"n":[1.0,true,"x"],"o":{}})"},
      {"Promise.resolve(7)", "7.0"},
      {"new Promise(r => setTimeout(() => r('late'), 30))", R"("late")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto v = client_->Evaluate(Context::WithTimeout(10s), c.expr);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, J(c.want)) << json::serialize(*v);
  }
  // The asynchronous form ends with the same values and errors.
  std::promise<std::pair<base::Result<json::value>, base::Result<json::value>>> both;
  // The second call is started from the first one's callback, on the client's own I/O thread. That
  // works because EvaluateAsync does not wait; a blocking Evaluate there would hold up the thread
  // that has to deliver its reply.
  client_->EvaluateAsync(Context::WithTimeout(10s), "({a: 1})", [&](base::Result<json::value> a) {
    client_->EvaluateAsync(Context::WithTimeout(10s), "throw 1",
                           [&, a = std::move(a)](base::Result<json::value> b) mutable {
                             both.set_value({std::move(a), std::move(b)});
                           });
  });
  auto f = both.get_future();
  // Bounded, so that a callback that never comes fails the test and does not hang it.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [a, b] = f.get();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, J(R"({"a":1.0})"));
  EXPECT_EQ(errText(b), "cdp: JS exception: Uncaught");
}

TEST_F(BrowserTest, BrowserErrorsBecomeCallErrors) {
  struct Case {
    // A function, so that the request is made when the row's turn comes and not while the table is
    // built.
    std::function<base::Result<json::value>()> call;
    const char* want;
  };
  auto ctx = Context::WithTimeout(10s);
  // Two kinds of failure: an exception or syntax error in the page's script gives "JS exception",
  // while a request the browser itself rejects is reported with the method's name and the
  // protocol's error code.
  const Case cases[] = {
      {[&] { return client_->Evaluate(ctx, "throw new Error('boom')"); },
       "cdp: JS exception: Uncaught"},
      {[&] { return client_->Evaluate(ctx, "(("); }, "cdp: JS exception: Uncaught"},
      {[&] {
         return client_->Send(ctx, "Page.navigate", {{"url", ""}});
       },
       "cdp: Page.navigate: Cannot navigate to invalid URL (code -32000)"},
      {[&] { return client_->Send(ctx, "No.such"); },
       "cdp: No.such: 'No.such' wasn't found (code -32601)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(errText(c.call()), c.want);
  }
}

TEST_F(BrowserTest, PageWithFramesAndCookies) {
  // Loading "/" sets the session cookie, and a document is "complete" only after its frames have
  // loaded, so both child frames exist for the table below.
  Open(*client_, server_->url("/"));

  auto cookies = client_->GetCookies(Context::WithTimeout(10s));
  ASSERT_TRUE(cookies) << cookies.error().message();
  auto session = std::find_if(cookies->begin(), cookies->end(), [](const json::object& c) {
    return c.at("name").as_string() == "session";
  });
  ASSERT_NE(session, cookies->end());
  EXPECT_EQ(session->at("value").as_string(), "abc");
  EXPECT_TRUE(session->at("expires").is_double());  // numbers come back as doubles

  auto targets = client_->DiscoverTargets(Context::WithTimeout(10s));
  ASSERT_TRUE(targets) << targets.error().message();
  // Looked up by URL, since the browser may list other targets and their order is not the page's
  // concern.
  auto page = std::find_if(targets->begin(), targets->end(),
                           [](const TargetInfo& t) { return t.url == server_->url("/"); });
  ASSERT_NE(page, targets->end());
  EXPECT_EQ(page->type, "page");
  EXPECT_EQ(page->title, "Main");
  EXPECT_TRUE(page->web_socket_debugger_url.starts_with("ws://")) << page->web_socket_debugger_url;

  struct Case {
    const char* fragment;
    const char* expr;
    const char* want;  // JSON of the value, or the error text
  };
  // The fragment is matched against URLs, not titles, so "Main" finds nothing. "frame" fits both
  // children, and the first one, /frame-a, is taken.
  const Case cases[] = {
      {"frame-b", "document.title", R"("B")"},
      {"", "document.title", R"("A")"},  // the empty fragment takes the first child
      {"/frame-a", "document.querySelector('input') !== null", "true"},
      {"frame", "new Promise(r => r(location.pathname))", R"("/frame-a")"},
      {"frame-c", "1", R"(cdp: no frame matching "frame-c" (checked 2 child frames))"},
      {"Main", "1", R"(cdp: no frame matching "Main" (checked 2 child frames))"},
      {"frame-a", "throw 1", "cdp: frame JS exception: Uncaught"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto v = client_->EvalInFrame(Context::WithTimeout(10s), c.fragment, c.expr);
    // Wanted values are parsed and serialized again, so both sides have the same form; texts that
    // begin with "cdp:" are expected errors and compared as they are.
    EXPECT_EQ(v ? json::serialize(*v) : v.error().message(),
              std::string(c.want).starts_with("cdp:") ? c.want : json::serialize(J(c.want)));
  }
}

TEST_F(BrowserTest, InputEventsReachThePage) {
  Open(*client_, server_->url("/"));
  auto ctx = Context::WithTimeout(20s);
  struct Case {
    const char* name;
    std::function<base::Status()> act;
    const char* want_log;  // the page's event log, see kMainPage
  };
  // In the log, "#n" is the event's click count and "+b1" means the left button is held. Modifier
  // 8 shows up as "+shift". The drag covers 200 by 100 pixels in 4 moves, 50 by 25 each; the two
  // middle moves are expected half a pixel off the straight line, at y 160.5 and 184.5 in place of
  // 160 and 185.
  const Case cases[] = {
      {"click", [&] { return client_->DispatchClick(ctx, 60, 120); },
       "pointermove@60,120 mousedown@60,120#1+b1 mouseup@60,120#1 click@60,120#1"},
      {"double press with shift",
       [&]() -> base::Status {
         if (auto st = client_->DispatchMouseFull(ctx, "mousePressed", "left", 2, 8, 300, 150); !st)
           return st;
         return client_->DispatchMouseFull(ctx, "mouseReleased", "left", 2, 8, 300, 150);
       },
       "mousedown@300,150#2+b1+shift mouseup@300,150#2+shift click@300,150#2+shift "
       "dblclick@300,150#2+shift"},
      {"move without click count",
       [&] { return client_->DispatchMouseFull(ctx, "mouseMoved", "none", 0, 0, 310, 160); },
       "pointermove@310,160"},
      {"wheel", [&] { return client_->DispatchMouseWheel(ctx, 0, 300, 150, 0, 120); },
       "wheel@300,150 dy=120"},
      {"drag", [&] { return client_->DispatchMouseDrag(ctx, 4, 210, 110, 410, 210); },
       "pointermove@210,110 mousedown@210,110#1+b1 pointermove@260,135+b1 "
       "pointermove@310,160.5+b1 pointermove@360,184.5+b1 pointermove@410,210+b1 "
       "mouseup@410,210#1 click@410,210#1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment's own value, 0, comes back as the double 0.0, which confirms that the log was
    // cleared before the row acts.
    ASSERT_EQ(eval("__log.length = 0"), J("0.0"));
    auto st = c.act();
    ASSERT_TRUE(st) << st.error().message();
    // Wheel and move events may reach the page after the browser's reply.
    json::value log;
    // Polls until the log is as expected or 5 s are over. Waiting for the full text also keeps a
    // row's late events out of the next row's log.
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      log = eval("__log.join(' ')");
      if (log == json::value(c.want_log)) break;
      ctx.Sleep(20ms);
    }
    EXPECT_EQ(log, json::value(c.want_log));
  }

  // Keys into the form's input.
  ASSERT_EQ(eval("q.focus(); __log.length = 0"), J("0.0"));
  ASSERT_TRUE(client_->DispatchKeyPress(ctx, "KeyA", "a", 65, 0));
  ASSERT_TRUE(client_->DispatchKeyPress(ctx, "KeyB", "b", 66, 2));  // ctrl: no text
  // The lower-level call with an explicit text and auto_repeat set: the page sees a repeated
  // keydown, and "c" is typed.
  ASSERT_TRUE(client_->DispatchKeyEvent(ctx, "keyDown", "KeyC", "c", "c", 67, 0, true));
  ASSERT_TRUE(client_->DispatchKeyEvent(ctx, "keyUp", "KeyC", "c", "", 67, 0, false));
  // "Enter" is longer than one character, so it is sent without text. The form's onsubmit returns
  // false, so the page is not left if the key submits it.
  ASSERT_TRUE(client_->DispatchKeyPress(ctx, "Enter", "Enter", 13, 0));
  ASSERT_TRUE(client_->Send(ctx, "Input.insertText", {{"text", "xyz"}}));
  // "a" from the plain press, nothing from ctrl+b, "c" from the explicit event, nothing from
  // Enter, then "xyz" inserted as text: "acxyz". The insertion adds no key events to the log
  // below.
  EXPECT_EQ(eval("q.value"), json::value("acxyz"));
  EXPECT_EQ(eval("__log.join(' ')"),
            json::value("keydown:a keyup:a keydown:b+ctrl keyup:b+ctrl keydown:c+repeat keyup:c "
                        "keydown:Enter keyup:Enter"));
}

// The shared browser must survive, so this test kills a browser of its own.
TEST(BrowserCrashTest, ReconnectsToAnotherPageThenBreaksWhenTheBrowserDies) {
  auto chrome = testdata::Chromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message();
  TestServer server(pages);
  // Must exist before the client connects: the counts of 2 awaited below include the line logged
  // by the first connection.
  LogCapture logs;
  auto c = Client::New((*chrome)->addr(), fastOptions());
  ASSERT_TRUE(c) << c.error().message();
  Client& client = **c;
  auto ctx = Context::WithTimeout(20s);

  // Closing the connected page moves the client to the browser's other page.
  auto second = client.Send(ctx, "Target.createTarget", {{"url", server.url("/second")}});
  ASSERT_TRUE(second) << second.error().message();
  (void)client.Send(Context::WithTimeout(2s), "Page.close");  // may end before its answer
  ASSERT_TRUE(logs.WaitFor("[cdp] read error: "));
  // The second such line since the capture began; the first belongs to New.
  ASSERT_TRUE(logs.WaitFor("[cdp] connected to Chrome page target: ", 2));
  // The client may be connected before the new page has reached its URL, so the path is polled.
  for (;;) {
    auto path = client.Evaluate(ctx, "location.pathname");
    ASSERT_TRUE(path) << path.error().message();
    if (*path == "/second") break;
    ASSERT_TRUE(ctx.Sleep(20ms)) << "second page never loaded";
  }
  // Moving to the second page has logged reconnect attempts of its own. Their number is noted here
  // and they are dropped before the final comparison.
  const size_t earlier_attempts = logs.Matching("[cdp] reconnect attempt").size();

  // A call in flight when the browser dies is never answered: it ends with
  // its own deadline.
  auto in_flight = std::async(std::launch::async, [&] {
    // The promise never settles, so the call stays open. The fetch is a signal to the test: once
    // the page server sees "/mark", the expression is running in the browser.
    return client.Evaluate(Context::WithTimeout(1500ms), "fetch('/mark'); new Promise(() => {})");
  });
  ASSERT_TRUE(server.WaitFor([](const auto& s) {
    return std::find(s.targets.begin(), s.targets.end(), "/mark") != s.targets.end();
  }));
  chrome->get()->Kill();
  // The first read error came from closing the page, so the browser's death is the second.
  ASSERT_TRUE(logs.WaitFor("[cdp] read error: ", 2));
  // While the client reconnects, calls fail at once.
  auto during = client.Evaluate(ctx, "1");
  EXPECT_TRUE(errText(during).starts_with("cdp: write: ")) << errText(during);
  // Losing the connection does not end calls that wait for a reply. This one runs until its 1.5 s
  // are over, well before the default response limit of 30 s.
  EXPECT_EQ(errText(in_flight.get()), "context deadline exceeded");

  ASSERT_TRUE(logs.WaitFor("[cdp] failed to reconnect after 5 attempts"));
  auto attempts = logs.Matching("[cdp] reconnect attempt");
  // Leaves the attempts made since the browser was killed, which must be exactly five, numbered
  // from 1 again.
  attempts.erase(attempts.begin(), attempts.begin() + earlier_attempts);
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "[cdp] reconnect attempt 1...", "[cdp] reconnect attempt 2...",
                          "[cdp] reconnect attempt 3...", "[cdp] reconnect attempt 4...",
                          "[cdp] reconnect attempt 5..."}));
  // Broken for good: every call fails at once.
  auto after = client.Evaluate(Context::WithTimeout(5s), "1");
  EXPECT_TRUE(errText(after).starts_with("cdp: write: ")) << errText(after);
}

}  // namespace
}  // namespace pelora::cdp
