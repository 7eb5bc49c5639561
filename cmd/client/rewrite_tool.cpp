// Test tool: writes rewriteHTML(stdin, prefix) to stdout, so that browser
// tests can serve a page exactly as the tunnel client rewrites it.
//
//   kavio_rewrite_tool <prefix>      (for example /abc)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/client/rewrite.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <prefix>\n", argv[0]);
    return 2;
  }
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) {
    std::fprintf(stderr, "cannot read the body\n");
    return 1;
  }
  std::string out = pelora::client::rewriteHTML(body, argv[1]);
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
  return std::cout ? 0 : 1;
}
