#pragma once
// The input sink. Injectors may be called from several request threads at
// once (HTTP viewer sessions, the API), so implementations lock what they keep.
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/protocol.h"

namespace pelora::input {

class Injector {
 public:
  virtual ~Injector() = default;
  virtual std::string Name() const = 0;
  // Absolute position, the full set of held buttons after the event, wheel ticks.
  virtual base::Status Mouse(const protocol::MouseEvent& e) = 0;
  // One press or release, by DOM code with the key text as fallback. The
  // event's modifier flags and its repeat flag are ignored: modifiers come
  // as key events of their own, and a held key repeats by the desktop's own
  // auto-repeat.
  virtual base::Status Key(const protocol::KeyEvent& e) = 0;
  // Characters, independent of the keyboard layout.
  virtual base::Status Type(std::string_view text) = 0;
  virtual base::Status Close() = 0;
};

// The platform's own input: XTest on Linux, SendInput on Windows.
base::Result<std::unique_ptr<Injector>> NewNative();

// The SendInput injector ("windows-sendinput"). Built on every platform; off
// Windows it drives the simulated desktop of internal/win32.
std::unique_ptr<Injector> NewSendInput();

}  // namespace pelora::input
