// Forms as Win32 windows: a top-level window of fixed size, child controls
// from the table with one font, a painted header, white backgrounds, and a
// modal loop on the calling thread.
#include "internal/tray/win_form.h"

#include <windows.h>
// after windows.h, which it needs
#include <commctrl.h>

#include <algorithm>
#include <map>

#include "internal/tray/win_window.h"
#include "internal/win32/utf16.h"

namespace pelora::tray {
namespace {

HFONT MakeFont(const std::string& face, int height, int weight) {
  return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                       Wide(face).c_str());
}

constexpr UINT kEmSetCueBanner = 0x1501;  // ECM_FIRST + 1

}  // namespace

struct FormWindow::Impl {
  Form form;
  Handlers handlers;
  HWND window = nullptr;
  HFONT font = nullptr;
  std::vector<HFONT> headerFonts;  // one per header text
  HICON icon = nullptr;
  bool done = false;

  HWND control(int id) const { return window ? ::GetDlgItem(window, id) : nullptr; }

  void paintHeader(HDC dc) {
    if (form.headerHeight <= 0) return;
    RECT r{0, 0, form.headerWidth, form.headerHeight};
    HBRUSH b = ::CreateSolidBrush(form.headerColour);
    ::FillRect(dc, &r, b);
    ::DeleteObject(b);
    ::SetBkMode(dc, TRANSPARENT);
    for (size_t i = 0; i < form.headerTexts.size(); ++i) {
      const auto& t = form.headerTexts[i];
      HGDIOBJ old = ::SelectObject(dc, headerFonts[i]);
      ::SetTextColor(dc, t.colour);
      std::wstring text = Wide(t.text);
      ::TextOutW(dc, t.x, t.y, text.c_str(), int(text.size()));
      ::SelectObject(dc, old);
    }
  }

  uint32_t staticColour(int id) const {
    for (const auto& [cid, colour] : form.staticColours)
      if (cid == id) return colour;
    return form.staticColour;
  }

  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_CREATE:
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(w, &ps);
        paintHeader(dc);
        ::EndPaint(w, &ps);
        return 0;
      }
      case WM_CLOSE:
        if (handlers.close) handlers.close();
        done = true;
        destroy();
        return 0;
      case WM_COMMAND:
        // Clicks only: edits and lists notify with codes of their own.
        if (HIWORD(wp) == BN_CLICKED && handlers.command) handlers.command(LOWORD(wp));
        return 0;
      case WM_CTLCOLORBTN:
        return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
      case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wp);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, staticColour(::GetDlgCtrlID(reinterpret_cast<HWND>(lp))));
        return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
      }
      default:
        return ::DefWindowProcW(w, msg, wp, lp);
    }
  }

  void destroy() {
    if (!window) return;
    HWND w = window;
    window = nullptr;
    ::SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    ::DestroyWindow(w);
  }

  void release() {
    destroy();
    if (font) ::DeleteObject(font);
    for (HFONT f : headerFonts) ::DeleteObject(f);
    headerFonts.clear();
    font = nullptr;
    if (icon) ::DestroyIcon(icon);
    icon = nullptr;
  }

  base::Status create(int focus) {
    // The common controls of the program's manifest (version 6: themed, with
    // cue banners) are there once the library is initialised.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&icc);
    std::wstring cls = Wide(form.className);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ObjectWindowProc<Impl>;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = cls.c_str();
    ::RegisterClassExW(&wc);  // already registered by an earlier form: fine

    font = MakeFont(form.fontFace, form.fontHeight, FW_NORMAL);
    for (const auto& t : form.headerTexts)
      headerFonts.push_back(MakeFont(t.face, t.height, t.weight));

    window =
        ::CreateWindowExW(0, cls.c_str(), Wide(form.title).c_str(),
                          WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                          form.width, form.height, nullptr, nullptr, wc.hInstance, this);
    if (!window) return base::Fail("CreateWindowExW failed");

    if (!form.iconFile.empty())
      icon = static_cast<HICON>(::LoadImageW(nullptr, Wide(form.iconFile).c_str(), IMAGE_ICON, 0, 0,
                                             LR_LOADFROMFILE | LR_DEFAULTSIZE));
    for (const auto& c : form.controls) {
      DWORD style = WS_CHILD | WS_VISIBLE, ex = 0;
      if (c.flags & kTabStop) style |= WS_TABSTOP;
      if (c.flags & kIcon) style |= SS_ICON;
      if (c.flags & kGroupBox) style |= BS_GROUPBOX;
      if (c.flags & kAutoScroll) style |= ES_AUTOHSCROLL;
      if (c.flags & kDropDownList) style |= CBS_DROPDOWNLIST | WS_VSCROLL;
      if (c.flags & kCheckBox) style |= BS_AUTOCHECKBOX;
      if (c.flags & kDefaultButton) style |= BS_DEFPUSHBUTTON;
      if (c.flags & kDisabled) style |= WS_DISABLED;
      if (c.flags & kNumber) style |= ES_NUMBER;
      if (c.flags & kClientEdge) ex |= WS_EX_CLIENTEDGE;
      HWND h = ::CreateWindowExW(ex, Wide(c.cls).c_str(), Wide(c.text).c_str(), style, c.x, c.y,
                                 c.width, c.height, window, reinterpret_cast<HMENU>(intptr_t(c.id)),
                                 wc.hInstance, nullptr);
      if (!h) continue;
      ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
      if ((c.flags & kIcon) && icon)
        ::SendMessageW(h, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
      if (!c.cue.empty()) {
        std::wstring cue = Wide(c.cue);
        ::SendMessageW(h, kEmSetCueBanner, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
      }
      for (const auto& item : c.items) {
        std::wstring text = Wide(item);
        ::SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
      }
      if (c.selected >= 0) ::SendMessageW(h, CB_SETCURSEL, WPARAM(c.selected), 0);
      if (c.flags & kCheckBox)
        ::SendMessageW(h, BM_SETCHECK, c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
    if (HWND f = control(focus)) ::SetFocus(f);
    return {};
  }

  // Tab and Shift+Tab: the next control with a tab stop, as a dialog would.
  void moveFocus(bool back) {
    HWND current = ::GetFocus();
    if (HWND next = ::GetNextDlgTabItem(window, current, back)) ::SetFocus(next);
  }

  LoopEnd run() {
    MSG msg;
    for (;;) {
      if (done) return LoopEnd::kDone;
      BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
      if (r == -1) return LoopEnd::kError;
      if (r == 0) {
        ::PostQuitMessage(int(msg.wParam));
        return LoopEnd::kQuit;
      }
      if (done) return LoopEnd::kDone;
      bool ours = window && (msg.hwnd == window || ::IsChild(window, msg.hwnd));
      if (ours && msg.message == WM_KEYDOWN) {
        if (msg.wParam == VK_RETURN && form.enterCommand) {
          ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(form.enterCommand, BN_CLICKED), 0);
          continue;
        }
        if (msg.wParam == VK_ESCAPE && form.escapeCommand) {
          ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(form.escapeCommand, BN_CLICKED), 0);
          continue;
        }
        if (msg.wParam == VK_TAB) {
          moveFocus(::GetKeyState(VK_SHIFT) < 0);
          continue;
        }
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
      if (done) return LoopEnd::kDone;
      if (!window || !::IsWindow(window)) return LoopEnd::kVanished;
    }
  }
};

base::Result<std::unique_ptr<FormWindow>> FormWindow::Open(const Form& form, Handlers h,
                                                           int focus) {
  std::unique_ptr<FormWindow> w(new FormWindow);
  w->impl_ = std::make_unique<Impl>();
  w->impl_->form = form;
  w->impl_->handlers = std::move(h);
  if (auto st = w->impl_->create(focus); !st) {
    w->impl_->release();
    return base::Fail(st.error());
  }
  return w;
}

FormWindow::~FormWindow() { impl_->release(); }

std::string FormWindow::Text(int id) const {
  HWND h = impl_->control(id);
  if (!h) return "";
  int n = ::GetWindowTextLengthW(h);
  std::wstring text(size_t(n) + 1, L'\0');
  n = ::GetWindowTextW(h, text.data(), n + 1);
  text.resize(size_t(std::max(n, 0)));
  return Narrow(text);
}

void FormWindow::SetText(int id, const std::string& text) {
  if (HWND h = impl_->control(id)) ::SetWindowTextW(h, Wide(text).c_str());
}

bool FormWindow::Checked(int id) const {
  HWND h = impl_->control(id);
  return h && ::SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int FormWindow::Selection(int id) const {
  HWND h = impl_->control(id);
  return h ? int(::SendMessageW(h, CB_GETCURSEL, 0, 0)) : -1;
}

void FormWindow::Enable(int id, bool on) {
  if (HWND h = impl_->control(id)) ::EnableWindow(h, on);
}

void* FormWindow::window() const { return impl_->window; }

FormWindow::LoopEnd FormWindow::Run() { return impl_->run(); }

void FormWindow::Done() {
  impl_->done = true;
  impl_->destroy();
}

bool FormWindow::done() const { return impl_->done; }

void FormWindow::ShowMessage(const std::string& title, const std::string& text, Icon icon) {
  UINT type = MB_OK | (icon == Icon::kWarning ? MB_ICONWARNING
                       : icon == Icon::kError ? MB_ICONERROR
                                              : MB_ICONINFORMATION);
  ::MessageBoxW(impl_->window, Wide(text).c_str(), Wide(title).c_str(), type);
}

}  // namespace pelora::tray
