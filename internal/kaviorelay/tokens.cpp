#include "internal/kaviorelay/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/encoding.h"
#include "internal/base/private_file.h"
#include "internal/base/random.h"

namespace pelora::kaviorelay {

base::Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (auto st = base::RandomBytes(b); !st) return std::unexpected(st.error());
  return base::HexEncode(b);
}

base::Result<std::string> NewToken(std::string_view prefix) {
  auto hex = RandomHex(24);
  if (!hex) return hex;
  return std::string(prefix) + *hex;
}

Digest DigestOf(std::string_view token) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

bool DigestEqual(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> LoadOrCreateKey(const std::string& dir) {
  std::string path = dir + "/relay.key";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n != 32) {
      return base::Fail(base::Errorf("relay key {} is damaged ({} bytes, want 32)", path, n));
    }
    return std::string(buf, 32);
  }
  if (errno != ENOENT) return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
  std::string key(32, '\0');
  if (auto st = base::RandomBytes(std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()));
      !st) {
    return std::unexpected(st.error());
  }
  // Written whole or not at all: a half key would lock every token out.
  if (auto st = base::WriteFileAtomic(path, key); !st) return std::unexpected(st.error());
  return key;
}

std::string SubdomainToken(std::string_view key, std::string_view subdomain_id) {
  std::string msg = "subdomain-token:";
  msg.append(subdomain_id);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, &len);
  return std::string(kSubdomainPrefix) + base::HexEncode(std::span<const uint8_t>(mac, len));
}

}  // namespace pelora::kaviorelay
