#pragma once
// kavio-client's tunnel session: TunnelClient keeps one WebSocket to the
// tunnel service alive for the life of the program, reconnects with
// back-off, reads and dispatches every message, and prints the console
// lines users (and pelora-server) read.
//
// Threads. The program runs one io_context on one thread; Run() and every
// task it starts are coroutines on it, so the session's state needs no
// locks. Close() is the exception: any thread may call it (the signal task
// does); it posts the work to the io_context.
//
// Ownership. The program owns the TunnelClient and keeps it alive until Run
// has returned and the io_context has run out of work. Per connection, a
// writer coroutine is the only one that writes messages (see outbox.h), and
// a keepalive coroutine pings; both end with the connection.
//
// Dispatch. The reader hands each text message to handleMessage and each
// binary frame to the request body it continues (by request id) or else to
// the connection's StreamTable. connected is handled inline: it sends
// client_info and tcp_register and, with a local HTTP port, starts direct
// access. A request runs in a task of its own (spawnTask) through the
// Forwarder, and so does the pong for a ping. The stream messages
// (tcp_open, tcp_close, tcp_ack, ws_upgrade, ws_data) go to the
// StreamTable, whose handlers return at once and start their own tasks;
// request_body_end, the error messages and the registration replies are
// handled inline (they only update state or print).
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/base/error.h"

namespace pelora::client {

inline constexpr const char* kVersion = "4.12.6";

struct Settings {
  std::string server;  // "host:port" or an http(s) URL
  std::string key;     // token; empty for a free tunnel
  int local_port = 0;  // 0 or less: TCP-only mode
  std::string local_host = "localhost";
  bool p2p = false;
  std::string tcp_ports;  // as given
  std::string client_id;  // empty when unknown
};

// The error Run returns when the service refused the credentials; its
// message is the refusal's text.
extern const base::Error ErrFatalAuth;

class TunnelClient {
 public:
  // Trims key and tcp_ports.
  TunnelClient(boost::asio::io_context& io, Settings s);
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Runs the session until Close, a 4009 close (replaced), or an error:
  // refused credentials (ErrFatalAuth) or a local HTTP port that does not
  // answer. Call once.
  boost::asio::awaitable<base::Status> Run();

  // Stops the session from any thread: a connection that is open gets a
  // close frame (1000) and at most a second to finish; one still in its
  // handshake, or any wait, ends at once.
  void Close();

  // Ends everything at once without a close frame (the program's last resort
  // when shutdown takes too long). Any thread.
  void Abort();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::client
