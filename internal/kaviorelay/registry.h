#pragma once
// The tunnels this relay holds, by registry key, path code and subdomain.
// "Which tunnel serves this address" is always a lookup here, so that a
// shared directory can answer it instead when several relay nodes serve
// one domain.
//
// Any thread (one mutex, never held while sending or waiting).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/kaviorelay/tunnel.h"

namespace pelora::kaviorelay {

class Registry {
 public:
  enum class Outcome {
    kNew,       // nobody held the tunnel
    kReplaced,  // the same client held it: `previous` must be told (4009)
    kOccupied,  // another client holds it: the newcomer stands by (4010)
  };
  struct Claim {
    Outcome outcome = Outcome::kNew;
    std::shared_ptr<Tunnel> previous;
  };

  Claim Take(const std::shared_ptr<Tunnel>& t);
  // Removes t when it still holds its key (a replaced tunnel does not).
  void Release(const Tunnel* t);

  std::shared_ptr<Tunnel> FindByCode(const std::string& code) const;
  std::shared_ptr<Tunnel> FindBySubdomain(const std::string& name) const;
  std::vector<std::shared_ptr<Tunnel>> All() const;
  size_t Size() const;

 private:
  std::shared_ptr<Tunnel> find(const std::string& key) const;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tunnel>> by_key_;
};

}  // namespace pelora::kaviorelay
