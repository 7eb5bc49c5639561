/*
 * Gives sentinel errors an identity and finds it again along the chain of causes.
 */
#include "internal/base/error.h"

namespace pelora::base {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.id_) return false;
  for (const Error* e = this; e; e = e->cause()) {
    // Compares addresses, not the int: copies of a sentinel match, equal texts don't.
    if (e->id_ == sentinel.id_) return true;
  }
  return false;
}

}  // namespace pelora::base
