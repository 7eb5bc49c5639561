#pragma once
// A small window described as data: its controls (IDs, classes, texts,
// flags, positions), an optional coloured header, and the colours of its
// static texts. The Windows layer (win_form.h) draws it; everything that
// decides what a window shows is plain data that tests check anywhere.
#include <cstdint>
#include <string>
#include <vector>

namespace pelora::tray {

// What a control is, beyond child and visible (which all are); the Windows
// layer turns these into window styles.
enum FormFlag : unsigned {
  kTabStop = 1u << 0,
  kIcon = 1u << 1,  // a static control showing the form's icon
  kGroupBox = 1u << 2,
  kAutoScroll = 1u << 3,    // an edit field that scrolls horizontally
  kClientEdge = 1u << 4,    // sunken border
  kDropDownList = 1u << 5,  // a combo box without an edit field
  kCheckBox = 1u << 6,      // an automatic check box
  kDefaultButton = 1u << 7,
  kDisabled = 1u << 8,
  kNumber = 1u << 9,  // an edit field that takes digits only
};

struct FormControl {
  int id = 0;
  std::string cls;   // "STATIC", "BUTTON", "EDIT", "COMBOBOX"
  std::string text;  // in the current language
  unsigned flags = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string cue;                 // an edit field's grey hint while empty
  std::vector<std::string> items;  // a list's entries
  int selected = -1;               // the list's chosen entry
  bool checked = false;            // a check box's state
};

// A text drawn on the header.
struct FormHeaderText {
  std::string text, face;
  int height = 0, weight = 400;  // font height (negative: character height) and weight
  uint32_t colour = 0;           // COLORREF: 0x00BBGGRR
  int x = 0, y = 0;
};

struct Form {
  std::string className, title;
  int width = 0, height = 0;          // the outer window (fixed size)
  std::vector<FormControl> controls;  // in creation (and tab) order
  std::string fontFace = "Segoe UI";  // every control's font
  int fontHeight = -14;
  // A filled band across the top with texts on it (none when headerHeight is 0).
  int headerWidth = 0, headerHeight = 0;
  uint32_t headerColour = 0;
  std::vector<FormHeaderText> headerTexts;
  // Static texts: this colour, or a control's own from staticColours.
  uint32_t staticColour = 0x333333;
  std::vector<std::pair<int, uint32_t>> staticColours;
  std::string iconFile;  // shown by kIcon controls ("" none)
  // Enter confirms with this control's command, Escape cancels with that one
  // (0: the key does nothing special).
  int enterCommand = 0, escapeCommand = 0;
};

}  // namespace pelora::tray
