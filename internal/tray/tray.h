#pragma once
// The tray icon as the application sees it: an icon with a tooltip and a
// popup menu built from a plain list of items; choosing an item calls one
// callback with the item's ID. Run owns the icon's thread and returns once
// Stop is called; SetMenu, SetTooltip and Stop may be called from any thread
// (the implementation hands them to its own).
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::tray {

struct MenuItem {
  std::string ID;  // what the callback receives
  std::string Label;
  bool Disabled = false;
  bool Checked = false;
  bool Separator = false;  // ID and Label are then ignored
  bool operator==(const MenuItem&) const = default;
};

class Tray {
 public:
  using Callback = std::function<void(const std::string& id)>;
  virtual ~Tray() = default;
  // Takes the icon's one-per-session lock, so that a program can give way
  // before it starts anything; Run takes it when this was not called. An
  // error when another instance holds it.
  virtual base::Status Claim() { return {}; }
  // Shows the icon and runs until Stop; an error when no icon can be made.
  virtual base::Status Run() = 0;
  virtual void SetCallback(Callback cb) = 0;
  virtual void SetMenu(std::vector<MenuItem> items) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void Stop() = 0;
};

// A tray that cannot be shown: Run fails with the reason, everything else
// does nothing. For systems without a notification area.
class Unavailable : public Tray {
 public:
  explicit Unavailable(std::string reason) : reason_(std::move(reason)) {}
  base::Status Run() override { return base::Fail(reason_); }
  void SetCallback(Callback) override {}
  void SetMenu(std::vector<MenuItem>) override {}
  void SetTooltip(const std::string&) override {}
  void Stop() override {}

 private:
  std::string reason_;
};

}  // namespace pelora::tray
