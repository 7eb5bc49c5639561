// Fuzz target: the body of a long-poll request (POST .../poll), which carries
// the frame number the viewer has, the viewer messages it sends along, and
// the selection it asks for.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto r = pelora::protocol::DecodePollBody(in);
  // Every input is a message of its own in the body: "{}" at the least.
  FUZZ_CHECK(r.inputs.size() * 2 <= size);
  FUZZ_CHECK(r.clip_req.size() <= size);
  return 0;
}
