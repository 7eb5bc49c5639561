#pragma once
// The relay's lasting state behind one interface: agents (who may register
// subdomains), registered subdomains, and free-tunnel tokens. SQLite now
// (OpenSqliteStore); a shared database can implement the same interface
// when several relay nodes serve one domain.
//
// Only digests of tokens are stored. Implementations compare a found digest
// with the presented one in constant time.
//
// Calls block (disk, locks held by other processes): the relay makes them
// from its store thread, never from an I/O thread. Implementations are
// safe to call from several threads.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/kaviorelay/tokens.h"

namespace pelora::kaviorelay {

struct Agent {
  int64_t id = 0;
  std::string name;
  int64_t created_at = 0;  // Unix seconds
  int64_t subdomains = 0;  // filled by ListAgents
};

struct Subdomain {
  std::string id;
  std::string name;
  int64_t agent_id = 0;
  int64_t created_at = 0;
};

struct FreeTunnel {
  std::string code;
  std::string client_id;
  int64_t expires_at = 0;  // Unix seconds
  bool operator==(const FreeTunnel&) const = default;
};

// Sentinels for Error::Is.
extern const base::Error kExists;    // a unique name or code is taken
extern const base::Error kNotFound;  // nothing by that name

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Status AddAgent(const std::string& name, const Digest& token, int64_t now) = 0;
  virtual base::Result<std::vector<Agent>> ListAgents() = 0;
  // Deletes the agent and releases its subdomains; returns how many.
  virtual base::Result<int64_t> RevokeAgent(const std::string& name) = 0;
  virtual base::Result<std::optional<Agent>> FindAgent(const Digest& token) = 0;

  // Registers wanted.name for wanted.agent_id with wanted.id and the given
  // token digest, unless the name is registered already. Returns the record
  // that holds the name afterwards: the new one, or the existing one (which
  // may belong to another agent; the caller decides).
  virtual base::Result<Subdomain> ClaimSubdomain(const Subdomain& wanted, const Digest& token) = 0;
  virtual base::Result<std::optional<Subdomain>> FindSubdomain(const Digest& token) = 0;

  virtual base::Result<std::optional<Subdomain>> FindSubdomainByName(const std::string& name) = 0;

  // Replaces the client id's earlier free tunnel, if any (one per client
  // id). kExists when the code is taken.
  virtual base::Status AddFreeTunnel(const FreeTunnel& t, const Digest& token) = 0;
  virtual base::Result<std::optional<FreeTunnel>> FindFreeTunnel(const Digest& token) = 0;
  // Deletes free tunnels that expired before now; returns how many.
  virtual base::Result<int64_t> PurgeExpired(int64_t now) = 0;

  // Housekeeping that must not hold up the calls above (SQLite: moving the
  // write-ahead log into the database, with its disk flushes). Called every
  // few seconds from a thread of its own.
  virtual base::Status Maintain() = 0;
};

// Opens (creating when missing) the SQLite database at path and checks it:
// a file that is locked by another process, damaged or not a database gives
// an error that says so.
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);

}  // namespace pelora::kaviorelay
