#pragma once
// A headless Chromium for tests and benchmarks: a fresh profile in a
// temporary folder, a remote-debugging port chosen by the browser, output in
// <profile>/chromium.log. The object owns the process and the folder; the
// destructor ends the browser (terminate, then kill) and removes the folder.
// Not thread-safe; create and destroy it on one thread.
#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace pelora::cdp::testdata {

class Chromium {
 public:
  // Starts /usr/bin/chromium (or $PELORA_CHROMIUM) and waits until its
  // DevTools endpoint is announced.
  static base::Result<std::unique_ptr<Chromium>> Start();
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // "127.0.0.1:<port>" of the DevTools HTTP endpoint.
  const std::string& addr() const { return addr_; }
  // Ends the browser at once, as a crash would.
  void Kill();

 private:
  Chromium() = default;
  void reap(int first_signal);
  pid_t pid_ = -1;
  std::string dir_;
  std::string addr_;
};

}  // namespace pelora::cdp::testdata
