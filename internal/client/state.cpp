#include "internal/client/state.h"

#include <chrono>
#include <filesystem>

#include <boost/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/private_file.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/client/console.h"

namespace pelora::client {
namespace json = boost::json;

std::string StateDir() {
  std::string home = HomeDir();
  return home.empty() ? "" : JoinPath(home, ".kavio");
}

std::string AuthTokenPath() {
  std::string dir = StateDir();
  return dir.empty() ? "" : JoinPath(dir, "auth_token");
}

std::string ClientIDPath() {
  std::string home = HomeDir();
  return JoinPath(JoinPath(home.empty() ? "/tmp" : home, ".kavio"), "client_id");
}

void SaveAuthToken(const std::string& serverID, const std::string& clientID,
                   const std::string& token) {
  std::string path = AuthTokenPath();
  if (path.empty() || token.size() <= 7 || clientID.size() <= 7) return;
  if (auto st = MakePrivateDir(StateDir()); !st) {
    Errf("  [Warning] could not create ~/.kavio: {}\n", st.error());
    return;
  }
  json::object o;
  o["server"] = serverID;
  o["token"] = token;
  if (auto st = base::WriteFileAtomic(path, base::WriteIndented(o)); !st) {
    Errf("  [Warning] could not save auth token to {}: {}\n", path, st.error());
    return;
  }
  Outf("  [OK] Auth token persisted to: {}\n", path);
}

std::string LoadAuthToken(const std::string& serverID) {
  std::string path = AuthTokenPath();
  if (path.empty()) return "";
  auto data = ReadSmallFile(path);
  if (!data) {
    std::error_code ec;
    if (std::filesystem::exists(base::PathFromUtf8(path), ec)) {
      Errf("  [Warning] ignoring unreadable auth token file {}: {}\n", path, data.error());
    }
    return "";
  }
  auto v = base::ParseJSON(*data);
  const json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
  const json::value* server = o ? o->if_contains("server") : nullptr;
  const json::value* token = o ? o->if_contains("token") : nullptr;
  if (!server || !server->is_string() || !token || !token->is_string()) {
    Errf("  [Warning] ignoring unreadable auth token file {}\n", path);
    ClearAuthToken();
    return "";
  }
  if (server->as_string() != serverID) return "";
  std::string t(base::TrimSpace(std::string_view(token->as_string())));
  return t.size() > 7 ? t : "";
}

void ClearAuthToken() {
  std::string path = AuthTokenPath();
  if (!path.empty()) (void)RemoveFile(path);
}

std::string LoadOrCreateClientID() {
  std::string path = ClientIDPath();
  if (auto data = ReadSmallFile(path)) {
    std::string id(base::TrimSpace(*data));
    if (id.size() > 15) return id;
  }
  uint8_t raw[32];
  if (!base::RandomBytes(raw)) {
    Err("Warning: random generation failed, using timestamp for client ID\n");
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "client-" + std::to_string(ns);
  }
  std::string id = base::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  std::string dir = path.substr(0, path.size() - std::string_view("/client_id").size());
  base::Status st = MakePrivateDir(dir);
  if (st) st = base::WriteFileAtomic(path, id + "\n");
  if (st) {
    Outf("  Client ID saved to: {}\n", path);
  } else {
    Errf("Warning: could not save client ID to {}: {}\n", path, st.error());
  }
  return id;
}

std::vector<std::string> LockIdentities(const std::string& serverID, const std::string& key,
                                        const std::string& clientID) {
  std::vector<std::string> ids;
  if (!key.empty()) {
    ids.push_back("key:" + key);
    if (!clientID.empty() && LoadAuthToken(serverID) == key) ids.push_back("cid:" + clientID);
  } else if (!clientID.empty()) {
    ids.push_back("cid:" + clientID);
  }
  return ids;
}

base::Result<std::string> InstanceLockPath(const std::string& identity) {
  std::string dir = StateDir();
  if (dir.empty()) return base::Fail("cannot resolve home directory: $HOME is not defined");
  if (auto st = MakePrivateDir(dir); !st) {
    return base::Fail(base::Wrapf(st.error(), "cannot create {}", dir));
  }
  auto digest = base::Sha256(identity);
  return JoinPath(
      dir, "tunnel-" + base::HexEncode(std::span<const uint8_t>(digest.data(), 8)) + ".lock");
}

}  // namespace pelora::client
