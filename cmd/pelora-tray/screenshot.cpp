#include "cmd/pelora-tray/screenshot.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cmd/pelora-tray/server_control.h"
#include "internal/base/encoding.h"
#include "internal/base/utf8_path.h"
#include "internal/httpcall/httpcall.h"

namespace pelora::trayapp {
namespace fs = std::filesystem;

namespace {

// A new file, created only when no file of that name exists (-1 and errno
// EEXIST when one does); mode 0644 where modes exist.
int createNew(const fs::path& path) {
#ifdef _WIN32
  return _wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
#endif
}

bool writeAllFd(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = std::min<size_t>(bytes.size() - done, 1 << 20);
#ifdef _WIN32
    int n = _write(fd, bytes.data() + done, static_cast<unsigned>(piece));
#else
    ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int closeFd(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return ::close(fd);
#endif
}

}  // namespace

std::vector<std::string> ScreenshotTargets(const std::string& localUIURL,
                                           const std::string& publicURL) {
  std::vector<std::string> out;
  for (std::string url : {localUIURL, publicURL}) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) out.push_back(std::move(url));
  }
  return out;
}

base::Result<std::string> FetchScreenshot(const std::vector<std::string>& targets,
                                          const std::string& token,
                                          const std::function<void(const std::string&)>& log) {
  auto say = [&](const std::string& line) {
    if (log) log(MaskSecrets(line, {token}));
  };
  std::string last = "no screenshot endpoint available (server not running?)";
  for (const auto& target : targets) {
    std::string address = target + "/api/screenshot";
    // The token goes in the query as the server asks, escaped so that it
    // stays one value whatever it holds.
    if (!token.empty()) address += "?token=" + base::PercentEncode(token);
    // No headers of our own.
    httpcall::Request req;
    req.url = address;
    auto reply = httpcall::Call(
        req, {.maxBody = kMaxScreenshotBytes, .maxHeader = 64 * 1024, .lookUpNames = true},
        httpcall::Clock::now() + kScreenshotLimit);
    if (!reply) {
      last = MaskSecrets(address, {token}) + ": " + reply.error().message();
      say("[tray] screenshot: " + last);
      continue;
    }
    if (reply->status == 200) {
      if (!reply->body.empty()) return std::move(reply->body);
      last = "empty response from " + MaskSecrets(address, {token});
      continue;
    }
    last = fmt::format("HTTP {} from {}", reply->status, MaskSecrets(address, {token}));
    say("[tray] screenshot: " + last);
  }
  return base::Fail(MaskSecrets(last, {token}));
}

std::string ScreenshotDir(const std::string& home) {
  std::error_code ec;
  if (home.empty()) {
    auto tmp = fs::temp_directory_path(ec);
    return ec ? std::string(".") : base::Utf8FromPath(tmp);
  }
  const fs::path h = base::PathFromUtf8(home);
  for (const fs::path& dir : {h / "Pictures" / "Pelora", h / "Pelora"}) {
    ec.clear();
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) return base::Utf8FromPath(dir);
  }
  return home;
}

base::Result<std::string> SaveScreenshotPNG(const std::string& bytes, const std::string& dir,
                                            std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // Two pictures within one second must not overwrite each other: the
  // first free name wins, taken atomically (exclusive creation).
  for (int n = 1; n <= 1000; n++) {
    std::string name =
        n == 1 ? fmt::format("pelora-{}.png", stamp) : fmt::format("pelora-{}-{}.png", stamp, n);
    const fs::path path = base::PathFromUtf8(dir) / name;
    const std::string shown = base::Utf8FromPath(path);
    int fd = createNew(path);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(fmt::format("open {}: {}", shown, std::strerror(errno)));
    }
    bool ok = writeAllFd(fd, bytes);
    int err = errno;
    ok = closeFd(fd) == 0 && ok;
    if (!ok) {
      std::error_code ignored;
      fs::remove(path, ignored);  // no half picture left behind
      return base::Fail(fmt::format("write {}: {}", shown, std::strerror(err ? err : errno)));
    }
    return shown;
  }
  return base::Fail("no free file name for a screenshot in " + dir);
}

base::Status LocalScreenshotFallback(const std::string& home) {
  (void)ScreenshotDir(home);
#ifdef _WIN32
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
  return base::Fail(fmt::format("no local screenshot backend for {}", os));
}

}  // namespace pelora::trayapp
