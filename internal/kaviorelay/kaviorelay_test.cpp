// The relay's parts in process: the writer's queue, the pending replies,
// the streams' pipes, the placement of TCP services,
// the failed-login limit, the SQLite store, the registry, the routing rules
// and the header rules of the visitor entry. The relay as a
// program is tested in cmd/kavio-relay against real peers.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/kaviorelay/direct.h"
#include "internal/kaviorelay/forwarding.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/outbox.h"
#include "internal/kaviorelay/parse.h"
#include "internal/kaviorelay/paths.h"
#include "internal/kaviorelay/pending.h"
#include "internal/kaviorelay/placement.h"
#include "internal/kaviorelay/store.h"
#include "internal/kaviorelay/streams.h"

namespace pelora::kaviorelay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder for one test: the constructor makes it and the destructor deletes it with everything
// inside. Tests declare it before the stores they open in it, so that reverse destruction order
// closes the store before its files go.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array; a
    // pointer to the literal would not do.
    char tmpl[] = "/tmp/kavio-relay-unit-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Outbox items by name: the GCC 12 co_await rule (README, Layout).
Outbox::Item item(Outbox::Item::Kind kind, std::string data, std::string key = {}) {
  // The fields are filled by position, so the key must stay the fourth member of Item; a change of
  // their order has to be repeated here.
  return Outbox::Item{kind, std::move(data), 0, std::move(key)};
}

// Queues one bulk item and yields what PushBulk answers: true once it is in the queue, false when
// the box takes nothing more. The coroutine starts when it is awaited, so data must still be valid
// then; the callers pass literals.
asio::awaitable<bool> push(Outbox& box, Outbox::Item::Kind kind, const char* data,
                           std::string key = {}) {
  Outbox::Item it = item(kind, data, std::move(key));
  co_return co_await box.PushBulk(std::move(it));
}

// Runs a coroutine to completion on a private io_context.
template <class F>
void run(F f) {
  // The callback f gets the context so that it can make timers and spawn further coroutines on it.
  // All of them run on the calling thread, inside ioc.run(), so tests share plain locals between
  // coroutines without locks.
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await f(ioc);
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrown from the completion handler, the exception leaves through ioc.run() and reaches
        // the test, where a detached coroutine would have swallowed it.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  // run() also returns when the context is out of work while f is still suspended on something
  // that nobody will complete; done tells that from a normal end. The coroutine bodies themselves
  // use EXPECT, because ASSERT contains a plain return, which a coroutine may not have.
  ASSERT_TRUE(done);
}

// Pushes two bulk items and then a control one: the control item comes out first, then bulk1, with
// bulk2 left queued. The close that follows overtakes both ctl2 and bulk2.
TEST(Outbox, ControlGoesBeforeBulkAndCloseBeforeAll) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    // The bound is far above the few bytes pushed here, so no push has to wait for room and the
    // order alone is tested.
    Outbox box(ioc.get_executor(), 1 << 20);
    EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, "bulk1"));
    EXPECT_TRUE(co_await push(box, Outbox::Item::kText, "bulk2"));
    EXPECT_TRUE(box.PushControl("ctl"));
    auto a = co_await box.Next();
    auto b = co_await box.Next();
    EXPECT_EQ(a->data, "ctl");
    EXPECT_EQ(b->data, "bulk1");
    EXPECT_EQ(b->kind, Outbox::Item::kBinary);
    box.PushControl("ctl2");
    box.Close(wire::kCloseReplaced, "replaced");
    // The first close decides the code and reason the peer sees; this second one must leave both
    // unchanged.
    box.Close(wire::kCloseGoingAway, "later close loses");
    auto c = co_await box.Next();
    EXPECT_EQ(c->kind, Outbox::Item::kClose);
    EXPECT_EQ(c->code, wire::kCloseReplaced);
    EXPECT_EQ(c->data, "replaced");
    // Nothing is accepted once a close is on its way.
    EXPECT_FALSE(box.PushControl("x"));
    EXPECT_FALSE(co_await push(box, Outbox::Item::kText, "y"));
    // bulk2 was still queued when the box closed; the zero shows that its bytes were given up with
    // it.
    EXPECT_EQ(box.BulkBytes(), 0u);
  });
}

// Bulk producers wait for room; the writer's progress lets them in.
TEST(Outbox, BulkWaitsForRoom) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    // With a bound of 10 bytes, the first 8 fit and a second 8 would make 16, so the second
    // producer has to wait.
    Outbox box(ioc.get_executor(), 10);
    std::vector<std::string> pushed;
    EXPECT_TRUE(co_await push(box, Outbox::Item::kText, "12345678"));
    // A second producer cannot fit 8 more bytes until the writer takes the first.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // The waiting push needs a coroutine of its own: awaited in the test's body it would
          // suspend the very code that has to call Next and make the room.
          bool ok = co_await push(box, Outbox::Item::kText, "abcdefgh");
          pushed.push_back(ok ? "second" : "refused");
        },
        asio::detached);
    // A timer that has already expired still completes through the context, which gives the
    // spawned producer its turn to run up to the point where it waits.
    asio::steady_timer yield(ioc, 0ms);
    co_await yield.async_wait(asio::use_awaitable);
    EXPECT_TRUE(pushed.empty());
    // Bytes of a waiting producer are not counted: 8, not 16.
    EXPECT_EQ(box.BulkBytes(), 8u);
    auto first = co_await box.Next();
    EXPECT_EQ(first->data, "12345678");
    // The queue may be empty at this moment, since taking the first item only lets the producer
    // in; Next then suspends until the item has arrived.
    auto second = co_await box.Next();  // waits until the producer got in
    EXPECT_EQ(second->data, "abcdefgh");
    EXPECT_EQ(pushed, std::vector<std::string>{"second"});

    // A producer still waiting when the connection goes gets false.
    EXPECT_TRUE(co_await push(box, Outbox::Item::kText, "12345678"));
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          bool ok = co_await push(box, Outbox::Item::kText, "abcdefgh");
          pushed.push_back(ok ? "third" : "refused");
        },
        asio::detached);
    co_await yield.async_wait(asio::use_awaitable);
    // Unlike Close, which still hands the writer a close item, Shutdown leaves Next with an empty
    // result although 12345678 was queued, and it wakes the waiting producer with false.
    box.Shutdown();
    EXPECT_FALSE(co_await box.Next());
    // The woken producer needs one more turn to record its result. It refers to box and pushed by
    // reference, so it also has to finish before this frame ends.
    asio::steady_timer settle(ioc, 0ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(pushed.back(), "refused");
  });
}

// One message per key in turn, each key in its own order; a key with
// nothing queued gets in even when another has filled the bound.
TEST(Outbox, KeysTakeTurnsAndAnIdleKeyGetsIn) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    // Five messages of 2 bytes fill the bound of 10 exactly, so all are queued without a wait and
    // the order depends on the keys alone.
    Outbox box(ioc.get_executor(), 10);
    for (const char* m : {"a1", "a2", "a3"})
      EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, m, "a"));
    EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, "b1", "b"));
    EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, "c1", "c"));
    std::vector<std::string> order;
    for (int i = 0; i < 5; i++) order.push_back((co_await box.Next())->data);
    // One round serves a, b and c; after it only a has messages left, so a2 and a3 follow each
    // other.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));

    // A bulk key at the bound waits; a keystroke under an idle key does not.
    EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, "bulk-one", "bulk"));
    // Set when the second bulk push returns; false after a turn of the context means that it is
    // waiting, as 8 + 8 bytes are above 10.
    bool second = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          second = co_await push(box, Outbox::Item::kBinary, "bulk-two", "bulk");
        },
        asio::detached);
    asio::steady_timer yield(ioc, 0ms);
    co_await yield.async_wait(asio::use_awaitable);
    EXPECT_FALSE(second);
    // The 1 byte under another key goes in at once, past the bulk producer that has been waiting
    // longer; awaited here directly, a wait would hang the test.
    EXPECT_TRUE(co_await push(box, Outbox::Item::kBinary, "k", "keys"));
    EXPECT_EQ((co_await box.Next())->data, "bulk-one");
    EXPECT_EQ((co_await box.Next())->data, "k");
    // Room came free when bulk-one was taken, but bulk-two was queued after k and so comes out
    // after it.
    EXPECT_EQ((co_await box.Next())->data, "bulk-two");
    EXPECT_TRUE(second);
  });
}

// With the flow-control extension: what the client may still send is its
// window less what it has not had acknowledged (never more than the window,
// whatever it acknowledges), the queue holds at most the relay's window,
// and acknowledgements go in batches of half the window, or when the queue
// runs empty with enough written; the rest waits for the delayed one.
TEST(StreamPipe, WindowsCreditAndBatchedAcks) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    // The 100 limits what Credit reports, the 10 what may be queued by Push. The two directions
    // are independent, and the small numbers make each threshold easy to reach.
    StreamPipe p("7", StreamPipe::Kind::kTcp, ioc.get_executor(), 100, 10);
    EXPECT_EQ(co_await p.Credit(), 100);
    p.Spend(100);
    p.Ack(40);
    EXPECT_EQ(co_await p.Credit(), 40);
    // 60 bytes are unacknowledged here (100 spent, 40 acknowledged). Acknowledging 1000 must bring
    // the credit back to 100 and no higher, or a client could widen its own window.
    p.Ack(1000);
    EXPECT_EQ(co_await p.Credit(), 100);

    // Three pushes of 3 bytes make 9, within the window of 10. Half the window is 5: after the
    // first delivery 3 bytes are owed, so the result is 0; after the second 6 are, so 6 is
    // returned and the count starts again.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(p.Push({0, "abc"}));
    std::vector<int64_t> acks;
    for (int i = 0; i < 3; i++) {
      auto c = co_await p.Next();
      acks.push_back(p.Delivered(c->payload().size()));
    }
    // The last 3 bytes are below half this small window: they wait for the
    // delayed acknowledgement.
    EXPECT_EQ(acks, (std::vector<int64_t>{0, 6, 0}));
    // TakeUnacked hands over the remainder and clears it, so the same bytes are not acknowledged
    // twice; the second call finds nothing.
    EXPECT_EQ(p.TakeUnacked(), 3);
    EXPECT_EQ(p.TakeUnacked(), 0);

    // With the relay's window: an emptied queue is acknowledged at once from
    // kAckAtLeast on, a keystroke only later.
    StreamPipe big("8", StreamPipe::Kind::kTcp, ioc.get_executor(), 0, kStreamWindow);
    // Each round pushes one message and takes it, so the queue is empty when Delivered is called.
    // The size alone then decides: kAckAtLeast bytes are acknowledged in full, 1 byte gives 0 and
    // stays owed.
    for (size_t n : {size_t(kAckAtLeast), size_t(1)}) {
      EXPECT_TRUE(big.Push({0, std::string(n, 'x')}));
      auto c = co_await big.Next();
      EXPECT_EQ(big.Delivered(c->payload().size()), n == 1 ? 0 : kAckAtLeast) << n;
    }
    EXPECT_EQ(big.TakeUnacked(), 1);

    // The three earlier messages have been taken, so these 6 bytes start from an empty queue.
    EXPECT_TRUE(p.Push({0, "123456"}));
    EXPECT_FALSE(p.Push({0, "12345"}));  // 11 bytes queued: above the window
    // A push above the window does more than fail: it ends the whole stream, because its sender
    // has broken the agreed limit and a stream with missing bytes could not go on.
    EXPECT_EQ(p.end(), StreamPipe::End::kCut);
    EXPECT_FALSE(co_await p.Next());  // a cut stream's queue is dropped
    // The credit stood at 100 before the cut. Zero afterwards tells a sender that it may send
    // nothing more.
    EXPECT_EQ(co_await p.Credit(), 0);
  });
}

// Each wanted service lists name, the tunnel's port, the public port and the way in. A service
// takes the entry with its own port number, else the first entry, and an entry serves one service
// per tunnel. What finds no entry gets "port" with public port 0, as an exclusive port is chosen
// only when it is bound.
TEST(Placement, EntriesByPortThenFirstElseExclusive) {
  using S = wire::TcpService;
  struct {
    const char* name;
    bool subdomain;
    std::vector<int> entries;
    // The order matters. In the second case pg comes first and takes entry 22 as the first entry,
    // so the ssh service on port 22 finds it occupied and gets an exclusive port.
    std::vector<wire::TcpRegisterService> services;
    std::vector<S> placed;
    // Services that are not placed at all; ports outside 1 to 65535 count here, as 0, -22 and
    // 65536 do in the last case.
    size_t left_out;
  } cases[] = {
      {"own port, else the first entry",
       true,
       {22, 3389},
       {{3389, "rdp"}, {22, "ssh"}, {5432, "pg"}},
       {{"rdp", 3389, 3389, "subdomain"}, {"ssh", 22, 22, "subdomain"}, {"pg", 5432, 0, "port"}},
       0},
      {"a public port taken by this tunnel falls back",
       true,
       {22},
       {{5432, "pg"}, {6379, "redis"}, {22, "ssh"}, {22, "ssh"}},
       {{"pg", 5432, 22, "subdomain"},
        {"redis", 6379, 0, "port"},
        {"ssh", 22, 0, "port"},
        {"ssh", 22, 0, "port"}},
       0},
      {"no entry", true, {}, {{22, "ssh"}}, {{"ssh", 22, 0, "port"}}, 0},
      {"free tunnels: exclusive only", false, {22}, {{22, "ssh"}}, {{"ssh", 22, 0, "port"}}, 0},
      {"not ports", true, {22}, {{0, "x"}, {-22, "y"}, {65536, "z"}}, {}, 3},
  };
  for (const auto& c : cases) {
    Placement p = PlaceServices(c.subdomain, c.entries, c.services);
    EXPECT_EQ(p.services, c.placed) << c.name;
    EXPECT_EQ(p.left_out.size(), c.left_out) << c.name;
  }
  // All entries are the same service: repeats are neither merged nor refused, so the count alone
  // sets the cap and exactly the 2 above it are left out.
  std::vector<wire::TcpRegisterService> many(kMaxTcpServices + 2, {8080, "tcp-8080"});
  Placement capped = PlaceServices(false, {}, many);
  EXPECT_EQ(capped.services.size(), kMaxTcpServices);
  EXPECT_EQ(capped.left_out.size(), 2u);
}

// Both ends are included and may be equal (5-5 is one port). The host is empty when none is given
// and loses its brackets when it is IPv6. A reversed range, a port outside 1 to 65535 and a colon
// without a host are refused.
TEST(Placement, PortRanges) {
  struct {
    std::string text;
    std::optional<std::tuple<std::string, int, int>> want;
  } cases[] = {
      {"40000-40099", std::tuple{"", 40000, 40099}},
      {"127.0.0.1:5-5", std::tuple{"127.0.0.1", 5, 5}},
      {"[::1]:7000-7001", std::tuple{"::1", 7000, 7001}},
      {"9-1", std::nullopt},
      {"0-10", std::nullopt},
      {"1-65536", std::nullopt},
      {":1-2", std::nullopt},
      {"1000", std::nullopt},
      {"a-b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParsePortRange(c.text);
    // This must end the test on a mismatch, since want is dereferenced below whenever r has a
    // value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(std::tuple(r->host, r->lo, r->hi), *c.want) << c.text;
    }
  }
}

// The time is an argument of each call, so the test moves the clock by adding to t0 and has no
// need to sleep.
TEST(AddressLimiter, TakesPlacesRefundsAndRefills) {
  AddressLimiter lim(3);
  auto t0 = AddressLimiter::Clock::now();
  for (int i = 0; i < 3; i++) EXPECT_TRUE(lim.Take("10.0.0.1", t0)) << i;
  EXPECT_FALSE(lim.Take("10.0.0.1", t0));
  // Three places a minute means one every 60 / 3 = 20 seconds, and none has come back at t0.
  EXPECT_EQ(lim.RetryAfter("10.0.0.1", t0), 20);
  EXPECT_TRUE(lim.Take("10.0.0.2", t0));          // per address
  EXPECT_FALSE(lim.Take("::ffff:10.0.0.1", t0));  // the same address, mapped
  // After 19 seconds 19/20 of a place has refilled; a part of a place admits nobody.
  EXPECT_FALSE(lim.Take("10.0.0.1", t0 + 19s));
  EXPECT_TRUE(lim.Take("10.0.0.1", t0 + 40s));  // 3 per minute: one back after 20 s
  lim.Refund("10.0.0.1", t0 + 40s);             // an attempt that did not count
  EXPECT_TRUE(lim.Take("10.0.0.1", t0 + 40s));
  // IPv6 hosts hold a /64: its addresses share one bucket.
  AddressLimiter v6(1);
  // The first two addresses agree in their first 64 bits (2001:db8:1:2) and share the single
  // place; the third differs in the fourth group and has its own.
  EXPECT_TRUE(v6.Take("2001:db8:1:2::1", t0));
  EXPECT_FALSE(v6.Take("2001:db8:1:2:ffff::9", t0));
  EXPECT_TRUE(v6.Take("2001:db8:1:3::1", t0));
  // A limit of 0 switches the limiter off, so it must not be read as "no attempts allowed".
  AddressLimiter off(0);
  for (int i = 0; i < 100; i++) EXPECT_TRUE(off.Take("a", t0));
}

TEST(AddressLimiter, ConcurrentAttemptsCannotPassTheCount) {
  AddressLimiter lim(10);
  // All threads use this one moment, so nothing refills during the test and the total has to be
  // exactly 10, however long the threads take.
  auto t0 = AddressLimiter::Clock::now();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // 8 threads with 50 tries each make 400 attempts. A limiter that checked and took a place in
      // two separate steps would let more than 10 through.
      for (int j = 0; j < 50; j++) taken += lim.Take("10.0.0.1", t0) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 10);
}

// Runs the store through its records twice: the inner block writes and closes the database, the
// rest opens the same file again, so what is found there must have come from disk. Times are plain
// numbers chosen by the test.
TEST(Store, AgentsSubdomainsAndFreeTunnelsLast) {
  TempDir dir;
  std::string db = DatabasePath(dir.path);
  // The store is given digests of tokens for both saving and finding, so the token text itself is
  // not passed to it.
  Digest alice = DigestOf("kva_alice"), bob = DigestOf("kva_bob");
  {
    auto s = OpenSqliteStore(db);
    ASSERT_TRUE(s) << s.error().message();
    Store& st = **s;
    ASSERT_TRUE(st.AddAgent("alice", alice, 100));
    ASSERT_TRUE(st.AddAgent("bob", bob, 200));
    // The name is already in use; a different digest does not make it a new agent, and the error
    // kind lets a caller tell this from a database failure.
    auto dup = st.AddAgent("alice", DigestOf("other"), 300);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().Is(kExists));

    auto a = st.FindAgent(alice);
    // Two layers: the first check says that the query worked, the second that a row was found. An
    // unknown token is a success with an empty value, as the lookup of kva_nobody shows.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->name, "alice");
    EXPECT_FALSE(*st.FindAgent(DigestOf("kva_nobody")));

    auto first = st.ClaimSubdomain({"sd_1", "web", (*a)->id, 1}, DigestOf("kvt_1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "sd_1");
    // Claiming again (any id) returns the holder: the same agent's record ...
    auto again = st.ClaimSubdomain({"sd_2", "web", (*a)->id, 2}, DigestOf("kvt_2"));
    EXPECT_EQ(again->id, "sd_1");
    // ... or another agent's, which the caller refuses.
    auto b = *st.FindAgent(bob);
    auto taken = st.ClaimSubdomain({"sd_3", "web", b->id, 3}, DigestOf("kvt_3"));
    // The claim itself succeeds for bob too; comparing agent_id with the caller's own id is what
    // reveals that the name belongs to somebody else.
    EXPECT_EQ(taken->agent_id, (*a)->id);
    EXPECT_FALSE(*st.FindSubdomain(DigestOf("kvt_2")));  // never stored

    ASSERT_TRUE(st.AddFreeTunnel({"c0de", "client-1", 1000}, DigestOf("kvf_1")));
    // The path code identifies the tunnel in URLs, so a second client cannot have c0de, even with
    // another token.
    auto clash = st.AddFreeTunnel({"c0de", "client-2", 1000}, DigestOf("kvf_2"));
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().Is(kExists));
    ASSERT_TRUE(st.AddFreeTunnel({"old1", "client-3", 10}, DigestOf("kvf_3")));
    // The last number of a free tunnel is its expiry: 10 lies before 500 and is purged, 1000 does
    // not. The result is the number of rows removed.
    EXPECT_EQ(*st.PurgeExpired(500), 1);
  }
  // Reopened: everything but the purged tunnel is still there.
  auto s = OpenSqliteStore(db);
  ASSERT_TRUE(s);
  Store& st = **s;
  auto sub = st.FindSubdomain(DigestOf("kvt_1"));
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->name, "web");
  auto f = st.FindFreeTunnel(DigestOf("kvf_1"));
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (FreeTunnel{"c0de", "client-1", 1000}));
  EXPECT_FALSE(*st.FindFreeTunnel(DigestOf("kvf_3")));
  // A client id holds one free tunnel: a new one replaces its row.
  ASSERT_TRUE(st.AddFreeTunnel({"n3w", "client-1", 2000}, DigestOf("kvf_4")));
  // The old token stops working as soon as client-1 has its new row, although its expiry of 1000
  // was not reached by any purge.
  EXPECT_FALSE(*st.FindFreeTunnel(DigestOf("kvf_1")));
  EXPECT_EQ(**st.FindFreeTunnel(DigestOf("kvf_4")), (FreeTunnel{"n3w", "client-1", 2000}));
  EXPECT_EQ((*st.FindSubdomainByName("web"))->id, "sd_1");
  EXPECT_FALSE(*st.FindSubdomainByName("nope"));
  auto agents = st.ListAgents();
  ASSERT_EQ(agents->size(), 2u);
  // Alice holds web; the claims for sd_2 and sd_3 added nothing to any count.
  EXPECT_EQ((*agents)[0].subdomains, 1);

  // The result is the number of subdomains released with the agent. The token of web has to fail
  // from then on, together with alice's own.
  EXPECT_EQ(*st.RevokeAgent("alice"), 1);  // its subdomain is released
  EXPECT_FALSE(*st.FindSubdomain(DigestOf("kvt_1")));
  EXPECT_FALSE(*st.FindAgent(alice));
  EXPECT_TRUE(st.RevokeAgent("alice").error().Is(kNotFound));
}

TEST(Store, DataFolderAndDatabaseArePrivate) {
  TempDir dir;
  std::string folder = dir.path + "/data";
  // The folder exists beforehand with mode 0755, so EnsureDataDir has to tighten it; creating it
  // with the right mode would not be enough.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ::umask(022);
  // Under umask 022 a file created with default modes would be readable by everyone (0644), so the
  // 0600 expected below must be set on purpose.
  ASSERT_TRUE(EnsureDataDir(folder));
  auto s = OpenSqliteStore(DatabasePath(folder));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->AddAgent("a", DigestOf("kva_a"), 1));  // the journal files exist now
  // The store has to be open still while the files are examined: SQLite removes the -wal file when
  // the last connection closes cleanly.
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, unsigned>>{{folder, 0700u},
                                                     {DatabasePath(folder), 0600u},
                                                     {DatabasePath(folder) + "-wal", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST(Store, DamagedOrLockedDatabaseIsAClearError) {
  TempDir dir;
  std::string db = dir.path + "/relay.db";
  // The temporary stream is closed at the end of this statement, so the 4096 bytes are on file
  // before the store opens it. SQLite itself reads the file lazily, so the store must touch it
  // while opening to report the damage here.
  std::ofstream(db) << std::string(4096, 'x');
  auto s = OpenSqliteStore(db);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not a database"), std::string::npos) << s.error().message();

  std::string db2 = dir.path + "/locked.db";
  // Creates a valid database and closes it again at once, as the result is a temporary; the only
  // connection left afterwards is the one made below.
  ASSERT_TRUE(OpenSqliteStore(db2));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db2.c_str(), &other), SQLITE_OK);
  // A database in WAL mode still lets readers in during BEGIN EXCLUSIVE; the exclusive locking
  // mode keeps them out as well, so the open below cannot get through.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto locked = OpenSqliteStore(db2);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message().find("locked"), std::string::npos) << locked.error().message();
  sqlite3_close(other);
}

// A subdomain's token is computed from the relay key and the id, so it can be produced again at
// any time and changes when either input does. Tokens from NewToken differ on each call.
TEST(Tokens, SubdomainTokensAreDerivedAndDistinct) {
  std::string k1(32, 'a'), k2(32, 'b');
  EXPECT_EQ(SubdomainToken(k1, "sd_1"), SubdomainToken(k1, "sd_1"));
  EXPECT_NE(SubdomainToken(k1, "sd_1"), SubdomainToken(k1, "sd_2"));
  EXPECT_NE(SubdomainToken(k1, "sd_1"), SubdomainToken(k2, "sd_1"));
  EXPECT_TRUE(SubdomainToken(k1, "x").starts_with("kvt_"));
  auto t1 = NewToken(kAgentPrefix), t2 = NewToken(kAgentPrefix);
  EXPECT_NE(*t1, *t2);
  // A prefix of 4 characters and 48 more, 52 in all.
  EXPECT_EQ(t1->size(), 4u + 48u);
  EXPECT_TRUE(DigestEqual(DigestOf(*t1), DigestOf(*t1)));
  EXPECT_FALSE(DigestEqual(DigestOf(*t1), DigestOf(*t2)));

  TempDir dir;
  auto key = LoadOrCreateKey(dir.path);
  ASSERT_TRUE(key);
  // The first call creates the key file, the second has to read the same key back: with a new key,
  // each subdomain's derived token would change.
  EXPECT_EQ(*LoadOrCreateKey(dir.path), *key);
  EXPECT_EQ(fs::status(dir.path + "/relay.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Registry, OneConnectionPerTunnel) {
  asio::io_context ioc;
  // Builds a tunnel for a path code and a client id, the two things that decide the outcomes
  // below. Its executor belongs to ioc, which is declared first and so outlives the tunnels; the
  // context is not run here.
  auto mk = [&](std::string code, std::string client) {
    TunnelIdentity id;
    id.code = std::move(code);
    id.client_id = std::move(client);
    return std::make_shared<Tunnel>(id, ioc.get_executor(), 1024);
  };
  Registry reg;
  auto a = mk("abc", "c1");
  EXPECT_EQ(reg.Take(a).outcome, Registry::Outcome::kNew);
  auto b = mk("abc", "c2");
  // Another client asks for a code that is in use: it is turned away, and a keeps its place.
  auto occ = reg.Take(b);
  EXPECT_EQ(occ.outcome, Registry::Outcome::kOccupied);
  EXPECT_EQ(reg.FindByCode("abc"), a);
  auto a2 = mk("abc", "c1");
  auto rep = reg.Take(a2);
  EXPECT_EQ(rep.outcome, Registry::Outcome::kReplaced);
  // The displaced tunnel is handed back to the caller, which needs it to end the old connection.
  EXPECT_EQ(rep.previous, a);
  // Release goes by the tunnel's identity, not by its code. The replaced connection ends after its
  // successor has registered, and a release by code would remove a2.
  reg.Release(a.get());  // the replaced one leaving does not free the slot
  EXPECT_EQ(reg.FindByCode("abc"), a2);
  reg.Release(a2.get());
  EXPECT_EQ(reg.FindByCode("abc"), nullptr);
  EXPECT_EQ(reg.Size(), 0u);
}

// Finish is not called, so reserved_labels is empty and the hosts are judged against domain_base
// alone. For WEB.relay.test.:443 the port and the final dot go, the case is lowered, and "web"
// remains. evilrelay.test ends with the base's text but has no dot before it.
TEST(Routing, HostFirstThenPath) {
  Options o;
  o.domain_base = "relay.test";
  struct {
    const char* host;
    const char* path;
    Route want;
  } cases[] = {
      {"relay.test:6639", "/ws", Route::kControl},
      {"127.0.0.1:6639", "/ws", Route::kControl},
      {"relay.test", "/kavio-api/subdomain/register", Route::kAPI},
      {"relay.test", "/abc123/index.html", Route::kFreeVisitor},
      {"10.0.0.1:8080", "/", Route::kFreeVisitor},
      // A subdomain's own /ws and /kavio-api/ belong to its visitors.
      {"web.relay.test", "/ws", Route::kSubdomainVisitor},
      {"WEB.relay.test.:443", "/kavio-api/subdomain/register", Route::kSubdomainVisitor},
      // Not a single DNS label under the base: not a subdomain.
      {"a.b.relay.test", "/ws", Route::kControl},
      {"-x.relay.test", "/ws", Route::kControl},
      {"evilrelay.test", "/ws", Route::kControl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteOf(o, c.host, c.path), c.want) << c.host << c.path;
  }
  EXPECT_EQ(SubdomainOf(o, "WEB.relay.test.:443"), "web");
  EXPECT_EQ(SubdomainOf(o, "a.b.relay.test"), "");
  o.domain_base.clear();
  // Without a base domain no host can name a subdomain, so the same request now falls to the path
  // rules.
  EXPECT_EQ(RouteOf(o, "web.relay.test", "/ws"), Route::kControl);
}

// A reserved label makes SubdomainOf answer "", so such hosts are routed by path like the base
// domain itself and keep the control endpoint and the API reachable.
TEST(Routing, ReservedLabelsAreNeverTunnels) {
  Options o;
  o.domain_base = "relay.test";
  o.free_host = "free.relay.test:6639";
  o.control_host = "Tunnel.Relay.Test";
  o.reserved_names = " Status, billing ";
  o.listen = ":0";
  ASSERT_TRUE(Finish(o));
  // Eight built-in labels, free and tunnel from the two hosts (port dropped, lower case), and
  // status and billing from the list with their spaces trimmed: 12, sorted.
  EXPECT_EQ(o.reserved_labels,
            (std::vector<std::string>{"admin", "api", "billing", "free", "kavio-api", "localhost",
                                      "mail", "relay", "status", "tunnel", "ws", "www"}));
  for (const char* host : {"free.relay.test:6639", "tunnel.relay.test", "www.relay.test",
                           "STATUS.relay.test.", "kavio-api.relay.test"}) {
    EXPECT_EQ(SubdomainOf(o, host), "") << host;
    EXPECT_EQ(RouteOf(o, host, "/ws"), Route::kControl) << host;
    EXPECT_EQ(RouteOf(o, host, "/kavio-api/subdomain/register"), Route::kAPI) << host;
  }
  EXPECT_EQ(RouteOf(o, "web.relay.test", "/ws"), Route::kSubdomainVisitor);
  Options bad;
  bad.listen = ":0";
  bad.reserved_names = "ok,not_a_label";
  auto st = Finish(bad);
  ASSERT_FALSE(st);
  // The message quotes the one bad name, not the whole list, so that the operator can find it.
  EXPECT_EQ(st.error().message(), "reserved name \"not_a_label\" is not a DNS label");
}

// A value starts after the first "=", so key=a=b gives a=b. A missing parameter, one without "="
// and one with nothing after it all come out as an empty string.
TEST(Parsing, ControlQueryAndLabels) {
  struct {
    const char* target;
    const char* key;
    const char* client;
  } q[] = {
      {"/ws?key=kvt_1&client_id=abc", "kvt_1", "abc"},
      {"/ws?client_id=abc", "", "abc"},
      {"/ws", "", ""},
      {"/ws?", "", ""},
      {"/ws?key&client_id=", "", ""},
      {"/ws?other=1&key=a=b", "a=b", ""},
  };
  for (const auto& c : q) {
    auto got = ParseControlQuery(c.target);
    EXPECT_EQ(got.key, c.key) << c.target;
    EXPECT_EQ(got.client_id, c.client) << c.target;
  }
  // The two sides of the length limit: 63 characters are accepted, 64 are not.
  const std::string longest(63, 'a'), tooLong(64, 'a');
  for (const std::string& ok :
       {std::string("a"), std::string("web-1"), std::string("0x"), longest}) {
    EXPECT_TRUE(IsDNSLabel(ok)) << ok;
  }
  // Capitals are refused here, so callers that accept names in any case have to lower them first,
  // as the registration body's parser does with Web-1.
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "a-", "A", "a.b", "a_b", "ü", tooLong}) {
    EXPECT_FALSE(IsDNSLabel(bad)) << bad;
  }
}

// A comma separates two cookies only when a space and then a non-empty name with "=" follow. After
// the comma in "Wed, 21 Oct 2026" comes a date, ", =2" has no name, and "a=1,b=2" has no space, so
// these stay whole.
TEST(Forwarding, SetCookieSplitsOnlyBetweenCookies) {
  struct {
    const char* joined;
    std::vector<std::string> want;
  } cases[] = {
      {"a=1", {"a=1"}},
      {"a=1; Path=/, b=2; HttpOnly", {"a=1; Path=/", "b=2; HttpOnly"}},
      // The ", " of an Expires date is followed by a day, not a name.
      {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/, b=2",
       {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/", "b=2"}},
      {"id=x; expires=Thu, 01-Jan-2030 00:00:00 GMT, __Host-s=y; Secure",
       {"id=x; expires=Thu, 01-Jan-2030 00:00:00 GMT", "__Host-s=y; Secure"}},
      // A comma inside a value that is not followed by name= stays.
      {"list=a, b, c", {"list=a, b, c"}},
      {"a=1, =2", {"a=1, =2"}},
      {"a=1,b=2", {"a=1,b=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSetCookie(c.joined), c.want) << c.joined;
}

// Repeated headers are joined, cookies with "; " and others with ", ", and names get one spelling.
// Hop-by-hop headers go, including X-Hop, which is dropped because Connection names it. The
// visitor's X-Forwarded-For is kept with the real address added at the end, while its Proto and
// Host claims are replaced by the relay's values.
TEST(Forwarding, RequestHeadersForTheTunnel) {
  ForwardedFor fwd{"203.0.113.7", "https", "relay.test"};
  HeaderList in = {
      {"host", "relay.test"},
      {"accept", "text/html"},
      {"Accept", "application/json"},
      {"cookie", "a=1"},
      {"Cookie", "b=2"},
      {"Connection", "keep-alive, X-Hop"},
      {"X-Hop", "gone"},
      {"Keep-Alive", "timeout=5"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "h2c"},
      {"TE", "trailers"},
      {"Expect", "100-continue"},
      {"Proxy-Authorization", "Basic eA=="},
      {"x-forwarded-for", "10.0.0.1"},
      {"X-Forwarded-Proto", "http"},
      {"X-Forwarded-Host", "evil.test"},
      {"x-custom-THING", "v"},
  };
  wire::Headers want = {
      {"Host", "relay.test"},         {"Accept", "text/html, application/json"},
      {"Cookie", "a=1; b=2"},         {"X-Forwarded-For", "10.0.0.1, 203.0.113.7"},
      {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "relay.test"},
      {"X-Custom-Thing", "v"},
  };
  EXPECT_EQ(RequestHeaders(in, fwd), want);
  // An empty host yields no X-Forwarded-Host at all, not an empty one.
  wire::Headers bare = RequestHeaders({}, ForwardedFor{"127.0.0.1", "http", ""});
  EXPECT_EQ(bare, (wire::Headers{{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-Proto", "http"}}));
}

// The tunnel's own framing headers are dropped, since the relay frames the reply itself. A value
// with CR, LF, NUL, DEL or another control character loses the whole header, so it cannot start a
// line of its own; a tab is allowed. The X-Nul value needs its explicit length of 3, or it would
// end at the NUL.
TEST(Forwarding, ReplyHeadersForTheVisitor) {
  wire::Headers in = {
      {"Content-Type", "text/html"},
      {"Content-Length", "999"},
      {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},
      {"Transfer-Encoding", "chunked"},
      {"Set-Cookie", "a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
      {"X-Injected", "x\r\nSet-Cookie: evil=1"},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Del", "a\x7f"},
      {"X-Bell", "a\ab"},
      {"X-Tab", "a\tb"},
      {"Bad Name", "v"},
      {"Location", "/app/"},
  };
  // The result is in name order, so Location comes before the cookies although it was given last;
  // the two cookies keep their own order.
  HeaderList want = {
      {"Content-Type", "text/html"},
      {"Location", "/app/"},
      {"Set-Cookie", "a=1; Path=/"},
      {"Set-Cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
      {"X-Tab", "a\tb"},
  };
  EXPECT_EQ(ReplyHeaders(in), want);
}

// A code without a slash after it gives a redirect that adds one before any query: /abc123?x=1&y
// becomes /abc123/?x=1&y. Relative links of the page then resolve below the code. Escapes are not
// decoded, so /%61bc/x has no valid code.
TEST(Forwarding, PathCodesAndStatuses) {
  struct {
    const char* target;
    bool found;
    const char* code;
    const char* url;
    const char* redirect;
  } cases[] = {
      {"/abc123/index.html?x=1", true, "abc123", "/index.html?x=1", ""},
      {"/abc123/", true, "abc123", "/", ""},
      {"/abc123?x=1&y", true, "abc123", "", "/abc123/?x=1&y"},
      {"/abc123", true, "abc123", "", "/abc123/"},
      {"/A-b_9//x", true, "A-b_9", "//x", ""},
      {"/", false, "", "", ""},
      {"//x", false, "", "", ""},
      {"/a.b/x", false, "", "", ""},
      {"/%61bc/x", false, "", "", ""},
      {"http://relay.test/abc/", false, "", "", ""},
      {"*", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitPathCode(c.target);
    ASSERT_EQ(got.has_value(), c.found) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->code, c.code) << c.target;
    EXPECT_EQ(got->url, c.url) << c.target;
    EXPECT_EQ(got->redirect, c.redirect) << c.target;
  }
  // A code may have up to 64 characters.
  EXPECT_TRUE(SplitPathCode("/" + std::string(64, 'a') + "/"));
  EXPECT_FALSE(SplitPathCode("/" + std::string(65, 'a') + "/"));
  for (int64_t ok : {200, 204, 302, 404, 599}) EXPECT_TRUE(FinalStatus(ok)) << ok;
  // Codes from 100 to 199 are interim answers and cannot end an exchange, so they are refused like
  // numbers that are no status at all.
  for (int64_t bad : {0, 42, 100, 101, 199, 600, -200}) EXPECT_FALSE(FinalStatus(bad)) << bad;
}

// Builds the piece of a reply body that starts at offset; the tests below keep the offsets
// continuous, so 12 bytes at 0 are followed by a piece at 12.
ReplyMessage chunk(std::string id, std::string bytes, int64_t offset) {
  wire::ResponseChunk c;
  c.id = std::move(id);
  c.chunk = std::move(bytes);
  c.offset = offset;
  return c;
}

// Plain pointers in: the GCC 12 co_await rule (README, Layout).
asio::awaitable<Delivery> deliver(PendingReplies& t, const char* id, const char* bytes,
                                  int64_t offset) {
  ReplyMessage m = chunk(id, bytes, offset);
  // The cost is what counts against the queue's bound: here just the length of the chunk.
  size_t cost = std::string_view(bytes).size();
  co_return co_await t.Deliver(id, std::move(m), cost);
}

// A visitor that does not take its messages costs the reader one room wait,
// then it is cut; other visitors and unknown ids are unaffected.
TEST(Pending, FullQueueCutsTheVisitorAfterTheRoomWait) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    // A room wait of 50 ms and a bound of 10 bytes per visitor. The wait is real time, which this
    // test spends once, on the visitor that takes nothing.
    PendingReplies table(50ms, 10);
    auto slow = table.Add("1", ioc.get_executor());
    auto other = table.Add("2", ioc.get_executor());
    EXPECT_EQ(co_await deliver(table, "9", "nobody", 0), Delivery::kDropped);
    // An empty queue takes a message above the bound; then it is full.
    EXPECT_EQ(co_await deliver(table, "1", "0123456789ab", 0), Delivery::kQueued);
    // One more byte does not fit behind the 12 already queued, and nobody calls slow->Next, so the
    // call returns after the room wait with the visitor cut.
    EXPECT_EQ(co_await deliver(table, "1", "c", 12), Delivery::kCut);
    // The cut entry has left the table, so the next message for it is dropped without another
    // wait. The pointer in slow still works and lets the visitor learn what happened.
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_EQ(co_await deliver(table, "1", "d", 13), Delivery::kDropped);
    auto taken = co_await slow->Next(PendingReply::Clock::now() + 1s);
    EXPECT_EQ(taken.status, PendingReply::Status::kCut);  // what was queued is gone too

    // Room made by the visitor lets the reader in.
    EXPECT_EQ(co_await deliver(table, "2", "0123456789", 0), Delivery::kQueued);
    // The taker runs beside the test's coroutine, because the delivery below suspends until room
    // is made: 10 queued bytes and 5 more are above the bound.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto first = co_await other->Next(PendingReply::Clock::now() + 1s);
          EXPECT_EQ(first.status, PendingReply::Status::kMessage);
        },
        asio::detached);
    EXPECT_EQ(co_await deliver(table, "2", "klmno", 10), Delivery::kQueued);
    auto second = co_await other->Next(PendingReply::Clock::now() + 1s);
    EXPECT_EQ(second.status, PendingReply::Status::kMessage);
    // get_if gives null for another kind of message, so a wrong one fails the check below and
    // raises no exception.
    auto* c = std::get_if<wire::ResponseChunk>(&second.message);
    EXPECT_TRUE(c && c->chunk == "klmno");
    // The deadline is a point in time, not a duration. Passing it reports a timeout and says
    // nothing about the tunnel's state.
    auto none = co_await other->Next(PendingReply::Clock::now() + 10ms);
    EXPECT_EQ(none.status, PendingReply::Status::kTimeout);
  });
}

// A tunnel that ends still hands out what arrived before; then the visitor
// learns it, and no new entry can be made.
TEST(Pending, TunnelGoneAfterQueuedMessages) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    PendingReplies table;
    auto p = table.Add("7", ioc.get_executor());
    EXPECT_EQ(co_await deliver(table, "7", "last words", 0), Delivery::kQueued);
    table.Shutdown();
    // Shutdown came first, yet the queued message is handed out before the end is reported, so a
    // reply that had already arrived is not lost.
    auto a = co_await p->Next(PendingReply::Clock::now() + 1s);
    EXPECT_EQ(a.status, PendingReply::Status::kMessage);
    auto b = co_await p->Next(PendingReply::Clock::now() + 1s);
    EXPECT_EQ(b.status, PendingReply::Status::kTunnelGone);
    // A visitor that arrives after the end gets null at once and does not wait for a reply that
    // cannot come.
    EXPECT_EQ(table.Add("8", ioc.get_executor()), nullptr);
    EXPECT_EQ(co_await deliver(table, "7", "late", 10), Delivery::kDropped);
  });
}

// A reported address is accepted only if it fits the one the tunnel's client connected from: the
// same IPv4 address for upnp, the same public /64 for ipv6. This keeps a client from pointing the
// relay and its visitors at other hosts. The result is normalised: a final slash goes, and
// 2001:db8:0:0:1::5 is written 2001:db8::1:0:0:5.
TEST(Direct, OnlyAddressesTheClientCanHave) {
  struct Case {
    std::string url, type, client;
    std::optional<std::string> want;
  } cases[] = {
      {"http://203.0.113.7:8080", "upnp", "203.0.113.7", "http://203.0.113.7:8080"},
      {"http://203.0.113.7:8080/", "upnp", "::ffff:203.0.113.7", "http://203.0.113.7:8080"},
      {"http://203.0.113.8:8080", "upnp", "203.0.113.7", std::nullopt},  // someone else's address
      {"http://10.0.0.5:22", "upnp", "203.0.113.7", std::nullopt},  // the relay's own network, say
      {"http://203.0.113.7:8080/admin", "upnp", "203.0.113.7", std::nullopt},
      {"https://203.0.113.7:8080", "upnp", "203.0.113.7", std::nullopt},
      {"http://example.test:8080", "upnp", "203.0.113.7", std::nullopt},  // names are not addresses
      {"http://203.0.113.7:0", "upnp", "203.0.113.7", std::nullopt},
      {"http://203.0.113.7:65536", "upnp", "203.0.113.7", std::nullopt},
      // IPv6: only in the /64 the tunnel itself came from.
      {"http://[2001:db8::5]:8080", "ipv6", "2001:db8::77", "http://[2001:db8::5]:8080"},
      {"http://[2001:db8:0:0:1::5]:80", "ipv6", "2001:db8::77", "http://[2001:db8::1:0:0:5]:80"},
      {"http://[2001:db8::5]:8080", "ipv6", "203.0.113.7", std::nullopt},       // came over IPv4
      {"http://[2001:db8:0:1::5]:8080", "ipv6", "2001:db8::77", std::nullopt},  // another /64
      {"http://[2001:db8::5]:8080", "ipv6", "::ffff:203.0.113.7", std::nullopt},
      {"http://[fd00::5]:8080", "ipv6", "fd00::7", std::nullopt},
      {"http://[fe80::1]:8080", "ipv6", "203.0.113.7", std::nullopt},
      {"http://[::1]:8080", "ipv6", "203.0.113.7", std::nullopt},
      {"http://[::ffff:10.0.0.5]:8080", "ipv6", "203.0.113.7", std::nullopt},
      {"http://203.0.113.7:8080", "ipv6", "203.0.113.7", std::nullopt},
      {"http://[2001:db8::5]:8080", "tcp", "203.0.113.7", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AcceptableDirect({c.url, c.type}, c.client), c.want) << c.url << " " << c.type;

  EXPECT_EQ(DirectLocation("http://203.0.113.7:8080", "/a/b?token=x"),
            "http://203.0.113.7:8080/a/b?token=x");
  // A target that starts with its query gets the missing slash, so that the query does not run
  // into the port.
  EXPECT_EQ(DirectLocation("http://[2001:db8::5]:80", "?q"), "http://[2001:db8::5]:80/?q");
  EXPECT_TRUE(VisitorHasIPv6("2001:db8::9"));
  // An IPv4 address in its mapped form is still an IPv4 visitor.
  EXPECT_FALSE(VisitorHasIPv6("::ffff:198.51.100.4"));
  EXPECT_FALSE(VisitorHasIPv6("198.51.100.4"));
}

// What a TCP entry's visitor sends first: the first byte tells TLS from the
// plain line, which is parsed up to its "\r\n".
TEST(Parse, EntryFirstBytesAndLine) {
  struct Case {
    std::string first;  // the visitor's first bytes, line without "\r\n"
    bool tls;
    // No value means that the line is malformed. An empty or invalid label with a value means a
    // proper line that names no tunnel, which the caller answers differently.
    std::optional<std::string> label;
    int port;
  } cases[] = {
      {"KAVIO/1 web 22", false, "web", 22},
      {"KAVIO/1 WEB-1 3389", false, "web-1", 3389},
      {"KAVIO/1 web 65535", false, "web", 65535},
      {"KAVIO/1 web +22", false, "web", 22},
      // Not a DNS label, but a line: the caller answers "no such tunnel".
      {"KAVIO/1  22", false, "", 22},
      {"KAVIO/1 a.b 22", false, "a.b", 22},
      {"KAVIO/1 web 0", false, std::nullopt, 0},
      {"KAVIO/1 web 65536", false, std::nullopt, 0},
      {"KAVIO/1 web -22", false, std::nullopt, 0},
      {"KAVIO/1 web 22 ", false, std::nullopt, 0},
      {"KAVIO/1 web 2 2", false, std::nullopt, 0},
      {"KAVIO/1 web", false, std::nullopt, 0},
      {"kavio/1 web 22", false, std::nullopt, 0},
      {"KAVIO/1web 22", false, std::nullopt, 0},
      {"", false, std::nullopt, 0},
      {std::string("\x16\x03\x01\x01\x54\x01", 6), true, std::nullopt, 0},  // a ClientHello
      {std::string("\x17\x03\x03", 3), false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    if (!c.first.empty()) {
      // 0x16 is the TLS record type of a handshake, with which a connection begins; 0x17 is
      // application data and cannot come first. The empty case has no first byte to look at.
      EXPECT_EQ(IsTLSRecordStart(static_cast<uint8_t>(c.first[0])), c.tls) << c.first;
    }
    auto got = ParseEntryLine(c.first);
    ASSERT_EQ(got.has_value(), c.label.has_value()) << c.first;
    if (!got) continue;
    EXPECT_EQ(got->label, *c.label) << c.first;
    EXPECT_EQ(got->port, c.port) << c.first;
  }
}

// The scheme matches in any case and must be followed by a space; a tab there does not count.
// Blanks around the token are trimmed, those inside it stay, and a token of blanks alone is none.
TEST(Parse, BearerToken) {
  struct {
    const char* header;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Bearer kva_1", "kva_1"},
      {"bEARER kva_1", "kva_1"},
      {"  Bearer   kva_1 \r\n", "kva_1"},
      {"Bearer kva 1", "kva 1"},
      {"Bearer ", std::nullopt},
      {"Bearer \t ", std::nullopt},
      {"Bearer\tkva_1", std::nullopt},
      {"Bearerkva_1", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.want) << c.header;
}

// Refusals come in the order the reply texts promise: shape, name, no base,
// another base.
TEST(Parse, RegisterBody) {
  // One text answers all bodies of the wrong shape: a name that is no string, a key in other case,
  // an array, text after the object, or nothing at all.
  const std::string shape =
      R"(the body must be a JSON object {"name": "<label>", "domain_base": "<domain>"})";
  // Some refused cases also have an empty served base, to fix the order: "-web" and a numeric
  // domain_base get 400 there, although a valid body would get 503. A base is compared in lower
  // case without its final dots, so "..." becomes empty and counts as not given.
  struct {
    const char* body;
    const char* served;
    int status;        // 0: accepted
    std::string want;  // the name, or the refusal's message
  } cases[] = {
      {R"({"name":"web"})", "relay.test", 0, "web"},
      {R"({"name":"Web-1","domain_base":"Relay.Test."})", "relay.test", 0, "web-1"},
      {R"({"name":"web","domain_base":null})", "relay.test", 0, "web"},
      {R"({"name":"web","domain_base":""})", "relay.test", 0, "web"},
      {R"({"name":"web","domain_base":"..."})", "relay.test", 0, "web"},
      {R"({"name":"web","domain_base":"evil.test"})", "relay.test", 400,
       R"(domain base "evil.test" is not served here (this relay serves "relay.test"))"},
      {R"({"name":"web"})", "", 503, "this relay has no subdomain base domain configured"},
      {R"({"name":"-web"})", "", 400,
       R"(subdomain "-web" is not a DNS label (1 to 63 of a-z, 0-9 and '-', not beginning or )"
       R"(ending with '-'))"},
      {R"({"name":"a\u0000b"})", "relay.test", 400,
       R"(subdomain "a\x00b" is not a DNS label (1 to 63 of a-z, 0-9 and '-', not beginning or )"
       R"(ending with '-'))"},
      {R"({"name":5})", "relay.test", 400, shape},
      {R"({"name":"web","domain_base":1})", "", 400, shape},
      {R"({"Name":"web"})", "relay.test", 400, shape},
      {R"(["web"])", "relay.test", 400, shape},
      {R"({"name":"web"} x)", "relay.test", 400, shape},
      {"", "relay.test", 400, shape},
  };
  for (const auto& c : cases) {
    auto got = ParseRegisterBody(c.body, c.served);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(got->name, c.want) << c.body;
      // An accepted body has no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().status, c.status) << c.body;
    EXPECT_EQ(got.error().message, c.want) << c.body;
  }
}

}  // namespace
}  // namespace pelora::kaviorelay
