#pragma once
// A form (form.h) as a Windows window with plain controls, run modally on the
// calling thread. Windows only.
//
// The loop dispatches every message of the thread (so a tray window on the
// same thread keeps working while the form is open); Enter and Escape
// become the form's enter and escape commands; Tab and Shift+Tab move
// between the controls with tab stops. A WM_QUIT seen by the loop is posted
// again for the thread's own loop.
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/tray/form.h"

namespace pelora::tray {

class FormWindow {
 public:
  struct Handlers {
    std::function<void(int id)> command;  // a button was clicked (or Enter/Escape)
    std::function<void()> close;          // the close box; the form then closes
  };
  // Creates and shows the window with the focus in `focus` (a control ID, 0
  // for none).
  static base::Result<std::unique_ptr<FormWindow>> Open(const Form& form, Handlers h,
                                                        int focus = 0);
  ~FormWindow();  // destroys the window and what it made

  std::string Text(int id) const;
  void SetText(int id, const std::string& text);
  bool Checked(int id) const;
  int Selection(int id) const;  // -1 when nothing is chosen
  void Enable(int id, bool on);
  void* window() const;  // null once closed

  enum class LoopEnd { kDone, kQuit, kError, kVanished };
  // Runs until Done, the window's end, WM_QUIT or a failed GetMessage.
  LoopEnd Run();
  // Ends Run after the current message and destroys the window.
  void Done();
  bool done() const;

  enum class Icon { kInfo, kWarning, kError };
  // A message box owned by the window; returns when the user closes it.
  void ShowMessage(const std::string& title, const std::string& text, Icon icon);

 private:
  FormWindow() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::tray
