#pragma once
// One connection to an X server, shared by the X11 capturer, injector and
// clipboard manager (package x11, Linux only).
//
// Include it before internal/x11/xlib.h, which goes last.
//
// Xlib has no time limits and ends the process when a connection breaks.
// Connection turns both into errors: a lost connection marks it broken
// instead of exiting, and every section that waits for the server runs under
// a watchdog that cuts the connection when the server has not answered in
// time, so the blocked Xlib call returns. A broken connection stays broken;
// its owner drops it and opens a new one.
//
// A Connection is used by one thread at a time (its owner locks); only the
// watchdog, its own thread, touches it concurrently, and that only to shut
// the socket down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

// Xlib's own types, declared here so that this header does not pull in Xlib's
// macros (ClientMessage, None, Status, ...) ahead of other headers.
struct _XDisplay;
union _XEvent;

namespace pelora::x11 {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Connection {
 public:
  // Opens the display `name` (empty: $DISPLAY). The server must answer the
  // connection within `limit`; `limit` is also the default for Run.
  static base::Result<std::unique_ptr<Connection>> Open(std::string_view name, milliseconds limit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* get() const { return dpy_; }
  const std::string& name() const { return name_; }
  milliseconds limit() const { return limit_; }
  bool Broken() const;

  // While a Section lives, the watchdog cuts the connection if the section
  // outlasts its time.
  class Section {
   public:
    ~Section();
    Section(Section&&) = delete;

   private:
    friend class Connection;
    explicit Section(Connection* c) : c_(c) {}
    Connection* c_;
  };
  [[nodiscard]] Section Guard(milliseconds d);

  // Runs Xlib calls under Guard(limit()) and ends them with XSync, so that
  // the server's verdict on them is in; calls that end in a reply of their
  // own have it already and may pass sync = false. The result is an error
  // when the connection is or becomes broken, the server did not answer in
  // time, an X error was raised by the calls, or f returned false.
  base::Status Run(std::string_view what, const std::function<bool()>& f, bool sync = true);

  // The same verdict for calls already made (under a Guard of the caller's):
  // broken, timed out, or an X error since the last ResetErrors.
  base::Status Check(std::string_view what);
  void ResetErrors();

  // Waits for the first queued or arriving event that `match` accepts and
  // removes it from the queue into *out; events it does not accept are handed
  // to `other` (if given) and dropped. False when the deadline passes or the
  // connection breaks first. Runs no watchdog of its own.
  bool WaitEvent(_XEvent* out, const std::function<bool(const _XEvent&)>& match,
                 Clock::time_point deadline,
                 const std::function<void(const _XEvent&)>& other = nullptr);

 private:
  Connection() = default;
  void watch();
  void onIOError();
  void onXError(int code, int request, int minor);
  base::Error lost(std::string_view what) const;
  friend struct Hooks;

  _XDisplay* dpy_ = nullptr;
  std::string name_;
  milliseconds limit_{0};
  int fd_ = -1;

  mutable std::mutex mu_;  // guards the fields below
  bool broken_ = false;
  bool timed_out_ = false;
  std::string error_;  // first X error since ResetErrors
  std::optional<Clock::time_point> deadline_;
  // What the watchdog sleeps until: nothing while it waits for a section.
  std::optional<Clock::time_point> watchUntil_;
  bool stop_ = false;
  std::condition_variable cv_;
  std::thread watchdog_;
};

// The display that an empty name stands for.
std::string DefaultDisplayName();

}  // namespace pelora::x11
