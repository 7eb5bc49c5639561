// On Windows the native input is the SendInput injector.
#include "internal/input/input.h"

namespace pelora::input {

base::Result<std::unique_ptr<Injector>> NewNative() { return NewSendInput(); }

}  // namespace pelora::input
