#include "cmd/pelora-server/tunnel_start.h"

#include <filesystem>
#include <vector>

#include <boost/asio/ip/host_name.hpp>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/kaviomgr/kaviomgr.h"
#include "internal/substore/substore.h"
#include "internal/wire/endpoints.h"

namespace pelora::startup {
namespace {

std::string hostName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

// Answers that say something about the name itself: only these make a saved
// name worth giving up. A time-out or a 5xx says nothing about it.
bool definitiveAboutName(int status) {
  return status == 409 || status == 403 || status == 404 || status == 410;
}

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string in = base::ToLower(base::TrimSpace(s));
  std::string out;
  bool lastDash = false;
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      lastDash = false;
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a multi-byte character: one "-" per character
    } else if (!out.empty() && !lastDash) {
      out.push_back('-');
      lastDash = true;
    }
  }
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "agent";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

std::string RandHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (!base::RandomBytes(bytes)) return "000000";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string GenerateSubdomain() {
  std::string host = hostName();
  std::string s = Sanitize(host.empty() ? "agent" : host);
  if (s.size() > 16) s.resize(16);
  return "pelora-" + s + "-" + RandHex(5);
}

std::string URLWithToken(const std::string& url, const std::string& token) {
  if (token.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "token=" + token;
}

std::unique_ptr<tunnel::Tunnel> StartTunnel(int localPort, const std::string& agentToken,
                                            const config::Config& cfg, const TunnelStartDeps& deps,
                                            std::stop_token stop) {
  const auto endpoints = wire::CurrentEndpoints();
  std::string token = cfg.Tunnel.Token;

  if (token.empty() && !agentToken.empty()) {
    std::string name = cfg.Tunnel.Subdomain;
    bool fromState = false;
    if (name.empty()) {
      auto saved = substore::Load(cfg.DataDir);
      if (!saved) {
        base::Logf("[pelora] warning: could not load saved subdomain: {}", saved.error().message());
      } else if (*saved) {
        name = (*saved)->Name;
        fromState = true;
        base::Logf("[pelora] reusing saved subdomain: {} (registered {})", name,
                   (*saved)->RegisteredAt);
      }
    }
    if (name.empty()) {
      name = GenerateSubdomain();
      base::Logf("[pelora] no subdomain set, generated: {}", name);
    }

    kaviomgr::Client api(endpoints.api_base, agentToken);
    kaviomgr::Subdomain sub;
    for (int attempt = 1;; attempt++) {
      kaviomgr::Context ctx{std::chrono::steady_clock::now() + kaviomgr::kRequestLimit, stop};
      auto r = api.Register(ctx, name, endpoints.domain_base);
      if (r) {
        sub = std::move(*r);
        break;
      }
      if (stop.stop_requested()) return nullptr;
      int status = r.error().status();
      if (status == 409 && cfg.Tunnel.Subdomain.empty() && !fromState && attempt < 4) {
        std::string fresh = GenerateSubdomain();
        base::Logf("[pelora] subdomain {} taken, retrying with: {}", base::Quote(name), fresh);
        name = fresh;
        continue;
      }
      if (fromState && attempt == 1 && definitiveAboutName(status)) {
        base::Logf("[pelora] saved subdomain {} no longer usable ({}); generating a fresh one",
                   base::Quote(name), r.error().error.message());
        (void)substore::Clear(cfg.DataDir);
        name = GenerateSubdomain();
        fromState = false;
        continue;
      }
      base::Logf("[pelora] auto-register subdomain failed: {}", r.error().error.message());
      base::Logf(
          "[pelora] continuing without tunnel. Set --kavio-token or --kavio-agent-token "
          "manually.");
      return nullptr;
    }
    if (sub.Token.empty()) {
      // Without a token the client would start a free tunnel under another
      // address while the log announced this subdomain as ready.
      base::Logf(
          "[pelora] auto-register subdomain failed: the service returned no tunnel token "
          "for {}",
          base::Quote(sub.Subdomain));
      base::Logf(
          "[pelora] continuing without tunnel. Set --kavio-token or --kavio-agent-token "
          "manually.");
      return nullptr;
    }
    if (cfg.Tunnel.Subdomain.empty()) {
      substore::Info info{sub.Subdomain, sub.ID, sub.DomainBase, sub.DomainURL, sub.Token, "", 0};
      if (auto st = substore::Save(cfg.DataDir, &info); !st) {
        base::Logf("[pelora] warning: could not persist subdomain state: {}", st.error().message());
      } else {
        base::Logf("[pelora] subdomain state saved to {}", substore::Path(cfg.DataDir));
      }
    }
    token = sub.Token;
    base::Logf("[pelora] subdomain ready: {} (id={})", sub.DomainURL, sub.ID);
    base::Logf("[pelora] public URL: https://{}", sub.DomainURL);
    deps.setRelayURL("https://" + sub.DomainURL);
    if (!cfg.AuthToken.empty()) {
      base::Logf("[pelora] access token: {}", cfg.AuthToken);
      base::Logf("[pelora] open in browser: {}",
                 URLWithToken("https://" + sub.DomainURL, cfg.AuthToken));
    }
  }

  if (token.empty() && agentToken.empty()) {
    base::Logf(
        "[pelora] no kavio key configured — starting free proxy-address mode (random https://{}"
        "/<code> URL, valid ~24h; set a key in the tray settings for a permanent subdomain)",
        endpoints.free_host);
  }

  tunnel::Config tc;
  tc.Binary = cfg.Tunnel.Binary;
  tc.Token = token;
  tc.LocalPort = localPort;
  tc.TCPOnly = cfg.Tunnel.TCPOnly;
  tc.Subdomain = cfg.Tunnel.Subdomain;
  std::error_code ec;
  const auto home = base::PathFromUtf8(cfg.DataDir) / "kavio-home";
  const auto absolute = std::filesystem::absolute(home, ec);
  tc.Home = base::Utf8FromPath(ec ? home : absolute);
  tc.Logf = [](std::string_view line) { base::LogLine("[kavio] " + std::string(line)); };
  auto t = tunnel::Tunnel::Start(std::move(tc), deps.clientWait, stop);
  if (!t) {
    base::Logf("tunnel: {} (continuing without public URL; use --tunnel off or install kavio)",
               t.error().message());
    return nullptr;
  }
  if (std::string url = (*t)->URL(); !url.empty()) {
    deps.setRelayURL(url);
    base::Logf("public URL: {}", url);
    if (!cfg.AuthToken.empty()) {
      base::Logf("access token: {}", cfg.AuthToken);
      base::Logf("open in browser: {}", URLWithToken(url, cfg.AuthToken));
    }
    base::Logf("open this URL in any browser to control the desktop remotely");
  }
  return std::move(*t);
}

}  // namespace pelora::startup
