#pragma once
// The client's files in ".kavio" of the user's home folder:
//   client_id       the installation's persistent id (64 hex digits + "\n")
//   auth_token      the token the service gave a free tunnel, and the service
//                   that gave it: {"server": ..., "token": ...}, mode 0600,
//                   written atomically; reused only with that same service
//   tunnel-<16 hex>.lock  one advisory lock per tunnel identity
//
// Called by the program's start-up and by TunnelClient on its I/O thread;
// the files are small and written rarely, so the calls block briefly. These
// functions never fail their caller: problems are printed as the warnings
// below and the caller goes on without the file. A file that cannot be read
// or does not parse is reported and replaced, never trusted.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/client/local_files.h"

namespace pelora::client {

// home/.kavio, or "" when the home folder is unknown.
std::string StateDir();

// serverID names the service (ControlURL::base), so a token issued by one
// service is never sent to another.
void SaveAuthToken(const std::string& serverID, const std::string& clientID,
                   const std::string& token);
std::string LoadAuthToken(const std::string& serverID);
void ClearAuthToken();
std::string AuthTokenPath();

// The persistent client id; created (and its creation printed) on first use.
std::string LoadOrCreateClientID();
std::string ClientIDPath();

// Lock identities of a tunnel: "key:" + key, and "cid:" + client id when the
// auth-token file holds exactly that key for this service; without a key
// "cid:" + client id; none without either.
std::vector<std::string> LockIdentities(const std::string& serverID, const std::string& key,
                                        const std::string& clientID);
// home/.kavio/tunnel-<first 8 bytes of SHA-256(identity) in hex>.lock
base::Result<std::string> InstanceLockPath(const std::string& identity);

}  // namespace pelora::client
