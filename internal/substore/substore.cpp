#include "internal/substore/substore.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/home_dir.h"
#include "internal/base/json.h"
#include "internal/base/private_file.h"
#include "internal/base/utf8_path.h"

namespace pelora::substore {
namespace fs = std::filesystem;
namespace json = boost::json;

std::string Path(const std::string& dataDir) {
  const std::string dir = dataDir.empty() ? base::HomeSubdir(".pelora") : dataDir;
  return base::Utf8FromPath(base::PathFromUtf8(dir) / "subdomain.json");
}

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<std::optional<Info>> Load(const std::string& dataDir) {
  std::string path = Path(dataDir);
  std::ifstream f(base::PathFromUtf8(path), std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(fmt::format("read subdomain state {}: {}", path, std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(f)), {});
  if (f.bad()) return base::Fail(fmt::format("read subdomain state {}: read error", path));
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    std::string why = parsed ? "not a JSON object" : parsed.error().message();
    return base::Fail(fmt::format("parse subdomain state {}: {}", path, why));
  }
  const auto& o = parsed->get_object();
  Info info;
  auto text_of = [&](const char* key, std::string* out) -> base::Status {
    if (const json::value* v = o.if_contains(key); v && !v->is_null()) {
      if (!v->is_string()) return base::Fail(fmt::format("\"{}\" is not a string", key));
      *out = v->get_string();
    }
    return {};
  };
  for (auto [key, out] : {std::pair{"name", &info.Name},
                          {"id", &info.ID},
                          {"domain_base", &info.DomainBase},
                          {"domain_url", &info.DomainURL},
                          {"token", &info.Token},
                          {"registered_at", &info.RegisteredAt}}) {
    if (auto st = text_of(key, out); !st) {
      return base::Fail(fmt::format("parse subdomain state {}: {}", path, st.error().message()));
    }
  }
  if (const json::value* v = o.if_contains("schema_version"); v && v->is_int64()) {
    info.SchemaVersion = static_cast<int>(v->get_int64());
  }
  if (info.Name.empty()) return base::Fail(fmt::format("subdomain state {} has empty name", path));
  return info;
}

base::Status Save(const std::string& dataDir, Info* info) {
  if (!info || info->Name.empty()) return base::Fail("refusing to save empty subdomain info");
  if (info->SchemaVersion == 0) info->SchemaVersion = 1;
  if (info->RegisteredAt.empty()) info->RegisteredAt = NowRFC3339();
  std::error_code ec;
  if (dataDir.empty()) {
    return base::Fail(fmt::format("create data dir {}: no folder given", base::Quote(dataDir)));
  }
  fs::create_directories(base::PathFromUtf8(dataDir), ec);
  if (ec) return base::Fail(fmt::format("create data dir {}: {}", dataDir, ec.message()));
  json::object o;
  o["name"] = info->Name;
  o["id"] = info->ID;
  o["domain_base"] = info->DomainBase;
  o["domain_url"] = info->DomainURL;
  o["token"] = "";  // see substore.h
  o["registered_at"] = info->RegisteredAt;
  o["schema_version"] = info->SchemaVersion;
  std::string bytes = base::WriteIndented(o);

  std::string path = Path(dataDir);
  if (auto st = base::WriteFileAtomic(path, bytes); !st) {
    return base::Fail(base::Wrapf(st.error(), "write subdomain state {}", path));
  }
  return {};
}

base::Status Clear(const std::string& dataDir) {
  std::string path = Path(dataDir);
  std::error_code ec;
  fs::remove(base::PathFromUtf8(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("remove subdomain state {}: {}", path, ec.message()));
  }
  return {};
}

}  // namespace pelora::substore
