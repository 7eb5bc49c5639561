#pragma once
// Long-lived streams through the tunnel: TCP streams (a visitor's connection
// to a registered port, raw bytes in binary frames both ways) and WebSocket
// streams (a visitor's WebSocket on the HTTP address, relayed message by
// message to the local HTTP service's WebSocket).
//
// Threads. Everything runs on the tunnel client's one io_context thread;
// the reader of the tunnel connection calls the On* handlers inline, and
// they never wait: dialling and copying run in tasks of their own.
//
// Ownership. One StreamTable per tunnel connection, owned by that
// connection; its streams send only on that connection (Send), and
// CloseAll() ends every one of them when the connection ends. A stream task
// keeps the table alive while it runs.
//
// Rules kept beyond the plain protocol: tcp_open is honoured only for ports
// the user registered, and never for an id that is open or too long to
// frame; tcp_opened goes out before any byte of the local side, so nothing
// a server says first is lost; a close from the service first lets what is
// queued for the local side drain (about 2 s at most), and so does the
// local side's end of stream; a WebSocket stream whose queue is full ends
// (close 1011 and tcp_close) instead of losing a message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/base/error.h"
#include "internal/wire/wire.h"

namespace pelora::client {

// Payloads queued for one TCP stream's local side before it is dropped as
// too slow, and messages queued for one WebSocket stream.
inline constexpr size_t kTCPQueuePayloads = 128;
inline constexpr size_t kWSQueueMessages = 64;
inline constexpr size_t kTCPReadBytes = wire::kMaxFramePayload;
// Flow-control extension: the bytes of one TCP stream the client lets the
// service have in flight towards it (offered in client_info). A stream
// whose tcp_open carries the service's window uses credit both ways: no
// stream is dropped for a slow reader; its sender waits instead.
inline constexpr int64_t kStreamWindow = 1 << 20;
// Acknowledgements go at once for half the window, or for at least
// kAckAtLeast when the queue has run empty; a smaller remainder (a
// keystroke, a short reply) waits kAckDelay for more to join it, so that
// interactive traffic does not cost an acknowledgement per message.
inline constexpr int64_t kAckAtLeast = 64 * 1024;
inline constexpr std::chrono::milliseconds kAckDelay{50};

// `--tcp-ports` as registered: the ports in order, with their names.
std::vector<wire::TcpRegisterService> buildTCPServices(std::string_view tcpPorts);

// The lines printed for a tcp_registered / subdomain_registered message.
std::string describeTCPRegistered(const wire::TcpRegistered& m);
std::string describeSubdomainRegistered(const wire::SubdomainRegistered& m);
// The connection hint for one service (public port -> bridge port).
std::string printConnectionHint(int64_t localPort, int64_t publicPort,
                                std::string_view subdomainHost);

class StreamTable : public std::enable_shared_from_this<StreamTable> {
 public:
  // Sends one whole message of a stream (key: wire::StreamKey of its id)
  // on this table's tunnel connection; fails once that connection is gone.
  // An empty key sends on the control lane, ahead of stream data
  // (acknowledgements).
  using SendFn = std::function<boost::asio::awaitable<base::Status>(std::string& msg, bool binary,
                                                                    const std::string& key)>;

  StreamTable(boost::asio::io_context& io, std::string localHost, int localPort,
              std::vector<int64_t> tcpPorts, SendFn send);
  ~StreamTable();

  void OnTCPOpen(const wire::TcpOpen& m);
  void OnTCPClose(const std::string& streamID);
  void OnTCPAck(const wire::TcpAck& m);
  void OnBinary(std::string_view frame);
  void OnWSUpgrade(wire::WsUpgrade m);
  void OnWSData(wire::WsData m);
  // The connection ended: every stream ends (TCP streams drain briefly).
  void CloseAll();

  size_t tcpCount() const { return tcp_.size(); }
  size_t wsCount() const { return ws_.size(); }

  struct TcpStream;
  struct WsStream;

 private:
  boost::asio::awaitable<void> openTCP(std::string id, int64_t port, int64_t window);
  boost::asio::awaitable<void> tcpLocalRelay(std::shared_ptr<TcpStream> st);
  boost::asio::awaitable<void> tcpStreamWriter(std::shared_ptr<TcpStream> st);
  // A ws_upgrade, in its phases: the checks (admitWS answers a refusal to
  // the service), the local dial and handshake (dialWS: nothing when it
  // failed or the table closed meanwhile, the service told of a failure),
  // then tcp_opened and the two directions: wsLocalReader (local to
  // visitor) and wsLocalWriter (visitor to local; it ends the stream).
  boost::asio::awaitable<void> handleWSUpgrade(wire::WsUpgrade m);
  boost::asio::awaitable<bool> admitWS(const wire::WsUpgrade& m);
  boost::asio::awaitable<std::shared_ptr<WsStream>> dialWS(const wire::WsUpgrade& m);
  boost::asio::awaitable<void> wsLocalReader(std::shared_ptr<WsStream> st);
  boost::asio::awaitable<void> wsLocalWriter(std::shared_ptr<WsStream> st);
  boost::asio::awaitable<void> sendClose(std::string id);
  void removeTCP(const std::shared_ptr<TcpStream>& st);
  void spawn(const char* what, std::function<boost::asio::awaitable<void>()> fn);

  boost::asio::io_context& io_;
  std::string localHost_;
  int localPort_;
  std::vector<int64_t> tcpPorts_;
  SendFn send_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<TcpStream>> tcp_;
  std::map<std::string, std::shared_ptr<WsStream>> ws_;
};

}  // namespace pelora::client
