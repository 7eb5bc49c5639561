#include "internal/kaviorelay/registry.h"

namespace pelora::kaviorelay {

Registry::Claim Registry::Take(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(mu_);
  auto& slot = by_key_[t->identity().Key()];
  if (!slot) {
    slot = t;
    return {Outcome::kNew, nullptr};
  }
  if (slot->identity().client_id != t->identity().client_id) return {Outcome::kOccupied, nullptr};
  auto previous = std::move(slot);
  slot = t;
  return {Outcome::kReplaced, std::move(previous)};
}

void Registry::Release(const Tunnel* t) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(t->identity().Key());
  if (it != by_key_.end() && it->second.get() == t) by_key_.erase(it);
}

std::shared_ptr<Tunnel> Registry::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

std::shared_ptr<Tunnel> Registry::FindByCode(const std::string& code) const {
  return find("free:" + code);
}

std::shared_ptr<Tunnel> Registry::FindBySubdomain(const std::string& name) const {
  return find("sub:" + name);
}

std::vector<std::shared_ptr<Tunnel>> Registry::All() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Tunnel>> out;
  out.reserve(by_key_.size());
  for (const auto& [k, t] : by_key_) out.push_back(t);
  return out;
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

}  // namespace pelora::kaviorelay
