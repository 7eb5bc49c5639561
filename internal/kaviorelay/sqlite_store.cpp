// The SQLite store: one connection guarded by a mutex, WAL journal so that
// the operator's `agent` commands can run beside a serving relay.
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "internal/kaviorelay/paths.h"
#include "internal/kaviorelay/store.h"

namespace pelora::kaviorelay {

// The text is only a base: AddAgent and addFree wrap this sentinel with the name or code, so
// callers recognise the case with Error::Is and not by comparing messages.
const base::Error kExists = base::Error::Sentinel("already exists");
const base::Error kNotFound = base::Error::Sentinel("not found");

namespace {

// How long a statement waits for another process's lock before failing.
constexpr int kBusyTimeoutMs = 2000;

// Each table and index is created only when missing, so this runs at every open and leaves
// existing rows alone. For the same reason an edited column here does not reach a table that
// already exists. The UNIQUE columns are what turn a taken name, code or digest into a constraint
// error, and ON DELETE CASCADE takes effect only on a connection with foreign_keys switched on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  token_digest BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS subdomains(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  agent_id INTEGER NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  token_digest BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS subdomains_agent ON subdomains(agent_id);
CREATE TABLE IF NOT EXISTS free_tunnels(
  token_digest BLOB PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  client_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS free_tunnels_expiry ON free_tunnels(expires_at);
CREATE INDEX IF NOT EXISTS free_tunnels_client ON free_tunnels(client_id);
PRAGMA user_version = 1;
)sql";

// Lets DbPtr close its connection on every return path. sqlite3_close_v2 accepts a connection that
// still has unfinalized statements and frees it once the last of them is finalized.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

// One prepared statement with positional binding; values are always bound,
// never spliced into the SQL text.
class Stmt {
 public:
  // A failed prepare is not reported here: it leaves s_ empty and the code in rc_, the bind calls
  // then do nothing, and step() returns that code. Callers therefore check once, after step(). The
  // connection must outlive the statement, which keeps only a plain pointer to it.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* s = nullptr;
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    s_.reset(s);
  }
  // Parameters are numbered from 1 and n_ starts at 0, so the order of the chained calls must
  // match the order of the question marks in the SQL. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so the argument need not live until step(). An empty string is bound as empty text, not
  // as NULL.
  Stmt& text(const std::string& v) {
    if (ok())
      rc_ =
          sqlite3_bind_text(s_.get(), ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(s_.get(), ++n_, v);
    return *this;
  }
  Stmt& blob(const Digest& d) {
    if (ok())
      rc_ =
          sqlite3_bind_blob(s_.get(), ++n_, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // After a failed prepare or bind the statement must not run, as a parameter without a value
    // would count as NULL.
    if (!ok()) return rc_;
    rc_ = sqlite3_step(s_.get());
    return rc_;
  }
  // The text is fetched before its length because sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the length of the converted form. A NULL column reads as an
  // empty string. Valid only after step() returned SQLITE_ROW.
  std::string col_text(int i) const {
    auto p = sqlite3_column_text(s_.get(), i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_.get(), i)))
             : std::string();
  }
  int64_t col_int(int i) const { return sqlite3_column_int64(s_.get(), i); }
  bool col_digest(int i, Digest* out) const {
    // The length is checked first because the copy below takes out->size() bytes whatever the
    // column holds. On false, out is left as it was.
    if (sqlite3_column_bytes(s_.get(), i) != static_cast<int>(out->size())) return false;
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_.get(), i));
    std::copy(p, p + out->size(), out->begin());
    return true;
  }
  // SQLite keeps one message per connection, that of its latest failed call, so this has to be
  // called before another statement runs and while the caller still holds the store's mutex.
  base::Error error(std::string_view what) const {
    return base::Errorf("{}: {}", what, sqlite3_errmsg(db_));
  }
  int rc() const { return rc_; }

 private:
  // SQLITE_ROW counts as good so that step() can be called again for the next row, as ListAgents
  // does.
  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> s_;
  int rc_ = SQLITE_OK;
  int n_ = 0;
};

// Connections have extended result codes on, which keep the primary code in the low byte:
// SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Comparing rc
// directly would miss it.
bool isConstraint(int rc) { return (rc & 0xff) == SQLITE_CONSTRAINT; }

// The connections are opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own
// between threads. The public operations hold mu_ from their first statement to their last read of
// a column or message; the private helpers expect it to be held already.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(DbPtr db) : db_(std::move(db)) {}

  // The second connection that checkpoints the log (see Maintain).
  void setMaintenance(DbPtr db) { maint_ = std::move(db); }

  base::Status AddAgent(const std::string& name, const Digest& token, int64_t now) override {
    std::lock_guard lock(mu_);
    Stmt s(db_.get(), "INSERT INTO agents(name, token_digest, created_at) VALUES(?, ?, ?)");
    int rc = s.text(name).blob(token).integer(now).step();
    // A digest that is already stored ends here as well as a taken name, since both columns are
    // unique.
    if (isConstraint(rc)) return base::Fail(base::Wrapf(kExists, "agent {}", name));
    if (rc != SQLITE_DONE) return base::Fail(s.error("add agent"));
    return {};
  }

  base::Result<std::vector<Agent>> ListAgents() override {
    std::lock_guard lock(mu_);
    // The left join keeps agents without subdomains, and COUNT(s.id) skips the NULL it gives them,
    // so they show 0; COUNT(*) would show 1.
    Stmt s(db_.get(),
           "SELECT a.id, a.name, a.created_at, COUNT(s.id) FROM agents a "
           "LEFT JOIN subdomains s ON s.agent_id = a.id GROUP BY a.id ORDER BY a.name");
    std::vector<Agent> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      out.push_back({s.col_int(0), s.col_text(1), s.col_int(2), s.col_int(3)});
    }
    // The loop also ends on an error. The rows read so far are then dropped rather than returned
    // as if the list were complete.
    if (rc != SQLITE_DONE) return base::Fail(s.error("list agents"));
    return out;
  }

  base::Result<int64_t> RevokeAgent(const std::string& name) override {
    std::lock_guard lock(mu_);
    // IMMEDIATE takes the write lock before revoke() looks the agent up, so no other process can
    // add a subdomain between the lookup and the deletes. If the lock is not free within
    // kBusyTimeoutMs, nothing has been changed.
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    auto r = revoke(name);
    // The statements inside revoke() are finalized when it returns, so none is still in progress
    // when the transaction ends.
    exec(r ? "COMMIT" : "ROLLBACK");
    return r;
  }

  base::Result<std::optional<Agent>> FindAgent(const Digest& token) override {
    std::lock_guard lock(mu_);
    Stmt s(db_.get(),
           "SELECT id, name, created_at, token_digest FROM agents WHERE token_digest = ?");
    int rc = s.blob(token).step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return base::Fail(s.error("find agent"));
    Digest stored{};
    if (!s.col_digest(3, &stored) || !DigestEqual(stored, token)) return std::nullopt;
    // The count is not looked up here: this 0 does not mean that the agent has no subdomains.
    return Agent{s.col_int(0), s.col_text(1), s.col_int(2), 0};
  }

  base::Result<Subdomain> ClaimSubdomain(const Subdomain& w, const Digest& token) override {
    std::lock_guard lock(mu_);
    // Only a conflict on the name is passed over. A repeated id or token digest, or an agent_id
    // that is not in agents, still fails and is reported as an error.
    Stmt ins(db_.get(),
             "INSERT INTO subdomains(id, name, agent_id, token_digest, created_at) "
             "VALUES(?, ?, ?, ?, ?) ON CONFLICT(name) DO NOTHING");
    int rc =
        ins.text(w.id).text(w.name).integer(w.agent_id).blob(token).integer(w.created_at).step();
    if (rc != SQLITE_DONE) return base::Fail(ins.error("register subdomain"));
    // Reading by name covers both outcomes. If agent 1 holds "shop" and agent 2 claims it, the
    // insert adds nothing and this returns the row with agent_id 1; the token digest passed in is
    // then not stored.
    Stmt s(db_.get(), "SELECT id, name, agent_id, created_at FROM subdomains WHERE name = ?");
    rc = s.text(w.name).step();
    if (rc != SQLITE_ROW) return base::Fail(s.error("register subdomain"));
    return Subdomain{s.col_text(0), s.col_text(1), s.col_int(2), s.col_int(3)};
  }

  base::Result<std::optional<Subdomain>> FindSubdomain(const Digest& token) override {
    std::lock_guard lock(mu_);
    Stmt s(db_.get(),
           "SELECT id, name, agent_id, created_at, token_digest FROM subdomains "
           "WHERE token_digest = ?");
    int rc = s.blob(token).step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return base::Fail(s.error("find subdomain"));
    Digest stored{};
    if (!s.col_digest(4, &stored) || !DigestEqual(stored, token)) return std::nullopt;
    return Subdomain{s.col_text(0), s.col_text(1), s.col_int(2), s.col_int(3)};
  }

  base::Status AddFreeTunnel(const FreeTunnel& t, const Digest& token) override {
    std::lock_guard lock(mu_);
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
    // addFree deletes before it inserts. Within the transaction a failed insert also undoes the
    // delete, so the client keeps its earlier tunnel.
    auto st = addFree(t, token);
    exec(st ? "COMMIT" : "ROLLBACK");
    return st;
  }

  base::Result<std::optional<Subdomain>> FindSubdomainByName(const std::string& name) override {
    std::lock_guard lock(mu_);
    Stmt s(db_.get(), "SELECT id, name, agent_id, created_at FROM subdomains WHERE name = ?");
    int rc = s.text(name).step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return base::Fail(s.error("find subdomain"));
    return Subdomain{s.col_text(0), s.col_text(1), s.col_int(2), s.col_int(3)};
  }

  base::Result<std::optional<FreeTunnel>> FindFreeTunnel(const Digest& token) override {
    std::lock_guard lock(mu_);
    Stmt s(db_.get(),
           "SELECT code, client_id, expires_at, token_digest FROM free_tunnels "
           "WHERE token_digest = ?");
    int rc = s.blob(token).step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return base::Fail(s.error("find free tunnel"));
    Digest stored{};
    if (!s.col_digest(3, &stored) || !DigestEqual(stored, token)) return std::nullopt;
    // Expiry is not part of the query: a row past its time is found until PurgeExpired deletes it,
    // and expires_at is returned for the caller to compare.
    return FreeTunnel{s.col_text(0), s.col_text(1), s.col_int(2)};
  }

  base::Result<int64_t> PurgeExpired(int64_t now) override {
    std::lock_guard lock(mu_);
    // The last second is included: a row with expires_at 100 is deleted when now is 100.
    Stmt s(db_.get(), "DELETE FROM free_tunnels WHERE expires_at <= ?");
    if (s.integer(now).step() != SQLITE_DONE) return base::Fail(s.error("purge free tunnels"));
    return sqlite3_changes64(db_.get());
  }

  // A passive checkpoint copies what the log holds into the database and
  // flushes it to disk, on its own connection: writers go on appending to
  // the log meanwhile, so a disk flush never stalls a handshake.
  base::Status Maintain() override {
    // A mutex of its own, not mu_, lets the other operations go on while the checkpoint writes to
    // disk.
    std::lock_guard lock(maintMu_);
    if (!maint_) return {};
    int rc = sqlite3_wal_checkpoint_v2(maint_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    // SQLITE_BUSY is no failure here: what could not be copied stays in the log for a later call.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      return base::Fail(base::Errorf("checkpoint: {}", sqlite3_errmsg(maint_.get())));
    }
    return {};
  }

  sqlite3* db() { return db_.get(); }

  // Takes no lock: callers hold mu_, or, in OpenSqliteStore, have not yet shared the store.
  base::Status exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // The message is allocated by SQLite, so it is copied before being freed. When there is none,
    // the text for the result code is used; sqlite3_free accepts null.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return base::Fail(base::Error(msg));
  }

 private:
  // One row per client id: a new free tunnel replaces the client's last
  // one, so reconnecting without the token does not add rows.
  base::Status addFree(const FreeTunnel& t, const Digest& token) {
    // Deleting first also lets a client keep its code: inserting the same code while the old row
    // exists would break the UNIQUE rule.
    Stmt del(db_.get(), "DELETE FROM free_tunnels WHERE client_id = ?");
    if (del.text(t.client_id).step() != SQLITE_DONE)
      return base::Fail(del.error("add free tunnel"));
    Stmt s(
        db_.get(),
        "INSERT INTO free_tunnels(token_digest, code, client_id, expires_at) VALUES(?, ?, ?, ?)");
    int rc = s.blob(token).text(t.code).text(t.client_id).integer(t.expires_at).step();
    // The digest is the primary key, so a repeated token gives kExists too, although the message
    // names the code.
    if (isConstraint(rc)) return base::Fail(base::Wrapf(kExists, "free tunnel {}", t.code));
    if (rc != SQLITE_DONE) return base::Fail(s.error("add free tunnel"));
    return {};
  }

  base::Result<int64_t> revoke(const std::string& name) {
    Stmt find(db_.get(), "SELECT id FROM agents WHERE name = ?");
    int rc = find.text(name).step();
    if (rc == SQLITE_DONE) return base::Fail(base::Wrapf(kNotFound, "agent {}", name));
    if (rc != SQLITE_ROW) return base::Fail(find.error("revoke agent"));
    int64_t id = find.col_int(0);
    // Deleted explicitly although the foreign key would cascade, because sqlite3_changes64 does
    // not count rows removed by a cascade.
    Stmt subs(db_.get(), "DELETE FROM subdomains WHERE agent_id = ?");
    if (subs.integer(id).step() != SQLITE_DONE) return base::Fail(subs.error("revoke agent"));
    // Has to be read before the next DELETE, which replaces the count.
    int64_t released = sqlite3_changes64(db_.get());
    Stmt del(db_.get(), "DELETE FROM agents WHERE id = ?");
    if (del.integer(id).step() != SQLITE_DONE) return base::Fail(del.error("revoke agent"));
    return released;
  }

  std::mutex mu_;
  DbPtr db_;
  std::mutex maintMu_;
  DbPtr maint_;
};

DbPtr openConnection(const std::string& path, int* rc) {
  sqlite3* raw = nullptr;
  *rc = sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when opening failed, and it must be closed too, so
  // it is owned before rc is looked at.
  DbPtr db(raw);
  if (*rc == SQLITE_OK) {
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);
  }
  return db;
}

}  // namespace

base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  // The file holds token digests: only its owner may read it (SQLite gives
  // its journal files the database's mode).
  if (auto st = PrivateFile(path); !st) return std::unexpected(st.error());
  // Files left from an earlier run keep the mode they had, hence the chmod. Its result is ignored
  // because neither file need exist.
  for (const char* journal : {"-wal", "-shm"}) (void)::chmod((path + journal).c_str(), 0600);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    // raw is null only when SQLite could not allocate the connection; the text then comes from the
    // code alone.
    return base::Fail(
        base::Errorf("open database {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  auto store = std::make_unique<SqliteStore>(std::move(db));
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Errorf("database {}: {}", path, e.message()));
  };
  // The first statements read the file: a locked, damaged or foreign file
  // fails here with SQLite's own words ("database is locked", "file is not
  // a database", "database disk image is malformed").
  for (const char* sql :
       {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        // Once checkpointed, the log is cut back to this: a burst of writes
        // must not leave a log of megabytes behind for good.
        "PRAGMA journal_size_limit = 262144"}) {
    if (auto st = store->exec(sql); !st) return fail(st.error());
  }
  if (auto st = store->exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  if (auto st = store->exec(kSchema); !st) {
    // The schema stops at its first failing statement; rolling back leaves no half of it behind.
    store->exec("ROLLBACK");
    return fail(st.error());
  }
  if (auto st = store->exec("COMMIT"); !st) return fail(st.error());
  {
    // quick_check gives a single row "ok", or one row per problem, of which the first is reported.
    // The enclosing block finalizes the statement before the second connection is opened.
    Stmt check(store->db(), "PRAGMA quick_check");
    if (check.step() != SQLITE_ROW) return fail(check.error("check"));
    if (std::string r = check.col_text(0); r != "ok") {
      return fail(base::Errorf("damaged: {}", r));
    }
  }
  DbPtr maint = openConnection(path, &rc);
  if (rc != SQLITE_OK) return fail(base::Error(sqlite3_errstr(rc)));
  // Until this is set Maintain does nothing. It is set without a lock, before any other thread can
  // see the store.
  store->setMaintenance(std::move(maint));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace pelora::kaviorelay
