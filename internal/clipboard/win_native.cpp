// On Windows the native clipboard is the system clipboard.
#include "internal/clipboard/clipboard.h"

namespace pelora::clipboard {

base::Result<std::unique_ptr<Manager>> NewNative() { return NewWindows(); }

}  // namespace pelora::clipboard
