#include "internal/clipboard/clipboard.h"

namespace pelora::clipboard {

base::Result<std::unique_ptr<Manager>> NewNative() {
  return base::Fail("no native clipboard on this platform");
}

}  // namespace pelora::clipboard
