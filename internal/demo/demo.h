#pragma once
// The demo desktop: a synthetic 1280 x 800 desktop that fulfils the
// Capturer, Injector and clipboard Manager interfaces without any display.
// One State is shared by every demo backend of the process, so every viewer
// of a demo server sees and drives the same desktop. All members lock the
// state; rendering is serialised process-wide (the font faces are shared).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/capture/capture.h"
#include "internal/clipboard/clipboard.h"
#include "internal/input/input.h"

namespace pelora::demo {

inline constexpr int kWidth = 1280, kHeight = 800;

struct Snapshot {
  int64_t mouse_x = 640, mouse_y = 400;
  uint16_t mouse_mask = 0;
  std::u32string keys;  // at most the last 80 characters
  std::string clip;
  int64_t clicks = 0;
};

class State {
 public:
  Snapshot Get() const;
  void Mouse(const protocol::MouseEvent& e);
  void Key(const protocol::KeyEvent& e);
  void Type(std::string_view text);
  std::string Clip() const;
  void SetClip(std::string_view text);
  void Reset();  // back to the start values (tests)

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

// The process-wide state.
State& Shared();

// Clock for the picture (wall time by default). Tests fix an instant.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Renders a snapshot at the given instant into img (made 1280x800 if empty).
// Any thread; renders are serialised process-wide.
void Render(const Snapshot& s, std::chrono::system_clock::time_point now, capture::Image& img);

// The texts of the picture, in drawing order, as Render draws them: the
// heading, clock, instructions and session panel first, then the keystroke
// box's two lines, then the clipboard line. Positions are the left end of
// the baseline.
enum class Face : uint8_t { kSmall, kMedium, kLarge };
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
struct TextItem {
  Face face = Face::kSmall;
  int x = 0, y = 0;
  Rgba colour;
  std::string text;  // UTF-8
};
std::vector<TextItem> Texts(const Snapshot& s, std::chrono::system_clock::time_point now);

std::unique_ptr<capture::Capturer> NewCapturer(State& st = Shared(), Clock clock = nullptr);
std::unique_ptr<input::Injector> NewInjector(State& st = Shared());
std::unique_ptr<clipboard::Manager> NewManager(State& st = Shared());

}  // namespace pelora::demo
