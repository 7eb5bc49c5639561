#include "internal/base/filelimit.h"

namespace pelora::base {

// Windows sockets are kernel handles without a per-process descriptor table
// limit worth raising; this is the ceiling the server plans with.
size_t FileLimit() { return 16384; }
size_t RaiseFileLimit() { return FileLimit(); }

}  // namespace pelora::base
