#pragma once
// The server's saved subdomain: "subdomain.json" in its data folder, so that
// a restart registers the same name again and keeps its public address.
// Written only by the tunnel start-up, on one thread.
//
// The file holds no tunnel token: the service hands the subdomain's token
// back at every registration, so a copy at rest would only be a secret to
// steal. The "token" member stays (empty) so the file's shape is unchanged.
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace pelora::substore {

struct Info {
  std::string Name;
  std::string ID;
  std::string DomainBase;
  std::string DomainURL;
  std::string Token;
  std::string RegisteredAt;  // UTC, RFC 3339 with seconds and "Z"
  int SchemaVersion = 0;
};

// For Path, Load and Clear an empty dataDir means ~/.pelora (./.pelora when
// the home folder is unknown).
std::string Path(const std::string& dataDir);
// Nothing (and no error) when there is no file.
base::Result<std::optional<Info>> Load(const std::string& dataDir);
// Fills in SchemaVersion (1) and RegisteredAt (now) when they are unset, in
// *info as well; writes a temporary file (mode 0600) and renames it over.
base::Status Save(const std::string& dataDir, Info* info);
base::Status Clear(const std::string& dataDir);

// The present time as RegisteredAt writes it.
std::string NowRFC3339();

}  // namespace pelora::substore
