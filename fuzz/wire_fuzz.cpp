// Fuzz target: what arrives on the tunnel connection. The first byte picks
// the reader: 0 a text message as the client reads it (from the service),
// 1 a text message as the relay reads it (from a client), 2 a binary TCP
// frame. A decoded message must encode again and decode to itself (what a
// relay or client forwards is what it read), and a parsed frame must be
// exactly the bytes it was parsed from.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "internal/wire/wire.h"

namespace {

using namespace pelora;

// A Base64 member that did not decode carries no bytes; such a message is
// not expected to come back the same.
template <class M>
bool clean(const M& m) {
  return std::visit(
      [](const auto& x) {
        if constexpr (requires { x.base64_ok; }) return x.base64_ok;
        return true;
      },
      m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto m = wire::DecodeFromService(in); m && clean(*m)) {
        std::string out;
        wire::Encode(out, *m);
        FUZZ_CHECK(!out.empty() && out.back() == '\n');
        auto again = wire::DecodeFromService(out);
        FUZZ_CHECK(again && *again == *m);
      }
      break;
    case 1:
      if (auto m = wire::DecodeFromClient(in); m && clean(*m)) {
        std::string out;
        wire::Encode(out, *m);
        FUZZ_CHECK(!out.empty() && out.back() == '\n');
        auto again = wire::DecodeFromClient(out);
        FUZZ_CHECK(again && *again == *m);
      }
      break;
    default:
      if (auto f = wire::ParseFrame(in)) {
        FUZZ_CHECK(f->stream_id.size() == static_cast<uint8_t>(in[0]));
        std::string out;
        FUZZ_CHECK(wire::AppendFrame(out, f->stream_id, f->payload).has_value());
        FUZZ_CHECK(out == in);
      }
      break;
  }
  return 0;
}
