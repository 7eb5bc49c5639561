#pragma once
// The tray's texts in English and Chinese, and the language they are shown
// in. The language is one process-wide value (set at start and by the
// settings dialog); translate reads it, so texts follow a change at once.
// Safe from any thread.
#include <string>
#include <string_view>

namespace pelora::trayapp {

// "zh" or "en"; any other code counts as "en".
void SetUILanguage(std::string_view code);
std::string UILanguage();

// The key's text in the current language; an unknown key gives the key.
std::string translate(std::string_view key);
// "Pelora — " and the key's text: every tooltip reads so.
std::string Tooltip(std::string_view key);

// The language to use for a settings value: "en" and "zh" as they are,
// anything else (empty, "fr") the system's, given as systemLang.
std::string ChooseLanguage(std::string_view setting, std::string_view systemLang);
// The system's language from GetUserDefaultUILanguage's result: "zh" when
// the primary language (low 10 bits) is Chinese (4), else "en".
std::string LanguageFromLangID(unsigned langID);

// Number of keys in the table (48), for tests.
size_t TextCount();

}  // namespace pelora::trayapp
