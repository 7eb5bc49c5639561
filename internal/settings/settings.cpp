#include "internal/settings/settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "internal/base/home_dir.h"
#include "internal/base/json.h"
#include "internal/base/private_file.h"
#include "internal/base/utf8_path.h"
#include "internal/config/config.h"
#include "internal/config/token_file.h"

namespace pelora::settings {
namespace fs = std::filesystem;
namespace json = boost::json;

std::string DefaultPath() {
  return base::Utf8FromPath(base::PathFromUtf8(base::HomeSubdir(".pelora")) / "settings.json");
}

std::string Encode(const Settings& s) {
  json::object o;
  if (!s.AgentToken.empty()) o["agent_token"] = s.AgentToken;
  if (!s.Subdomain.empty()) o["subdomain"] = s.Subdomain;
  o["auth_token"] = s.AuthToken;
  o["auto_start"] = s.AutoStart;
  if (!s.Language.empty()) o["language"] = s.Language;
  return base::WriteIndented(o);
}

base::Result<Settings> Decode(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Fail(v.error());
  Settings s;
  // A file of "null" decodes to the empty record, as any absent member does.
  if (v->is_null()) return s;
  if (!v->is_object()) {
    return base::Fail(base::Errorf("cannot read a JSON {} as settings", base::JSONKindName(*v)));
  }
  const auto& o = v->as_object();
  for (auto st : {base::ReadString(o, "agent_token", &s.AgentToken, "Settings"),
                  base::ReadString(o, "subdomain", &s.Subdomain, "Settings"),
                  base::ReadString(o, "auth_token", &s.AuthToken, "Settings"),
                  base::ReadBool(o, "auto_start", &s.AutoStart, "Settings"),
                  base::ReadString(o, "language", &s.Language, "Settings")}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

base::Result<Settings> Load() {
  const std::string path = DefaultPath();
  const fs::path p = base::PathFromUtf8(path);
  std::error_code ec;
  auto status = fs::status(p, ec);
  if (status.type() == fs::file_type::not_found) return Settings{};
  if (ec) return base::Fail(base::Errorf("read settings {}: {}", path, ec.message()));
  if (fs::is_directory(status))
    return base::Fail(base::Errorf("read settings {}: is a directory", path));
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    return base::Fail(base::Errorf("read settings {}: cannot read the file", path));
  }
  auto s = Decode(text.str());
  if (!s) return base::Fail(base::Wrapf(s.error(), "parse settings {}", path));
  return s;
}

base::Status Save(const Settings* s) {
  if (s == nullptr) return base::Fail("refusing to save nil settings");
  const std::string path = DefaultPath();
  const std::string dir = base::Utf8FromPath(base::PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (auto st = config::MkdirAll(dir); !st) {
      return base::Fail(base::Wrapf(st.error(), "create settings dir {}", dir));
    }
  }
  // Private to the user: the file holds the access token and the tunnel key.
  if (auto st = base::WriteFileAtomic(path, Encode(*s)); !st) {
    return base::Fail(base::Wrapf(st.error(), "write settings {}", path));
  }
  return {};
}

base::Result<std::string> GenerateToken() { return config::GenerateToken(); }

}  // namespace pelora::settings
