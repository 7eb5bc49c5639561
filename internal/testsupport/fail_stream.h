#pragma once
// An in-memory byte stream for testing framing code the way faults really
// happen: every operation on it (an asynchronous read or write, a
// synchronous write) is counted, and from the Nth on each one fails with
// connection_reset, as a broken connection stays broken. A test runs its
// exchange with N = 0, 1, 2, ... until a run finishes without reaching N
// (the fail loop) and checks at each N that the code under test ends with
// an error: no hang, no crash, no success with bytes lost or corrupted.
//
// The code under test owns a FailStream; the test plays the peer through
// the FailWire both share: Feed puts bytes where the stream reads them,
// `out` collects what it wrote, and on_write (optional) sees each write as
// it lands, for a peer that answers (an upgrade's 101). Every read and
// write moves at most `chunk` bytes, so that a small chunk splits frames
// at every boundary.
//
// Single-threaded: the stream, its wire and the test's peer run on one
// io_context's thread. Completions are posted, never run inside the call
// that starts them. A read with nothing to take waits for Feed or a
// close; a test that ends with such a read still waiting calls
// DropWaitingRead (its handler holds the reader's coroutine, which holds
// the stream).
//
// Header-only: tests of packages that also build for Windows use it
// without linking the rest of testsupport, which is POSIX.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace pelora::testsupport {

struct FailWire {
  using error_code = boost::system::error_code;
  using Handler = boost::asio::any_completion_handler<void(error_code, size_t)>;

  // The first operation (counted from 0) that fails; all after it fail too.
  size_t fail_at = std::numeric_limits<size_t>::max();
  // The most bytes one read or write moves.
  size_t chunk = std::numeric_limits<size_t>::max();
  // Operations started so far, and whether one of them was made to fail.
  size_t ops = 0;
  bool failed = false;
  // What the stream wrote, in order.
  std::string out;
  std::function<void()> on_write;

  // Bytes for the stream to read; a waiting read takes them.
  void Feed(std::string_view bytes) {
    in_.append(bytes);
    wake();
  }
  // The stream's socket was closed: a waiting read ends with
  // operation_aborted, later operations with bad_descriptor.
  void Close() {
    closed_ = true;
    wake();
  }
  bool Closed() const { return closed_; }
  bool ReadWaiting() const { return static_cast<bool>(waiting_); }
  void DropWaitingRead() { Handler dropped = std::move(waiting_); }

  // Counts an operation: false (with ec set) when it fails or finds the
  // stream closed.
  bool Next(error_code& ec) {
    if (ops++ >= fail_at) {
      failed = true;
      ec = boost::asio::error::connection_reset;
      return false;
    }
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      return false;
    }
    ec = {};
    return true;
  }

  // Copies up to chunk bytes of the buffers to out; how many.
  template <class ConstBuffers>
  size_t Take(const ConstBuffers& buffers) {
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < chunk; ++it) {
      boost::asio::const_buffer b(*it);
      const size_t k = std::min(b.size(), chunk - n);
      out.append(static_cast<const char*>(b.data()), k);
      n += k;
    }
    if (n > 0 && on_write) on_write();
    return n;
  }

  // Starts a read into b: at once when there is something to report,
  // else it waits.
  void Read(boost::asio::mutable_buffer b, Handler h, const boost::asio::any_io_executor& ex) {
    error_code ec;
    if (!Next(ec)) return complete(std::move(h), ex, ec, 0);
    // A stream reads once at a time; a second read would take bytes out
    // of order.
    if (waiting_) throw std::logic_error("FailStream: a read while another waits");
    waitBuf_ = b;
    // Swapped in: this Boost's move assignment of the handler recurses.
    waiting_.swap(h);
    waitEx_ = ex;
    wake();
  }

 private:
  static void complete(Handler h, const boost::asio::any_io_executor& ex, error_code ec, size_t n) {
    boost::asio::post(ex, boost::asio::append(std::move(h), ec, n));
  }
  // Ends the waiting read when there is something to report.
  void wake() {
    if (!waiting_) return;
    error_code ec;
    size_t n = 0;
    if (closed_) {
      ec = boost::asio::error::operation_aborted;
    } else if (waitBuf_.size() == 0) {
      // An empty read completes at once, as a socket's does.
    } else if (inAt_ < in_.size()) {
      n = std::min({waitBuf_.size(), in_.size() - inAt_, chunk});
      std::memcpy(waitBuf_.data(), in_.data() + inAt_, n);
      inAt_ += n;
    } else {
      return;
    }
    complete(std::move(waiting_), waitEx_, ec, n);
  }

  std::string in_;
  size_t inAt_ = 0;
  bool closed_ = false;
  Handler waiting_;
  boost::asio::mutable_buffer waitBuf_;
  boost::asio::any_io_executor waitEx_;
};

// The stream the code under test owns. With kSyncWrites its socket() also
// takes synchronous writes, like a plain TCP socket's (every second one
// answers would_block, so that what it does not take has to wait and go
// out asynchronously); without, it writes only asynchronously, like TLS.
template <bool kSyncWrites>
class FailStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // What the stream's lowest layer gives as its socket.
  class Socket {
   public:
    explicit Socket(std::shared_ptr<FailWire> w) : wire_(std::move(w)) {}
    void close(error_code& ec) {
      wire_->Close();
      ec = {};
    }
    void non_blocking(bool, error_code& ec) requires kSyncWrites {
      ec = {};
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, error_code& ec) requires kSyncWrites {
      if (!wire_->Next(ec)) return 0;
      if (syncWrites_++ % 2 == 1) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      return wire_->Take(buffers);
    }
    FailWire& wire() { return *wire_; }

   private:
    std::shared_ptr<FailWire> wire_;
    size_t syncWrites_ = 0;
  };

  FailStream(executor_type ex, std::shared_ptr<FailWire> w)
      : ex_(std::move(ex)), socket_(std::move(w)) {}

  executor_type get_executor() { return ex_; }
  Socket& socket() { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          socket_.wire().Read(b, std::move(handler), ex_);
        },
        token, firstBuffer(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          error_code ec;
          size_t n = 0;
          if (socket_.wire().Next(ec)) n = socket_.wire().Take(b);
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  // Reads go into the first buffer with room (enough for the readers here).
  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstBuffer(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  executor_type ex_;
  Socket socket_;
};

}  // namespace pelora::testsupport
