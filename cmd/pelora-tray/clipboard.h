#pragma once
// The tray's clipboard: Unicode text through the Win32 layer (the system's
// clipboard on Windows, the simulated one elsewhere). Any thread.
#include <string_view>

namespace pelora::trayapp {

// Copies the text; reports nothing. Texts of 65,536 UTF-16 units or more
// (the terminator included) are not copied.
void copyToClipboardWindows(std::string_view text);

}  // namespace pelora::trayapp
