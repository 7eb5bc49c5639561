// x11Clipboard: the CLIPBOARD and PRIMARY selections.
//
// Two connections. Reads run on the caller's thread over the manager's own
// connection: ask the owner to convert the selection into a property of an
// unmapped window, wait (up to `answer`) for its notice, and collect the
// property, chunk by chunk for INCR transfers. Writes hand the text to the
// owner thread, which has a connection and a window of its own: it takes the
// selection with a server timestamp and answers other clients' requests
// (TARGETS, TIMESTAMP, UTF8_STRING, STRING, TEXT, text/plain;charset=utf-8;
// INCR for large texts) until another client takes the selection over.
//
// A read whose owner does not answer in time abandons its window, so a late
// answer cannot be mistaken for the next read's. A lost connection drops
// everything; the next call connects again.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/clipboard/clipboard.h"
#include "internal/clipboard/x11.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::clipboard {
namespace {

using x11::Clock;
using x11::Connection;
using Text = std::shared_ptr<const std::string>;

// Chunks of 64 KiB keep each property request small; continueTransfer sends at most this much per
// deletion by the requestor.
constexpr size_t kChunk = 64 * 1024;       // bytes per INCR chunk sent
// A text of exactly 262144 bytes still goes out in one request; one byte more and send announces
// an INCR transfer instead.
constexpr size_t kIncrAbove = 256 * 1024;  // larger texts are sent by INCR

// Atom numbers belong to one server run, so they are interned again on each connect and never kept
// across a reconnect.
struct Atoms {
  Atom clipboard, targets, timestamp, utf8, text, plain_utf8, incr, prop, stamp;
};

base::Result<Atoms> internAtoms(Connection& c) {
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "UTF8_STRING",
                         "TEXT",
                         "text/plain;charset=utf-8",
                         "INCR",
                         "PELORA_SELECTION",
                         "PELORA_TIMESTAMP"};
  Atom a[std::size(names)];
  // One round trip fetches all names. False means that a name the server does not know yet is
  // created, so no entry comes back as None.
  auto s = c.Run("XInternAtoms", [&] {
    return XInternAtoms(c.get(), const_cast<char**>(names), int(std::size(names)), False, a) != 0;
  });
  if (!s) return std::unexpected(s.error());
  // Positional: the order of names above must match the order of the fields in Atoms, or requests
  // would silently go out under the wrong atom.
  return Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
}

// Valid UTF-8 up to the first NUL, invalid bytes as U+FFFD.
std::string cleanUTF8(std::string_view s) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  s = s.substr(0, s.find('\0'));
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  for (char32_t c : base::DecodeUTF8(s)) base::AppendUTF8(out, c);
  return out;
}

// Each Latin-1 byte is its own code point, so byte 0xFC becomes U+00FC, two bytes in UTF-8. The
// loop variable must be unsigned, or bytes above 0x7F would turn negative and give wrong code
// points.
std::string fromLatin1(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  std::string out;
  for (unsigned char c : s) base::AppendUTF8(out, c);
  return out;
}

// STRING is Latin-1; other characters become '?'.
std::string toLatin1(std::string_view utf8) {
  std::string out;
  // For example U+00FC is below 0x100 and becomes the byte 0xFC, while the arrow U+2192 becomes
  // '?'.
  for (char32_t c : base::DecodeUTF8(utf8)) out.push_back(c < 0x100 ? char(c) : '?');
  return out;
}

// The window is never mapped; it only holds properties and receives events. PropertyChangeMask is
// needed on both sides: the owner learns the server time from it, and a reader learns of each new
// INCR chunk.
Window newWindow(::Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// ---- the owner side ----

class Owner {
 public:
  // The thread starts last because loop uses the connection, the window and the eventfd without
  // further checks. It keeps a raw pointer to the Owner, which stays valid because the object
  // lives on the heap and the destructor joins the thread. An earlier failure destroys the
  // half-built Owner, so the destructor must cope with no thread and no eventfd.
  static base::Result<std::unique_ptr<Owner>> Start(const X11Options& opt, const Atoms& atoms) {
    auto c = Connection::Open(opt.display, opt.limit);
    if (!c) return std::unexpected(c.error());
    std::unique_ptr<Owner> o(new Owner(opt, atoms, std::move(*c)));
    o->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (o->wake_ < 0) return base::Fail("x11: eventfd failed");
    if (auto s =
            o->conn_->Run("create window", [&] { return (o->win_ = newWindow(o->dpy())) != 0; });
        !s) {
      return std::unexpected(s.error());
    }
    o->thread_ = std::thread([p = o.get()] { p->loop(); });
    return o;
  }

  // The order matters: stop_ is set first, then the thread is woken, since it may be sleeping in
  // poll without a timeout. Only after the join may the eventfd be closed and the members that the
  // thread uses be destroyed.
  ~Owner() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    // Closing the connection destroys the window; the selections go with it.
  }

  // Read without the lock: win_ is set in Start before the thread exists and does not change
  // afterwards.
  Window window() const { return win_; }

  bool Dead() {
    std::lock_guard l(mu_);
    return dead_;
  }

  // The text this owner serves for the selection, if it still owns it.
  Text Owned(Atom sel) {
    std::lock_guard l(mu_);
    auto it = owned_.find(sel);
    return it == owned_.end() ? nullptr : it->second.text;
  }

  // Called on the writer's thread; blocks until the owner thread has taken the selection or failed
  // to. The dead_ check and the push share one lock with the end of loop, so a command is either
  // refused here or found and answered there, never stranded.
  base::Status Take(Atom sel, Text text) {
    std::future<base::Status> done;
    {
      std::lock_guard l(mu_);
      if (dead_) return base::Fail("x11: selection owner: connection to the display lost");
      Command cmd{sel, std::move(text), {}};
      // The future must be obtained before the command, and its promise with it, moves into the
      // queue.
      done = cmd.done.get_future();
      commands_.push_back(std::move(cmd));
    }
    wake();
    // The wait for the timestamp alone may use up one limit, so two are allowed for the whole
    // command: 10 s with the default of 5 s.
    if (done.wait_for(opt_.limit * 2) != std::future_status::ready) {
      return base::Fail("x11: selection owner did not answer");
    }
    return done.get();
  }

 private:
  struct Command {
    Atom sel;
    Text text;
    std::promise<base::Status> done;
  };
  // The time is the server timestamp the selection was taken with. It decides which requests are
  // answered and which SelectionClear events count.
  struct Ownership {
    Text text;
    Time time;
  };
  // One INCR transfer under way, identified by requestor and property. It shares the text, so it
  // runs to its end with the old text even if the selection is lost or rewritten meanwhile.
  struct Transfer {
    Window requestor;
    Atom prop, type;
    Text data;
    size_t offset = 0;
    Clock::time_point deadline;
  };

  Owner(const X11Options& opt, const Atoms& atoms, std::unique_ptr<Connection> c)
      : opt_(opt), atoms_(atoms), conn_(std::move(c)) {}

  ::Display* dpy() const { return conn_->get(); }

  // An eventfd adds up what is written, so several wakes before the thread runs merge into one;
  // that is enough because loop takes the whole queue at once.
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Each round takes new commands, drains the X events, expires what is overdue and then sleeps. A
  // wake that arrives after the queue was taken leaves the eventfd readable, so the following poll
  // returns at once and no command waits for the next X event.
  void loop() {
    for (;;) {
      std::deque<Command> cmds;
      {
        std::lock_guard l(mu_);
        // Commands still in the queue are answered after the loop.
        if (stop_) break;
        cmds.swap(commands_);
      }
      {
        auto section = conn_->Guard(opt_.limit);
        for (auto& c : cmds) pending_.push_back(std::move(c));
        // One timestamp serves all waiting commands; those that arrive while it is being asked for
        // join pending_ and wait for the same event.
        if (!pending_.empty() && !stamp_asked_) {
          // A zero-length append changes nothing but yields a PropertyNotify
          // carrying the server's time, which ownership must be taken with.
          XChangeProperty(dpy(), win_, atoms_.stamp, XA_ATOM, 32, PropModeAppend, nullptr, 0);
          stamp_asked_ = true;
          stamp_deadline_ = Clock::now() + opt_.limit;
        }
        // Xlib may already hold events in its own queue, which poll on the socket cannot see, so
        // the queue must be empty before sleeping.
        while (!conn_->Broken() && XPending(dpy()) > 0) {
          XEvent ev;
          XNextEvent(dpy(), &ev);
          handle(ev);
        }
        // Answers still in Xlib's output buffer must leave before the thread sleeps, or the
        // requestors would wait for them.
        if (!conn_->Broken()) XFlush(dpy());
      }
      if (conn_->Broken()) break;
      conn_->ResetErrors();  // requestors that vanish mid-answer are not our failure

      auto now = Clock::now();
      if (stamp_asked_ && now >= stamp_deadline_) {
        failPending(base::Errorf("x11: display {} did not confirm the selection within {}",
                                 base::Quote(conn_->name()), base::FormatDuration(opt_.limit)));
      }
      // A requestor that stops deleting the property would otherwise keep its text in memory for
      // good.
      std::erase_if(transfers_, [&](const Transfer& t) { return now >= t.deadline; });

      Clock::time_point next = Clock::time_point::max();
      if (stamp_asked_) next = stamp_deadline_;
      for (const auto& t : transfers_) next = std::min(next, t.deadline);
      // -1 lets poll sleep until an event or a wake, used when neither a timestamp nor a transfer
      // has a deadline.
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline. The cap of one minute only causes an extra round.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = int(std::clamp<long long>(ms, 0, 60000));
      }
      pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      // Reading resets the counter to zero; without it poll would return immediately from then on.
      if (fds[1].revents != 0) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
    // Stopped or lost: nothing more will be taken.
    auto why = conn_->Check("selection owner");
    // A good connection here means the loop ended because of stop_; otherwise the waiting callers
    // get the connection's own error.
    base::Error err = why ? base::Error("x11: clipboard closed") : why.error();
    std::deque<Command> left;
    {
      // Setting dead_ and emptying the queue in one locked step is what lets Take rely on its
      // dead_ check.
      std::lock_guard l(mu_);
      dead_ = true;
      owned_.clear();
      left.swap(commands_);
    }
    failPending(err);
    for (auto& c : left) c.done.set_value(std::unexpected(err));
  }

  // Clearing stamp_asked_ makes the next command ask for a new timestamp.
  void failPending(const base::Error& e) {
    for (auto& c : pending_) c.done.set_value(std::unexpected(e));
    pending_.clear();
    stamp_asked_ = false;
  }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case PropertyNotify: {
        const XPropertyEvent& p = ev.xproperty;
        // The event for our own zero-length append; its time is the one to take ownership with.
        if (p.window == win_ && p.atom == atoms_.stamp && stamp_asked_) {
          takeOwnership(p.time);
        } else if (p.state == PropertyDelete) {
          // A requestor deleting the property is its sign that it has read the last chunk and
          // wants the next.
          continueTransfer(p.window, p.atom);
        }
        break;
      }
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear: {
        const XSelectionClearEvent& c = ev.xselectionclear;
        std::lock_guard l(mu_);
        // A clear older than our latest taking is about an earlier ownership.
        if (auto it = owned_.find(c.selection); it != owned_.end() && c.time >= it->second.time) {
          owned_.erase(it);
        }
        break;
      }
      // Arrives for requestor windows because send selects StructureNotifyMask on them; nobody is
      // left to delete the property.
      case DestroyNotify:
        std::erase_if(transfers_,
                      [&](const Transfer& t) { return t.requestor == ev.xdestroywindow.window; });
        break;
    }
  }

  // XSetSelectionOwner has no reply, and the server ignores it when the time is older than the
  // last change of owner, so the result is checked by asking who owns the selection.
  void takeOwnership(Time time) {
    for (auto& c : pending_) {
      XSetSelectionOwner(dpy(), c.sel, win_, time);
      if (XGetSelectionOwner(dpy(), c.sel) == win_) {
        {
          std::lock_guard l(mu_);
          // Recorded before the promise is fulfilled, so a read right after a successful Take
          // finds the text. No request can slip in before this, as the same thread serves them.
          owned_[c.sel] = {c.text, time};
        }
        c.done.set_value({});
      } else {
        c.done.set_value(base::Fail("x11: could not take the selection"));
      }
    }
    pending_.clear();
    stamp_asked_ = false;
  }

  // Every request gets a SelectionNotify, since the requestor waits for one. The property stays
  // None, which means refused, unless a branch below has stored an answer.
  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = req.display;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.time = req.time;
    n.property = None;
    Atom prop = req.property == None ? req.target : req.property;  // obsolete clients

    Text text;
    Time since = 0;
    {
      // The text is copied out as a shared pointer, so the lock is not held during the X calls.
      std::lock_guard l(mu_);
      if (auto it = owned_.find(req.selection); it != owned_.end()) {
        text = it->second.text;
        since = it->second.time;
      }
    }
    // A request stamped before we took the selection was meant for an earlier owner and is
    // refused; CurrentTime carries no such information and is accepted.
    if (text && (req.time == CurrentTime || req.time >= since)) {
      if (req.target == atoms_.targets) {
        Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8,
                       XA_STRING,      atoms_.text,      atoms_.plain_utf8};
        XChangeProperty(dpy(), req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), int(std::size(list)));
        n.property = prop;
      } else if (req.target == atoms_.timestamp) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the time
        // cannot be passed as a 32-bit integer.
        long t = long(since);
        XChangeProperty(dpy(), req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        n.property = prop;
      } else if (req.target == atoms_.utf8 || req.target == atoms_.plain_utf8) {
        send(req.requestor, prop, req.target, text);
        n.property = prop;
      } else if (req.target == XA_STRING || req.target == atoms_.text) {
        // TEXT leaves the encoding to the owner, so the answer's type must name the one actually
        // used, here STRING.
        send(req.requestor, prop, XA_STRING, std::make_shared<const std::string>(toLatin1(*text)));
        n.property = prop;
      }
    }
    // Sent after the property is written, because the requestor reads it as soon as it gets this
    // event.
    XSendEvent(dpy(), req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
  }

  // Stores the answer in the requestor's property at once, or only starts an INCR transfer that
  // continueTransfer carries on from later events.
  void send(Window requestor, Atom prop, Atom type, Text data) {
    if (data->size() <= kIncrAbove) {
      XChangeProperty(dpy(), requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
      return;
    }
    // Too large for one request: announce the size, then one chunk per
    // deletion of the property by the requestor.
    XSelectInput(dpy(), requestor, PropertyChangeMask | StructureNotifyMask);
    // The events are selected before this property is set; otherwise a quick requestor could
    // delete it unnoticed and the transfer would never start.
    long size = long(data->size());
    XChangeProperty(dpy(), requestor, prop, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    // A new request for the same window and property replaces the unfinished transfer; two entries
    // would mix their chunks.
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return t.requestor == requestor && t.prop == prop; });
    transfers_.push_back({requestor, prop, type, std::move(data), 0, Clock::now() + opt_.answer});
  }

  // Sends the next chunk. A text of 307200 bytes goes as four chunks of 65536 and one of 45056;
  // the deletion after that finds nothing left, and the empty chunk tells the requestor that the
  // text is complete.
  void continueTransfer(Window w, Atom prop) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.prop == prop; });
    // Deletions that belong to no running transfer end up here, such as those of a transfer that
    // has expired.
    if (it == transfers_.end()) return;
    size_t n = std::min(kChunk, it->data->size() - it->offset);
    XChangeProperty(dpy(), w, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), int(n));
    it->offset += n;
    it->deadline = Clock::now() + opt_.answer;
    if (n == 0) {  // the closing empty chunk is out: done
      transfers_.erase(it);
      bool more = std::any_of(transfers_.begin(), transfers_.end(),
                              [&](const Transfer& t) { return t.requestor == w; });
      // The event mask covers the whole window, so it is cleared only when no other property of
      // that window is still being transferred.
      if (!more) XSelectInput(dpy(), w, NoEventMask);
    }
  }

  const X11Options opt_;
  const Atoms atoms_;
  std::unique_ptr<Connection> conn_;
  Window win_ = 0;
  int wake_ = -1;
  std::thread thread_;

  // Owner thread only.
  std::vector<Command> pending_;  // waiting for the timestamp
  bool stamp_asked_ = false;
  Clock::time_point stamp_deadline_;
  std::vector<Transfer> transfers_;

  std::mutex mu_;  // guards the fields below
  // dead_ is never reset: a lost owner is replaced by a new one in x11Clipboard::ensure.
  bool stop_ = false, dead_ = false;
  std::deque<Command> commands_;
  // Keyed by selection atom; a missing entry means the selection is not ours.
  std::map<Atom, Ownership> owned_;
};

// ---- the manager ----

class x11Clipboard final : public Manager {
 public:
  explicit x11Clipboard(X11Options opt) : opt_(std::move(opt)) {}

  std::string Name() const override { return "x11"; }

  base::Status Open() {
    std::lock_guard l(mu_);
    return ensure();
  }

  // mu_ is held for the whole read, so one call at a time uses the connection and its window. A
  // silent owner or an oversized text leaves the connection in place; only a broken one is
  // dropped.
  base::Result<std::string> Read(Selection sel) override {
    std::lock_guard l(mu_);
    if (auto s = ensure(); !s) return std::unexpected(s.error());
    auto r = read(atom(sel), SelectionName(sel));
    if (!r) dropIfBroken();
    return r;
  }

  base::Status Write(std::string_view text, Selection sel) override {
    // Refused rather than passed on, because cleanUTF8 would cut the text at the NUL.
    if (text.find('\0') != std::string_view::npos) {
      return base::Fail("x11: a text with a NUL character cannot go on the selection");
    }
    if (text.size() > opt_.max_bytes) {
      return base::Fail(fmt::format("x11: text of {} bytes is over the limit of {}", text.size(),
                                    opt_.max_bytes));
    }
    auto data = std::make_shared<const std::string>(cleanUTF8(text));
    std::lock_guard l(mu_);
    if (auto s = ensure(); !s) return s;
    auto s = owner_->Take(atom(sel), std::move(data));
    if (!s) dropIfBroken();
    return s;
  }

  // Waits for a running call to finish. A second Close does no harm, and later reads and writes
  // fail in ensure.
  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    drop();
    return {};
  }

 private:
  // Needs a successful ensure first: PRIMARY is a predefined atom, but CLIPBOARD is known only
  // once atoms_ is filled.
  Atom atom(Selection sel) const {
    return sel == Selection::kPrimary ? XA_PRIMARY : atoms_.clipboard;
  }

  // The caller holds mu_. New parts are built in locals and stored only once all of them exist, so
  // a failure leaves the manager empty and the next call starts afresh.
  base::Status ensure() {
    if (closed_) return base::Fail("x11: clipboard closed");
    if (conn_ && !conn_->Broken() && owner_ && !owner_->Dead()) return {};
    drop();
    auto c = Connection::Open(opt_.display, opt_.limit);
    if (!c) return std::unexpected(c.error());
    auto atoms = internAtoms(**c);
    if (!atoms) return std::unexpected(atoms.error());
    Window w = 0;
    if (auto s = (*c)->Run("create window", [&] { return (w = newWindow((*c)->get())) != 0; });
        !s) {
      return s;
    }
    auto owner = Owner::Start(opt_, *atoms);
    if (!owner) return std::unexpected(owner.error());
    conn_ = std::move(*c);
    atoms_ = *atoms;
    win_ = w;
    owner_ = std::move(*owner);
    return {};
  }

  void drop() {
    owner_.reset();
    conn_.reset();
  }

  void dropIfBroken() {
    if ((conn_ && conn_->Broken()) || (owner_ && owner_->Dead())) drop();
  }

  // An unowned selection reads as an empty text, not as an error. UTF8_STRING is tried first, and
  // STRING only if the owner refuses that; a timeout ends the read at once, so a silent owner is
  // not waited for twice.
  base::Result<std::string> read(Atom sel, std::string_view name) {
    ::Display* d = conn_->get();
    Window owner = None;
    auto s = conn_->Run("XGetSelectionOwner", [&] {
      while (XPending(d) > 0) {  // leftovers of earlier reads
        XEvent ev;
        XNextEvent(d, &ev);
      }
      owner = XGetSelectionOwner(d, sel);
      return true;
    });
    if (!s) return std::unexpected(s.error());
    if (owner == None) return std::string();
    // Our own text comes straight from the Owner, without a transfer. If it has lost the selection
    // since the question, Owned gives null and the normal conversion follows.
    if (owner == owner_->window()) {
      if (Text t = owner_->Owned(sel)) return *t;
    }
    for (Atom target : {atoms_.utf8, Atom(XA_STRING)}) {
      auto r = convert(sel, target, name);
      if (!r) return std::unexpected(r.error());
      // An empty text is still an answer, so it does not lead to the second target.
      if (*r) return **r;
    }
    return std::string();  // the owner has no text
  }

  base::Error noAnswer(std::string_view name) {
    // Its answer may still come; let it go to a window nobody reads.
    (void)conn_->Run("replace window", [&] {
      XDestroyWindow(conn_->get(), win_);
      return (win_ = newWindow(conn_->get())) != 0;
    });
    return base::Errorf("x11: the owner of the {} selection did not answer within {}", name,
                        base::FormatDuration(opt_.answer));
  }

  // The selection converted to target; nullopt when the owner refuses.
  base::Result<std::optional<std::string>> convert(Atom sel, Atom target, std::string_view name) {
    ::Display* d = conn_->get();
    Atom prop = atoms_.prop;
    auto s = conn_->Run("XConvertSelection", [&] {
      // Removes what an earlier read may have left, such as a text too long to be taken whole,
      // which the server does not delete on reading.
      XDeleteProperty(d, win_, prop);
      XConvertSelection(d, sel, target, prop, win_, CurrentTime);
      return true;
    });
    if (!s) return std::unexpected(s.error());
    XEvent ev;
    bool got = conn_->WaitEvent(
        &ev,
        [&](const XEvent& e) {
          // Checking the requestor keeps out answers addressed to a window that has since been
          // replaced.
          return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                 e.xselection.selection == sel;
        },
        Clock::now() + opt_.answer);
    if (!got) {
      if (auto b = conn_->Check("read selection"); !b) return std::unexpected(b.error());
      return std::unexpected(noAnswer(name));
    }
    // None is the owner's refusal of this target.
    if (ev.xselection.property == None) return std::nullopt;

    // For an INCR answer this deletes the announcement, which tells the owner to send the first
    // chunk.
    auto first = take(prop);
    if (!first) return std::unexpected(first.error());
    Atom type = first->type;
    std::string bytes;
    if (type == atoms_.incr) {
      for (;;) {
        got = conn_->WaitEvent(
            &ev,
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win_ &&
                     e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
            },
            Clock::now() + opt_.answer);
        if (!got) {
          if (auto b = conn_->Check("read selection"); !b) return std::unexpected(b.error());
          return std::unexpected(noAnswer(name));
        }
        auto chunk = take(prop);
        if (!chunk) return std::unexpected(chunk.error());
        // An empty chunk ends the transfer; its type is not used.
        if (chunk->bytes.empty()) break;
        type = chunk->type;
        bytes += chunk->bytes;
        // Checked per chunk, so memory use stays bounded whatever size the owner announced.
        if (bytes.size() > opt_.max_bytes) {
          (void)noAnswer(name);  // abandon the transfer
          return std::unexpected(tooLarge(name));
        }
      }
    } else if (first->more) {
      return std::unexpected(tooLarge(name));
    } else {
      bytes = std::move(first->bytes);
    }
    return type == XA_STRING ? fromLatin1(bytes) : cleanUTF8(bytes);
  }

  base::Error tooLarge(std::string_view name) const {
    return base::Errorf("x11: the {} selection is larger than {} bytes", name, opt_.max_bytes);
  }

  struct Property {
    Atom type = None;
    std::string bytes;
    bool more = false;  // longer than max_bytes
  };

  // Reads and deletes the property (the deletion asks an INCR owner for more).
  base::Result<Property> take(Atom prop) {
    Property p;
    auto s = conn_->Run("XGetWindowProperty", [&] {
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // The length is in units of four bytes: with max_bytes 1000 it asks for 251 units, 1004
      // bytes, so a text of 5000 leaves 3996 in after and sets more. True deletes the property,
      // but only when nothing is left unread.
      if (XGetWindowProperty(conn_->get(), win_, prop, 0, long(opt_.max_bytes / 4 + 1), True,
                             AnyPropertyType, &p.type, &format, &items, &after, &data) != Success) {
        return false;
      }
      // Only byte data is text. An INCR announcement has format 32, so its bytes stay empty and
      // only its type counts.
      if (data != nullptr && format == 8) p.bytes.assign(reinterpret_cast<char*>(data), items);
      p.more = after > 0;
      if (data != nullptr) XFree(data);
      return true;
    });
    if (!s) return std::unexpected(s.error());
    return p;
  }

  const X11Options opt_;
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Connection> conn_;  // for reads
  Window win_ = 0;
  Atoms atoms_{};
  std::unique_ptr<Owner> owner_;
};

}  // namespace

// Connects right away, so an unreachable display is reported here and not by the first read or
// write.
base::Result<std::unique_ptr<Manager>> NewX11(const X11Options& opt) {
  auto m = std::make_unique<x11Clipboard>(opt);
  if (auto s = m->Open(); !s) return std::unexpected(s.error());
  return m;
}

base::Result<std::unique_ptr<Manager>> NewNative() { return NewX11({}); }

}  // namespace pelora::clipboard
