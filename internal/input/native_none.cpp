#include "internal/input/input.h"

namespace pelora::input {

base::Result<std::unique_ptr<Injector>> NewNative() {
  return base::Fail("no native input injection on this platform");
}

}  // namespace pelora::input
