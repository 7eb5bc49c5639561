#include <windows.h>  // before bcrypt.h, which needs its types

#include <bcrypt.h>

#include "internal/base/random.h"

namespace pelora::base {

Status RandomBytes(std::span<uint8_t> out) {
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0)
    return Fail(Errorf("random source: BCryptGenRandom status {:#x}", static_cast<unsigned>(st)));
  return {};
}

}  // namespace pelora::base
