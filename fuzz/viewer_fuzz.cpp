// Fuzz target: one viewer message, as it arrives in a WebSocket text frame or
// an /input body. Besides not crashing, clipboard text must survive being
// sent back to a viewer: the server echoes it in its own JSON.
#include <cstdint>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace pelora;

void checkEcho(const protocol::ClipboardEvent& c) {
  auto back = base::ParseJSON(protocol::ToJSON(c));
  FUZZ_CHECK(back && back->is_object());
  const auto& o = back->get_object();
  FUZZ_CHECK(o.at("text").as_string() == c.text);
  FUZZ_CHECK(o.at("selection").as_string() == c.selection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::DecodeClientMessage(in);
  if (!m) {
    FUZZ_CHECK(!m.error().message().empty());
    return 0;
  }
  if (auto* c = std::get_if<protocol::ClipboardEvent>(&*m)) checkEcho(*c);
  return 0;
}
