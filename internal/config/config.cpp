#include "internal/config/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/home_dir.h"
#include "internal/base/private_file.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/config/token_file.h"

namespace pelora::config {
namespace fs = std::filesystem;

protocol::Quality Config::StartQuality() const {
  std::string q = base::ToLower(DefaultQuality);
  if (q == "low") return protocol::kQualityLow;
  if (q == "high") return protocol::kQualityHigh;
  return protocol::kQualityMedium;
}

base::Status Config::Validate() const {
  std::string q = base::ToLower(DefaultQuality);
  if (q != "low" && q != "medium" && q != "high") {
    return base::Fail("invalid quality " + base::Quote(DefaultQuality) + " (want low|medium|high)");
  }
  std::string m = base::ToLower(Mode);
  if (m != "auto" && m != "p2p" && m != "relay") {
    return base::Fail("invalid mode " + base::Quote(Mode) + " (want auto|p2p|relay)");
  }
  return {};
}

bool parseBool(std::string_view s) {
  std::string v = base::ToLower(base::TrimSpace(s));
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

Config FromEnv(GetEnv getenv_fn) {
  // UTF-8 by default, whatever the Windows code page: PELORA_DATA_DIR and
  // PELORA_KAVIO_BIN name files. Unset and empty read alike.
  auto get = [&](const char* name) -> std::string {
    if (!getenv_fn) return base::EnvUtf8(name);
    const char* v = getenv_fn(name);
    return v ? v : "";
  };
  Config c;
  auto text = [&](const char* name, std::string* out) {
    if (std::string v = get(name); !v.empty()) *out = std::move(v);
  };
  auto integer = [&](const char* name, int* out) {
    long long x;
    if (base::ParseInt(get(name), &x) && x >= INT32_MIN && x <= INT32_MAX)
      *out = static_cast<int>(x);
  };
  auto boolean = [&](const char* name, bool* out) {
    if (std::string v = get(name); !v.empty()) *out = parseBool(v);
  };
  text("PELORA_LISTEN", &c.ListenAddr);
  text("PELORA_TOKEN", &c.AuthToken);
  text("PELORA_QUALITY", &c.DefaultQuality);
  integer("PELORA_FPS", &c.MaxFPS);
  boolean("PELORA_CLIPBOARD", &c.Clipboard);
  text("PELORA_MODE", &c.Mode);
  boolean("PELORA_DEMO", &c.Demo);
  boolean("PELORA_VERBOSE", &c.Verbose);
  text("PELORA_CDP_ADDR", &c.CDPAddr);
  text("PELORA_DATA_DIR", &c.DataDir);
  boolean("PELORA_TUNNEL", &c.Tunnel.Enabled);
  text("PELORA_KAVIO_BIN", &c.Tunnel.Binary);
  text("PELORA_KAVIO_TOKEN", &c.Tunnel.Token);
  integer("PELORA_KAVIO_PORT", &c.Tunnel.LocalPort);
  boolean("PELORA_KAVIO_TCP_ONLY", &c.Tunnel.TCPOnly);
  text("PELORA_KAVIO_SUBDOMAIN", &c.Tunnel.Subdomain);
  return c;
}

base::Result<std::string> GenerateToken() {
  std::vector<uint8_t> b(16);
  if (auto st = base::RandomBytes(b); !st) return std::unexpected(st.error());
  return base::HexEncode(b);
}

std::string TokenPath(const std::string& dataDir) {
  return base::Utf8FromPath(base::PathFromUtf8(dataDir) / "auth_token");
}

base::Result<TokenResult> loadOrGenAuthToken(const std::string& dataDir) {
  const std::string path = TokenPath(dataDir);
  std::string warning;
  if (auto saved = ReadTokenFile(path, &warning); !saved.empty()) {
    return TokenResult{std::move(saved), false, {}, false, std::move(warning)};
  }
  auto tok = GenerateToken();
  if (!tok) return std::unexpected(tok.error());
  TokenResult r{*tok, true, {}, false, std::move(warning)};
  if (auto st = MkdirAll(dataDir); !st) {
    r.err = st.error();
    r.has_err = true;
    return r;
  }
  if (auto st = base::WriteFileAtomic(path, *tok + "\n"); !st) {
    r.err = st.error();
    r.has_err = true;
  }
  return r;
}

int portFromAddr(std::string_view addr) {
  auto i = addr.rfind(':');
  if (i == std::string_view::npos) return 8091;
  long long p;
  if (!base::ParseInt(addr.substr(i + 1), &p) || p < INT32_MIN || p > INT32_MAX) return 0;
  return static_cast<int>(p);
}

}  // namespace pelora::config
