#include "internal/base/conn_gate.h"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/filelimit.h"

namespace pelora::base {

namespace {
// Descriptors kept for what is not a connection: listeners, the database,
// log files, the process's other needs.
constexpr size_t kOtherFiles = 64;
}  // namespace

std::string SourceKey(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

struct ConnGate::Slot::State {
  Limits limits;
  mutable std::mutex mu;
  size_t conns = 0, visitors = 0;
  size_t closing = 0;        // evicted, not yet ended
  std::list<Slot*> waiting;  // oldest first; a slot unlists itself before it goes
  std::unordered_map<std::string, size_t> waitingBy;

  size_t cap() const {
    if (limits.max_conns) return limits.max_conns;
    size_t files = FileLimit();
    return files > 2 * kOtherFiles ? files - kOtherFiles : std::max<size_t>(files / 2, 1);
  }
  size_t visitorCap() const {
    size_t c = cap();
    size_t reserve = limits.reserve ? std::min(limits.reserve, c) : c / 4;
    return c - reserve;
  }
  bool sourceFull(const std::string& source) const {
    auto it = waitingBy.find(source);
    return limits.max_waiting_per_source > 0 && it != waitingBy.end() &&
           it->second >= limits.max_waiting_per_source;
  }
  void enlist(Slot& s) {
    s.waiting_ = true;
    s.pos_ = waiting.insert(waiting.end(), &s);
    waitingBy[s.source_]++;
  }
  // Past the cap the oldest waiting connections go. A weak reference is
  // expired when its slot is being destroyed right now (its destructor
  // waits for this lock): then there is nothing to close.
  void evictOverflow(std::vector<Eviction>& out) {
    while (waiting.size() > std::max<size_t>(1, limits.max_waiting)) evictOldest(out);
  }
  void evictOldest(std::vector<Eviction>& out) {
    Slot* old = waiting.front();
    unlist(*old);
    old->evicted_ = true;
    closing++;
    out.emplace_back(old->ex_, old->weak_from_this());
  }
  void unlist(Slot& s) {
    if (!s.waiting_) return;
    s.waiting_ = false;
    waiting.erase(s.pos_);
    auto it = waitingBy.find(s.source_);
    if (it != waitingBy.end() && --it->second == 0) waitingBy.erase(it);
  }
};

namespace {

// Closes evicted connections, each on its own executor.
void closeEvicted(const std::vector<ConnGate::Eviction>& evicted) {
  for (const auto& [ex, w] : evicted) {
    boost::asio::post(ex, [w] {
      // The closer belongs to the owner's executor, where this runs; an
      // evicted slot never waits or proves itself again, so it is current.
      if (auto s = w.lock()) s->Close();
    });
  }
}

}  // namespace

ConnGate::ConnGate(Limits l) : g_(std::make_shared<Slot::State>()) { g_->limits = l; }

ConnGate::Slot::~Slot() {
  std::lock_guard lock(g_->mu);
  g_->unlist(*this);
  g_->conns--;
  if (evicted_) g_->closing--;
  if (proven_ && kind_ == Kind::kVisitor) g_->visitors--;
}

ConnGate::SlotPtr ConnGate::Admit(std::string_view ip, boost::asio::any_io_executor ex,
                                  Refusal* why) {
  std::string source = SourceKey(ip);
  std::vector<Eviction> evicted;
  SlotPtr s;
  {
    std::lock_guard lock(g_->mu);
    if (g_->sourceFull(source)) {
      *why = Refusal::kSourceFull;
      return nullptr;
    }
    if (g_->conns >= g_->cap()) {
      // At the cap a waiting connection makes room; while its close is on
      // its way the count runs over the cap, by at most kOtherFiles / 2.
      if (g_->waiting.empty() || g_->closing >= kOtherFiles / 2) {
        *why = Refusal::kFull;
        return nullptr;
      }
      g_->evictOldest(evicted);
    }
    s = SlotPtr(new Slot(g_, std::move(source)));
    g_->conns++;
    s->ex_ = ex;
    g_->enlist(*s);
    g_->evictOverflow(evicted);
  }
  closeEvicted(evicted);
  *why = Refusal::kNone;
  return s;
}

void ConnGate::Watch(Slot& s, std::function<void()> closer) {
  bool evicted;
  {
    std::lock_guard lock(g_->mu);
    evicted = s.evicted_;
  }
  s.closer_ = std::move(closer);
  if (evicted) s.Close();
}

bool ConnGate::Prove(Slot& s, Kind kind) {
  std::lock_guard lock(g_->mu);
  if (s.evicted_) return false;
  if (!s.proven_ && kind == Kind::kVisitor && g_->visitors >= g_->visitorCap()) return false;
  g_->unlist(s);
  if (!s.proven_) {
    s.proven_ = true;
    s.kind_ = kind;
    if (kind == Kind::kVisitor) g_->visitors++;
  }
  s.closer_ = nullptr;
  return true;
}

bool ConnGate::Wait(Slot& s, boost::asio::any_io_executor ex, std::function<void()> closer) {
  std::vector<Eviction> evicted;
  {
    std::lock_guard lock(g_->mu);
    if (s.evicted_ || g_->sourceFull(s.source_)) return false;
    s.ex_ = std::move(ex);
    s.closer_ = std::move(closer);
    g_->enlist(s);
    g_->evictOverflow(evicted);
  }
  closeEvicted(evicted);
  return true;
}

ConnGate::Counts ConnGate::Now() const {
  std::lock_guard lock(g_->mu);
  return Counts{g_->conns, g_->waiting.size(), g_->cap()};
}

}  // namespace pelora::base
