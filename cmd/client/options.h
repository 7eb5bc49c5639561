#pragma once
// kavio-client's command line: the options with their help texts, the
// usage text, and the precedence rules between the short and long forms.
// Pure functions apart from Resolve's look-up of the persisted token; called
// by main() once at start.
#include <string>
#include <vector>

namespace pelora::clientcmd {

struct Options {
  std::string k, key, s, server, host = "localhost", tcp_ports;
  int p = 0, port = 0, p2p_port = 0;
  bool no_p2p = false, p2p = false, daemon = false, stop = false;
};

enum class Outcome { kOk, kHelp, kError };

// Each option may be written with one or two leading hyphens, its value as
// the next argument or after "="; a switch by its name alone (or =true /
// =false). Parsing stops at the first argument that is not an option, or
// after "--". On kError, *error holds the line to print before the usage.
// defaultServer is the default of -s and --server.
Outcome Parse(const std::vector<std::string>& args, const std::string& defaultServer, Options* out,
              std::string* error);

// The whole usage text (printed to standard error). domainBase names the
// service's domain for the example host names.
std::string Usage(const std::string& defaultServer, const std::string& domainBase);

// What the options mean once combined: --key over -k; -p unless it is 0,
// then --port; -s unless it still has the default and --server does not;
// --p2p only without --no-p2p.
struct Resolved {
  std::string token, server;
  int local_port = 0;
  bool p2p = false;
};
Resolved Resolve(const Options& o, const std::string& defaultServer);

}  // namespace pelora::clientcmd
