#include "internal/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/encoding.h"
#include "internal/base/gofmt.h"
#include "internal/base/random.h"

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
  if (!getenv_fn) getenv_fn = [](const char* k) -> const char* { return std::getenv(k); };
  Config c;
  auto text = [&](const char* name, std::string* out) {
    const char* v = getenv_fn(name);
    if (v && *v) *out = v;
  };
  auto integer = [&](const char* name, int* out) {
    const char* v = getenv_fn(name);
    long long x;
    if (v && base::ParseInt(v, &x) && x >= INT32_MIN && x <= INT32_MAX) *out = static_cast<int>(x);
  };
  auto boolean = [&](const char* name, bool* out) {
    const char* v = getenv_fn(name);
    if (v && *v) *out = parseBool(v);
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
  return (fs::path(dataDir) / "auth_token").string();
}

namespace {

base::Status writeTokenFile(const std::string& path, const std::string& content) {
  // O_TRUNC keeps an existing file's inode; fchmod makes sure even a file that
  // existed with looser permissions ends up private.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, std::strerror(errno)));
  return {};
}

// The saved token, trimmed ("" when there is none or it cannot be read).
// Opened without following a symbolic link; a file that others may read
// is made private and *warning says so.
std::string readTokenFile(const std::string& path, std::string* warning) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) *warning = base::Errorf("{} is a symbolic link: not used", path).message();
    return "";
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  if ((st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
    *warning = base::Errorf("{} was readable by others (mode {:04o}); made private (0600)", path,
                            st.st_mode & 07777)
                   .message();
  }
  std::string content;
  char buf[4096];
  // A token is 32 characters; a huge file is not a token file.
  while (content.size() < 64 * 1024) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(base::TrimSpace(content));
}

base::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Create each missing level with 0755 (the process umask may narrow it).
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || fs::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  if (!fs::is_directory(p, ec)) return base::Fail(base::Errorf("mkdir {}: not a directory", dir));
  return {};
}

}  // namespace

base::Result<TokenResult> loadOrGenAuthToken(const std::string& dataDir) {
  const std::string path = TokenPath(dataDir);
  std::string warning;
  if (auto saved = readTokenFile(path, &warning); !saved.empty()) {
    return TokenResult{std::move(saved), false, {}, false, std::move(warning)};
  }
  auto tok = GenerateToken();
  if (!tok) return std::unexpected(tok.error());
  TokenResult r{*tok, true, {}, false, std::move(warning)};
  if (auto st = mkdirAll(dataDir); !st) {
    r.err = st.error();
    r.has_err = true;
    return r;
  }
  if (auto st = writeTokenFile(path, *tok + "\n"); !st) {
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
