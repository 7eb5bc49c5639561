#pragma once
// Admission of a listening program's connections, so that a crowd of idle
// or half-sent connections cannot use up its descriptors and keep everyone
// else out.
//
// Every accepted connection takes a Slot (Admit) and holds it for its whole
// life; the slot gives its place back when the last reference goes. A
// connection is "waiting" while it has not yet shown what it is for (no
// complete request header, TLS handshake or handshake line yet, or a
// keep-alive connection between requests); waiting ones are cheap to drop.
// Two caps apply to them: in total (past it the oldest waiting connection
// is closed, so that the newest ones, a real visitor among them, get in)
// and per source (a source's newcomer is refused, so that one host cannot
// take every waiting place). Once a connection has proved itself (Prove) it
// is never closed for room; a cap on all connections together, kept below
// the descriptor limit, refuses newcomers instead, and connections that
// prove themselves as plain visitors may use all but a reserve of it, so
// that tunnels (or whatever the owner calls kReserved) can still come in.
//
// Thread-safe. Closing an evicted connection happens on its own executor:
// the gate posts there, and the slot's closer (set by the connection on
// that executor, while it waits) closes its socket.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace pelora::base {

// The source a connection is counted under: the IPv4 address, or the /64
// of an IPv6 one (one host usually holds a whole /64); IPv4-mapped IPv6
// addresses count as their IPv4 address. Text that is no address is its
// own key.
std::string SourceKey(std::string_view ip);

class ConnGate {
 public:
  struct Limits {
    size_t max_conns = 0;  // all at once; 0: from the descriptor limit
    size_t reserve = 0;    // of max_conns, only for kReserved; 0: a quarter
    size_t max_waiting = 1024;
    size_t max_waiting_per_source = 32;  // 0: no cap per source
  };
  enum class Kind { kVisitor, kReserved };
  enum class Refusal { kNone, kFull, kSourceFull };

  class Slot : public std::enable_shared_from_this<Slot> {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Runs the closer once (on the owner's executor).
    void Close() {
      if (closer_) std::exchange(closer_, nullptr)();
    }

   private:
    friend class ConnGate;
    struct State;
    Slot(std::shared_ptr<State> g, std::string source)
        : g_(std::move(g)), source_(std::move(source)) {}
    std::shared_ptr<State> g_;
    const std::string source_;
    // Under the gate's lock.
    bool waiting_ = false, proven_ = false, evicted_ = false;
    Kind kind_ = Kind::kVisitor;
    boost::asio::any_io_executor ex_;
    std::list<Slot*>::iterator pos_;
    // The owner's executor only.
    std::function<void()> closer_;
  };
  using SlotPtr = std::shared_ptr<Slot>;
  using Eviction = std::pair<boost::asio::any_io_executor, std::weak_ptr<Slot>>;

  explicit ConnGate(Limits l);

  // A new connection from ip, waiting, on executor ex. Null, and why, when
  // it may not come in (close it at once).
  SlotPtr Admit(std::string_view ip, boost::asio::any_io_executor ex, Refusal* why);
  // On ex: closer closes the connection's socket if the gate evicts it
  // while it waits (at once when it was evicted already). Set it again
  // whenever the socket moves to another object.
  void Watch(Slot& s, std::function<void()> closer);
  // The connection showed what it is for: it is no longer waiting. False
  // when it must end instead: it was evicted already, or (a visitor) the
  // visitors' share of the cap is taken.
  bool Prove(Slot& s, Kind kind = Kind::kVisitor);
  // A proved connection waits again (a keep-alive connection between
  // requests), now on ex with this closer. False when the source has all
  // its waiting places (end the connection).
  bool Wait(Slot& s, boost::asio::any_io_executor ex, std::function<void()> closer);

  struct Counts {
    size_t conns, waiting, cap;
  };
  Counts Now() const;

 private:
  std::shared_ptr<Slot::State> g_;
};

}  // namespace pelora::base
