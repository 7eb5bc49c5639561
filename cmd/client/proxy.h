#pragma once
// The visitor side of TCP forwarding: kavio-client's three proxy
// subcommands, chosen by its first argument.
//
//   ssh-proxy <host> [port]                   an SSH ProxyCommand: standard
//       input and output over TLS to the service's TLS entry (the server
//       certificate is checked against the system's trusted roots, which
//       the standard SSL_CERT_FILE / SSL_CERT_DIR variables can replace)
//   tcp-proxy [-l LOCAL_PORT] <host> <port>   standard input and output, or
//       a listening port on 127.0.0.1, to the plain-TCP entry, which is
//       greeted with the line "KAVIO/1 <label> <port>\r\n"
//   rdp [--lport LOCAL_PORT] <host> [port]    a tcp-proxy bridge as a child
//       process, then the platform's RDP client against it
//
// Called by main() on its thread with the arguments after the subcommand's
// name. Each runs to its end and ends the process with status 0, or 1 on an
// error, through std::_Exit: a thread may still be blocked in a read of
// standard input, and the console writes are unbuffered, so there is
// nothing to flush. Waits go through client::Scaled (tests shorten them).
#include <string>
#include <vector>

namespace pelora::clientcmd {

[[noreturn]] void RunSSHProxy(const std::vector<std::string>& args);
[[noreturn]] void RunTCPProxy(const std::vector<std::string>& args);
[[noreturn]] void RunRDP(const std::vector<std::string>& args);

}  // namespace pelora::clientcmd
