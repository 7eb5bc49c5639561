#include "internal/demo/demo.h"

#include <utility>

#include "internal/base/utf8.h"

namespace pelora::demo {
namespace {

constexpr size_t kMaxKeys = 80;

void CutKeys(std::u32string& keys) {
  if (keys.size() > kMaxKeys) keys.erase(0, keys.size() - kMaxKeys);
}

class DemoCapturer final : public capture::Capturer {
 public:
  DemoCapturer(State& st, Clock clock) : st_(st), clock_(std::move(clock)) {}
  std::string Name() const override { return "demo"; }
  capture::Size GetSize() override { return {kWidth, kHeight}; }
  base::Result<const capture::Image*> Capture() override {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    // The buffer is made by the first render and reused by every later one.
    Render(st_.Get(), now, img_);
    return &img_;
  }
  base::Status Close() override { return {}; }

 private:
  State& st_;
  Clock clock_;
  capture::Image img_;
};

class DemoInjector final : public input::Injector {
 public:
  explicit DemoInjector(State& st) : st_(st) {}
  std::string Name() const override { return "demo"; }
  base::Status Mouse(const protocol::MouseEvent& e) override {
    st_.Mouse(e);
    return {};
  }
  base::Status Key(const protocol::KeyEvent& e) override {
    st_.Key(e);
    return {};
  }
  base::Status Type(std::string_view text) override {
    st_.Type(text);
    return {};
  }
  base::Status Close() override { return {}; }

 private:
  State& st_;
};

// Both selections are one demo clipboard.
class DemoManager final : public clipboard::Manager {
 public:
  explicit DemoManager(State& st) : st_(st) {}
  std::string Name() const override { return "demo"; }
  base::Result<std::string> Read(clipboard::Selection) override { return st_.Clip(); }
  base::Status Write(std::string_view text, clipboard::Selection) override {
    st_.SetClip(text);
    return {};
  }
  base::Status Close() override { return {}; }

 private:
  State& st_;
};

}  // namespace

Snapshot State::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

void State::Mouse(const protocol::MouseEvent& e) {
  std::lock_guard lock(mu_);
  // A click is a press of the left button, not every event that holds it.
  if ((e.mask & protocol::kButtonLeft) && !(s_.mouse_mask & protocol::kButtonLeft)) s_.clicks++;
  s_.mouse_x = e.x;
  s_.mouse_y = e.y;
  s_.mouse_mask = e.mask;
}

void State::Key(const protocol::KeyEvent& e) {
  if (!e.down) return;
  std::lock_guard lock(mu_);
  if (e.key == "Backspace") {
    if (!s_.keys.empty()) s_.keys.pop_back();
  } else if (e.key == "Enter") {
    s_.keys.push_back(U'\n');
  } else if (e.key.size() == 1) {
    s_.keys.push_back(static_cast<unsigned char>(e.key[0]));
  }
  CutKeys(s_.keys);
}

void State::Type(std::string_view text) {
  std::u32string add = base::DecodeUTF8(text);
  std::lock_guard lock(mu_);
  s_.keys += add;
  CutKeys(s_.keys);
}

std::string State::Clip() const {
  std::lock_guard lock(mu_);
  return s_.clip;
}

void State::SetClip(std::string_view text) {
  std::lock_guard lock(mu_);
  s_.clip.assign(text);
}

void State::Reset() {
  std::lock_guard lock(mu_);
  s_ = Snapshot{};
}

State& Shared() {
  static State state;
  return state;
}

std::unique_ptr<capture::Capturer> NewCapturer(State& st, Clock clock) {
  return std::make_unique<DemoCapturer>(st, std::move(clock));
}

std::unique_ptr<input::Injector> NewInjector(State& st) {
  return std::make_unique<DemoInjector>(st);
}

std::unique_ptr<clipboard::Manager> NewManager(State& st) {
  return std::make_unique<DemoManager>(st);
}

}  // namespace pelora::demo
