#include "internal/base/private_file.h"

#include <array>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace pelora::base {

Result<std::string> TempPathBeside(const std::string& path) {
  std::array<uint8_t, 6> suffix{};
  if (auto st = RandomBytes(suffix); !st) {
    return Fail(Wrapf(st.error(), "name a temporary file for {}", path));
  }
  return path + ".tmp-" + HexEncode(suffix);
}

}  // namespace pelora::base
