#pragma once
// The server's configuration: built-in defaults, then PELORA_* environment
// variables, then command-line options. Filled once at start-up and then
// read-only: every thread may read it without locks.
#include <string>

#include "internal/base/error.h"
#include "internal/protocol/protocol.h"

namespace pelora::config {

struct TunnelConfig {
  bool Enabled = true;
  std::string Binary;  // path of the tunnel client program
  std::string Token;   // tunnel token
  int LocalPort = 0;   // port the tunnel forwards to; 0 = the listener's port
  bool TCPOnly = false;
  std::string Subdomain;
};

struct Config {
  std::string ListenAddr = "127.0.0.1:8091";
  TunnelConfig Tunnel;
  std::string AuthToken;
  std::string DefaultQuality = "medium";
  int MaxFPS = 15;
  bool Clipboard = true;
  std::string Mode = "auto";
  bool Demo = false;
  bool Verbose = false;
  std::string CDPAddr;
  std::string DataDir;

  // The quality preset sessions start with: low 1, high 3, anything else 2.
  protocol::Quality StartQuality() const;

  // "invalid quality %q (want low|medium|high)" / "invalid mode %q (want auto|p2p|relay)".
  base::Status Validate() const;
};

// Defaults with the environment applied (read as UTF-8, base::EnvUtf8).
// getenv is a parameter so tests can supply their own environment.
using GetEnv = const char* (*)(const char*);
Config FromEnv(GetEnv getenv_fn = nullptr);

// After trimming blanks and lowering the case: "1", "t", "y", "on", "yes",
// "true" are true; every other text is false.
bool parseBool(std::string_view s);

// 16 random bytes as 32 lower-case hex digits.
base::Result<std::string> GenerateToken();

struct TokenResult {
  std::string token;
  bool generated = false;
  base::Error err;  // set together with a token when persisting failed
  bool has_err = false;
  // Set when a saved file was readable by others and has been made private.
  std::string warning;
};
// Reads <dataDir>/auth_token, or generates and saves a new token. The file
// is never reached through a symbolic link (someone who can write the
// folder must not redirect where the secret is read from or written to); a
// saved file that others could read is made private, with a warning. A
// failure of the random source is the only hard error.
base::Result<TokenResult> loadOrGenAuthToken(const std::string& dataDir);
std::string TokenPath(const std::string& dataDir);

// Decimal number after the last ':'; 0 when it is not a number; 8091 when
// the address has no ':'.
int portFromAddr(std::string_view addr);

}  // namespace pelora::config
