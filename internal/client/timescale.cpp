#include "internal/client/timescale.h"

#include <cstdlib>
#include <string>

namespace pelora::client {

double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("KAVIO_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d > 0) || d > 1) return 1.0;
    return d;
  }();
  return scale;
}

}  // namespace pelora::client
