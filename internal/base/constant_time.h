#pragma once
// Comparison of secrets (tokens, keys) that takes the same time wherever the
// two texts differ, so a caller that times answers learns nothing of the
// secret's content. Any thread.
#include <string_view>

namespace pelora::base {

bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelora::base
