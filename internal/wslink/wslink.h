#pragma once
// A WebSocket connection after its upgrade, framed by us rather than by
// Beast's stream: the tunnel's one connection carries thousands of small
// messages a second, and per message Beast reads its 1,536-byte buffer
// (two or three reads for a 1.7 KB message, each completed through the
// scheduler) and writes through a composed operation. Here the reader
// takes whatever the socket has (many messages per read under load) and
// hands out every whole message it holds without going back to the
// scheduler, and a send goes out on the spot when the socket takes it.
//
// Frames follow RFC 6455 without extensions: a server reads masked frames
// and writes unmasked ones, a client the other way round; fragmented
// messages are joined; pings are answered; a close frame is answered once;
// text must be UTF-8. Protocol faults close with 1002, a message above the
// limit with 1009, bad UTF-8 with 1007, and Read reports the error.
//
// Reading belongs to the link's executor: Read, WaitWritten and Finish run
// there, at most one Read at a time. The sending side has a lock of its
// own: Send, Ping, Close, Cancel and the counters may be called from any
// thread (a desktop's frame loop sends to many viewers' links in turn), and
// what must happen on the executor (an asynchronous write for what the
// socket did not take, waking WaitWritten) is handed to it. Send, Ping and
// Close never wait: bytes the socket does not take queue in the link, and
// WaitQueuedBelow is the back-pressure.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace pelora::wslink {

enum class Role { kServer, kClient };

enum class Error {
  kClosed = 1,  // the peer's close frame arrived (PeerCloseCode says which)
  kProtocol,    // a frame broke the protocol (closed with 1002)
  kTooBig,      // a message above the limit (closed with 1009)
  kBadText,     // a text message that is not UTF-8 (closed with 1007)
  kEnded,       // the link was ended with Cancel
};
const boost::system::error_category& Category();
boost::system::error_code MakeError(Error e);

// Close codes this layer sends on its own.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocol = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // a close frame without a code
inline constexpr uint16_t kCloseBadText = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

struct Options {
  Role role = Role::kServer;
  size_t max_message = 16 * 1024 * 1024;  // bytes of one whole message
};

// The client's side of the upgrade, on a connected (and for TLS,
// handshaken) stream: a GET for target with the WebSocket headers, then the
// answer, checked (101 with the right Sec-WebSocket-Accept). On success
// `early` holds what arrived past the answer, for Link's constructor; when
// the service answered otherwise, `status` and the body's first 512 bytes.
struct Upgrade {
  boost::system::error_code ec;
  int status = 0;
  std::string body;
  std::string early;
};
template <class Stream>
boost::asio::awaitable<Upgrade> ClientUpgrade(Stream& s, std::string host, std::string target);

class Link {
 public:
  // Takes over a connection whose upgrade is complete. `early`: bytes that
  // were read past the upgrade (the first frames).
  static std::shared_ptr<Link> Plain(boost::beast::tcp_stream s, Options o, std::string early = {});
  static std::shared_ptr<Link> Tls(boost::beast::ssl_stream<boost::beast::tcp_stream> s, Options o,
                                   std::string early = {});
  virtual ~Link() = default;

  // The next whole message; then Text() says its kind, Message() shows it
  // (valid until the next Read) and TakeMessage() hands it over. Pings and
  // pongs are handled on the way (OnControl sees them).
  virtual boost::asio::awaitable<boost::system::error_code> Read() = 0;
  virtual bool Text() const = 0;
  virtual std::string_view Message() const = 0;
  virtual std::string TakeMessage() = 0;

  // One message as one frame. Ignored once a close frame was sent.
  virtual void Send(bool binary, std::string_view data) = 0;
  // One message made of two parts, as one frame. When nothing waits in the
  // link, the parts go to the socket from where they are; only what the
  // socket does not take is copied.
  virtual void Send(bool binary, std::string_view first, std::string_view second) = 0;
  virtual void Ping(std::string_view payload) = 0;
  // The close frame, once (later calls do nothing); nothing is sent after it.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  virtual bool CloseSent() const = 0;

  // Bytes accepted by Send and not yet taken by the socket.
  virtual size_t Queued() const = 0;
  // Bytes accepted so far (frames included); a mark for WaitWritten.
  virtual uint64_t Accepted() const = 0;
  // Bytes the socket has taken so far.
  virtual uint64_t Written() const = 0;
  // The largest whole message Read accepts from now on.
  virtual void SetMaxMessage(size_t n) = 0;
  // Returns once the socket has taken the first `mark` bytes accepted, or
  // with the error that ended the writing.
  virtual boost::asio::awaitable<boost::system::error_code> WaitWritten(uint64_t mark) = 0;
  // Returns once Queued() <= n, or with the error that ended the writing.
  boost::asio::awaitable<boost::system::error_code> WaitQueuedBelow(size_t n) {
    const uint64_t a = Accepted();
    return WaitWritten(a > n ? a - n : 0);
  }

  // Closes the socket: a pending Read and the writing end with an error.
  virtual void Cancel() = 0;
  // The end after a closing handshake: what is queued goes out (callers
  // bound the wait), then the socket closes.
  virtual boost::asio::awaitable<void> Finish() = 0;
  // Called for every ping and pong from the peer.
  virtual void OnControl(std::function<void()> fn) = 0;
  // After Read returned kClosed: the peer's code (1005 when it gave none)
  // and reason.
  virtual uint16_t PeerCloseCode() const = 0;
  virtual std::string PeerCloseReason() const = 0;
};

}  // namespace pelora::wslink

template <>
struct boost::system::is_error_code_enum<pelora::wslink::Error> : std::true_type {};

namespace pelora::wslink {
inline boost::system::error_code make_error_code(Error e) { return MakeError(e); }
}  // namespace pelora::wslink
