#pragma once
// What the proxy subcommands need from the operating system, one file per
// platform (posix_proxy.cpp, win_proxy.cpp): the console as raw bytes, TCP
// keep-alive timing, listening sockets, and child processes for rdp.
//
// The console calls block; StdioStream (proxy_stream.h) makes them on
// threads of their own. Everything else is called from the main thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "internal/base/error.h"

namespace pelora::clientcmd::proxy {

// Standard input as raw bytes: the number read, 0 at its end, -1 on error.
long ReadStdin(char* buf, size_t size);
// Standard output as raw bytes: false when it cannot take them (closed).
bool WriteStdout(std::string_view data);

// Keep-alive probes after `period` of silence and every `period` after that.
void SetKeepAlive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);

// Opens and binds a listener so that a port left in TIME_WAIT by an earlier
// run can be taken again, but one that another program listens on cannot.
void BindListener(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp::endpoint& ep,
                  boost::system::error_code& ec);

// The path of this program, for starting it again.
std::string SelfPath();
// The program `name` found through the executable search path, or "".
std::string FindProgram(const std::string& name);
// The platform's RDP client and the argument that names the server.
std::string RDPClientProgram();

// A child process. The destructor neither waits for nor kills it.
class Process {
 public:
  virtual ~Process() = default;
  // With capture_stderr false the child shares this program's standard
  // input, output and error; with it true its input and output go to the
  // null device and its standard error can be read with ReadStderr.
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                      bool capture_stderr);
  // The child's standard error (when captured): bytes read, 0 once it is
  // closed (the child ended), -1 on error. Blocks; any one thread.
  virtual long ReadStderr(char* buf, size_t size) = 0;
  virtual void Kill() = 0;
  // Waits for the child to end: "" when it exited with status 0, else the
  // reason ("exit status 2", "killed by signal 9").
  virtual std::string Wait() = 0;
};

}  // namespace pelora::clientcmd::proxy
