#pragma once
// Checks for fuzz targets. A fuzz target calls one decoder with the bytes it
// is given and, where the decoder's contract allows it, checks a property of
// the result; FUZZ_CHECK aborts with the failed condition so that the fuzzer
// records the input as a crash and the corpus replay fails loudly. Used only
// from the targets' LLVMFuzzerTestOneInput, on the fuzzer's one thread.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// s with ASCII letters in upper case: the targets check that what they
// parse case-insensitively parses the same in another case.
inline std::string FuzzUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
