// The operator's commands: agents are the accounts that may register
// subdomains through the management API. Their tokens are printed once, at
// creation, and kept only as digests.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/format.h"
#include "internal/kaviorelay/kaviorelay.h"
#include "internal/kaviorelay/paths.h"
#include "internal/kaviorelay/store.h"

namespace pelora::kaviorelay {

namespace {

bool validAgentName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

const char* kUsage =
    "usage: kavio-relay [options] agent add NAME | agent list | agent revoke NAME\n";

}  // namespace

int RunAgentCommand(const Options& opts, const std::vector<std::string>& args, std::FILE* out,
                    std::FILE* err) {
  if (args.size() < 2 || args[0] != "agent") {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string& verb = args[1];
  bool needsName = verb == "add" || verb == "revoke";
  if ((needsName && args.size() != 3) || (verb == "list" && args.size() != 2) ||
      (!needsName && verb != "list")) {
    std::fputs(kUsage, err);
    return 2;
  }
  if (needsName && !validAgentName(args[2])) {
    std::fprintf(err, "agent name %s: use 1 to 64 of A-Z a-z 0-9 - _ . @\n",
                 base::Quote(args[2]).c_str());
    return 2;
  }
  if (auto st = EnsureDataDir(opts.data_dir); !st) {
    std::fprintf(err, "kavio-relay: %s\n", st.error().message().c_str());
    return 1;
  }
  auto store = OpenSqliteStore(DatabasePath(opts.data_dir));
  if (!store) {
    std::fprintf(err, "kavio-relay: %s\n", store.error().message().c_str());
    return 1;
  }
  if (verb == "add") {
    auto token = NewToken(kAgentPrefix);
    if (!token) {
      std::fprintf(err, "kavio-relay: %s\n", token.error().message().c_str());
      return 1;
    }
    auto st = (*store)->AddAgent(args[2], DigestOf(*token), std::time(nullptr));
    if (!st) {
      if (st.error().Is(kExists)) {
        std::fprintf(
            err, "kavio-relay: agent %s exists already (revoke it first to issue a new token)\n",
            base::Quote(args[2]).c_str());
      } else {
        std::fprintf(err, "kavio-relay: %s\n", st.error().message().c_str());
      }
      return 1;
    }
    // The token alone on standard output, so that scripts can take it; the
    // advice on standard error.
    std::fprintf(out, "%s\n", token->c_str());
    std::fprintf(err,
                 "agent %s added. Its token is shown only now; give it to the server as "
                 "-kavio-agent-token.\n",
                 base::Quote(args[2]).c_str());
    return 0;
  }
  if (verb == "revoke") {
    auto n = (*store)->RevokeAgent(args[2]);
    if (!n) {
      if (n.error().Is(kNotFound)) {
        std::fprintf(err, "kavio-relay: no agent %s\n", base::Quote(args[2]).c_str());
      } else {
        std::fprintf(err, "kavio-relay: %s\n", n.error().message().c_str());
      }
      return 1;
    }
    std::fprintf(out, "agent %s revoked; %lld subdomain(s) released\n",
                 base::Quote(args[2]).c_str(), static_cast<long long>(*n));
    return 0;
  }
  auto agents = (*store)->ListAgents();
  if (!agents) {
    std::fprintf(err, "kavio-relay: %s\n", agents.error().message().c_str());
    return 1;
  }
  std::fprintf(out, "%-32s %-20s %s\n", "NAME", "CREATED", "SUBDOMAINS");
  for (const auto& a : *agents) {
    std::fprintf(out, "%-32s %-20s %lld\n", a.name.c_str(), FormatTime(a.created_at).c_str(),
                 static_cast<long long>(a.subdomains));
  }
  return 0;
}

}  // namespace pelora::kaviorelay
