// The notification-area icon over the Win32 API. Everything with a window
// (the hidden window, the popup menu, the message loop, the callback) lives
// on the thread of Run; icon operations (Shell_NotifyIconW) run one at a
// time on a small work queue so that a slow shell never stalls the window
// thread; a keepalive task checks every few seconds that the icon still
// exists and re-adds it when the shell has lost it.
#include "internal/tray/win_tray.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/tray/icon.h"
#include "internal/tray/menu_logic.h"
#include "internal/tray/win_window.h"
#include "internal/win32/utf16.h"

namespace pelora::tray {
namespace {

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the icon record as 64-bit Windows lays it out");

constexpr UINT kIconID = 100;
constexpr UINT kSystrayMessage = WM_USER + 1;
constexpr UINT kBuildMenuMessage = WM_USER + 2;
constexpr size_t kQueueSize = 32;

std::string SystemMessage(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits) to a GUID; a malformed
// text gives the zero GUID.
GUID ParseGUID(const std::string& s) {
  GUID g{};
  auto hex = [&](size_t pos, size_t n, uint64_t* out) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = pos + i < s.size() ? s[pos + i] : '?';
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v << 4 | unsigned(d);
    }
    *out = v;
    return true;
  };
  uint64_t a, b, c, d, e;
  if (s.size() != 36 || !hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) ||
      !hex(24, 12, &e))
    return g;
  g.Data1 = uint32_t(a);
  g.Data2 = uint16_t(b);
  g.Data3 = uint16_t(c);
  g.Data4[0] = uint8_t(d >> 8);
  g.Data4[1] = uint8_t(d);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(e >> (8 * (5 - i)));
  return g;
}

// Runs queued functions one after another on its own thread; at most
// kQueueSize wait, and a full queue drops its oldest entry.
class WorkQueue {
 public:
  void Start() {
    running_ = true;
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return closed_ || !work_.empty(); });
        if (work_.empty()) return;
        auto fn = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
    });
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (work_.size() >= kQueueSize) work_.pop_front();
      work_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  bool running() const { return running_; }
  // Runs what is queued, then ends the thread.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

struct WinTray::Impl {
  WinTrayOptions opt;
  HANDLE lock = nullptr;
  HINSTANCE instance = nullptr;
  HICON classIcon = nullptr;
  HCURSOR cursor = nullptr;
  std::wstring className;
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> stopRequested{false};
  UINT wmTaskbarCreated = 0;

  // The icon record and what was done with it.
  mutable std::mutex muNID;
  NOTIFYICONDATAW nid{};
  bool nidReady = false;
  std::vector<NotifyCall> calls;

  // The popup menu: handles and IDs are written on the window thread only;
  // the lock lets tests read them.
  mutable std::mutex muMenu;
  HMENU popup = nullptr;
  std::map<UINT, std::string> menuIDMap;
  std::atomic<bool> menuOpen{false};
  RebuildGate rebuild;  // window thread
  TriggerGate trigger;  // window thread

  std::mutex muItems;
  std::vector<MenuItem> items;
  std::mutex muCallback;
  Callback callback;
  std::mutex muTooltip;
  std::string tooltip;
  bool tooltipSet = false;

  std::mutex muImages;
  std::map<std::string, HICON> loadedImages;

  WorkQueue queue;
  std::mutex muKeepalive;
  std::condition_variable keepaliveWake;
  bool keepaliveStop = false;
  std::thread keepalive;
  int keepaliveFailures = 0;  // the queue's thread

  void log(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (opt.log) opt.log(line);
  }

  // One Shell_NotifyIconW call with the record; under muNID.
  bool notifyLocked(DWORD op) {
    if (op == NIM_SETVERSION) nid.uVersion = NOTIFYICON_VERSION_4;
    bool ok = ::Shell_NotifyIconW(op, &nid) != FALSE;
    if (!ok && op == NIM_ADD && (nid.uFlags & NIF_GUID)) {
      // The shell ties an icon's GUID to the program's path; after the
      // program has moved, the GUID is refused. Without it the icon is
      // still shown, identified by window and ID.
      calls.push_back({unsigned(op), ok, nid.uFlags, reinterpret_cast<const char16_t*>(nid.szTip)});
      nid.uFlags &= ~NIF_GUID;
      ok = ::Shell_NotifyIconW(op, &nid) != FALSE;
    }
    calls.push_back({unsigned(op), ok, nid.uFlags, reinterpret_cast<const char16_t*>(nid.szTip)});
    return ok;
  }
  bool notify(DWORD op) {
    std::lock_guard lock(muNID);
    return notifyLocked(op);
  }

  // Modifies the icon on the work queue (at once before the queue runs).
  void modifyAsync() {
    auto modify = [this] {
      std::lock_guard lock(muNID);
      if (notifyLocked(NIM_MODIFY)) notifyLocked(NIM_SETVERSION);
    };
    if (queue.running()) {
      queue.Post(modify);
    } else {
      modify();
    }
  }

  void readd(const char* what) {
    std::lock_guard lock(muNID);
    notifyLocked(NIM_DELETE);
    notifyLocked(NIM_ADD);
    if (!notifyLocked(NIM_SETVERSION))
      log(fmt::format("[tray] {}: setVersion err: {}", what, SystemMessage(::GetLastError())));
    else if (std::string(what) == "taskbarCreated")
      log("[tray] taskbarCreated: icon re-added");
  }

  void applyTooltip(const std::string& text) {
    std::u16string units = TooltipUnits(text);
    {
      std::lock_guard lock(muNID);
      std::fill(std::begin(nid.szTip), std::end(nid.szTip), L'\0');
      std::copy(units.begin(), units.end(), nid.szTip);
      nid.uFlags |= NIF_TIP;
    }
    modifyAsync();
  }

  HICON loadIconFrom(const std::string& path) {
    std::lock_guard lock(muImages);
    if (auto it = loadedImages.find(path); it != loadedImages.end()) return it->second;
    auto icon = static_cast<HICON>(::LoadImageW(nullptr, Wide(path).c_str(), IMAGE_ICON, 0, 0,
                                                LR_LOADFROMFILE | LR_DEFAULTSIZE));
    if (icon) loadedImages[path] = icon;
    return icon;
  }

  base::Status setIcon(const std::string& path) {
    HICON icon = loadIconFrom(path);
    if (!icon) return base::Fail(fmt::format("LoadImageW: {}", SystemMessage(::GetLastError())));
    {
      std::lock_guard lock(muNID);
      nid.hIcon = icon;
      nid.uFlags |= NIF_ICON;
    }
    modifyAsync();
    return {};
  }

  base::Status initInstance() {
    wmTaskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    log(fmt::format("[tray] wmTaskbarCreated={} wmSystrayMessage={}", wmTaskbarCreated,
                    kSystrayMessage));
    instance = ::GetModuleHandleW(nullptr);
    if (!instance) return base::Fail("GetModuleHandleW failed");
    classIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    if (!classIcon) return base::Fail("LoadIconW failed");
    cursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    if (!cursor) return base::Fail("LoadCursorW failed");

    className = Wide(opt.className);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &ObjectWindowProc<Impl>;
    wc.hInstance = instance;
    wc.hIcon = classIcon;
    wc.hIconSm = classIcon;
    wc.hCursor = cursor;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = className.c_str();
    if (!::RegisterClassExW(&wc))
      return base::Fail(
          fmt::format("RegisterClassExW failed: {}", SystemMessage(::GetLastError())));

    HWND w = ::CreateWindowExW(0, className.c_str(), L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                               instance, this);
    if (!w) {
      ::UnregisterClassW(className.c_str(), instance);
      return base::Fail("CreateWindowExW failed");
    }
    ::ShowWindow(w, SW_HIDE);
    ::UpdateWindow(w);
    log(fmt::format("[tray] sizeof(NOTIFYICONDATA)={} (expect 976 on amd64)",
                    sizeof(NOTIFYICONDATAW)));

    std::lock_guard lock(muNID);
    nid = NOTIFYICONDATAW{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kIconID;
    nid.uFlags = NIF_MESSAGE | NIF_GUID;
    nid.uCallbackMessage = kSystrayMessage;
    nid.guidItem = ParseGUID(opt.guid);
    if (!notifyLocked(NIM_ADD)) {
      DWORD err = ::GetLastError();
      ::DestroyWindow(w);
      ::UnregisterClassW(className.c_str(), instance);
      return base::Fail(fmt::format("NIM_ADD failed: {}", SystemMessage(err)));
    }
    nidReady = true;
    log("[tray] NIM_ADD success");
    if (notifyLocked(NIM_SETVERSION))
      log("[tray] setVersion success");
    else
      log(fmt::format("[tray] setVersion failed: {}", SystemMessage(::GetLastError())));
    window = w;
    return {};
  }

  base::Status createMenu() {
    HMENU m = ::CreatePopupMenu();
    if (!m) return base::Fail("CreatePopupMenu failed");
    MENUINFO mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIM_APPLYTOSUBMENUS;
    if (!::SetMenuInfo(m, &mi)) {
      ::DestroyMenu(m);
      return base::Fail("SetMenuInfo failed");
    }
    std::lock_guard lock(muMenu);
    popup = m;
    return {};
  }

  void buildMenu() {
    std::vector<MenuItem> list;
    {
      std::lock_guard lock(muItems);
      list = items;
    }
    HMENU old;
    {
      std::lock_guard lock(muMenu);
      old = popup;
      popup = nullptr;
      menuIDMap.clear();
    }
    if (old) ::DestroyMenu(old);
    HMENU m = ::CreatePopupMenu();
    if (!m) {
      log("[tray] buildMenu: CreatePopupMenu failed");
      return;
    }
    std::map<UINT, std::string> ids;
    std::vector<int> commands = AssignCommandIDs(list);
    UINT position = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const MenuItem& item = list[i];
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.wID = UINT(commands[i]);
      std::wstring label = Wide(item.Label);
      if (item.Separator) {
        info.fMask = MIIM_FTYPE | MIIM_ID;
        info.fType = MFT_SEPARATOR;
        if (!::InsertMenuItemW(m, position, TRUE, &info)) {
          log("[tray] InsertMenuItemW separator failed");
          continue;
        }
      } else {
        info.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE;
        info.fType = MFT_STRING;
        info.fState = (item.Disabled ? MFS_DISABLED : 0) | (item.Checked ? MFS_CHECKED : 0);
        info.dwTypeData = label.data();
        info.cch = UINT(label.size());
        if (!::InsertMenuItemW(m, position, TRUE, &info)) {
          log("[tray] InsertMenuItemW failed");
          continue;
        }
        ids[info.wID] = item.ID;
      }
      ++position;
    }
    std::lock_guard lock(muMenu);
    popup = m;
    menuIDMap = std::move(ids);
  }

  void requestRebuild() {
    if (rebuild.Request()) {
      log("[tray] wmBuildMenu -> rebuild");
      buildMenu();
    } else {
      log("[tray] wmBuildMenu deferred (menu open)");
    }
  }

  void bringToForeground(HWND w) {
    HWND fg = ::GetForegroundWindow();
    if (fg && ::IsHungAppWindow(fg)) {
      log("[tray] showMenu: foreground window hung, skip fg switch");
      return;
    }
    DWORD self = ::GetCurrentThreadId();
    DWORD other = fg ? ::GetWindowThreadProcessId(fg, nullptr) : 0;
    if (fg && fg != w && other != 0 && other != self) {
      ::AttachThreadInput(self, other, TRUE);
      ::SetForegroundWindow(w);
      ::BringWindowToTop(w);
      ::AttachThreadInput(self, other, FALSE);
    } else {
      ::SetForegroundWindow(w);
    }
  }

  void showMenu() {
    if (rebuild.open()) {
      log("[tray] showMenu: menu already open, ignore");
      return;
    }
    auto current = [&] {
      std::lock_guard lock(muMenu);
      return popup;
    };
    if (!current()) {
      log("[tray] showMenu: no popup menu, rebuilding");
      buildMenu();
      if (!current()) {
        log("[tray] showMenu: menu still missing, giving up");
        return;
      }
    }
    POINT pt;
    if (!::GetCursorPos(&pt)) {
      log("[tray] showMenu: GetCursorPos failed");
      return;
    }
    HWND w = window;
    ::AllowSetForegroundWindow(ASFW_ANY);
    bringToForeground(w);
    ::PostMessageW(w, WM_NULL, 0, 0);
    rebuild.MenuOpened();
    menuOpen = true;
    BOOL res =
        ::TrackPopupMenu(current(), TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, w, nullptr);
    menuOpen = false;
    bool deferred = rebuild.MenuClosed();
    log(fmt::format("[tray] showMenu: track res={:#x} at ({},{})", unsigned(res), pt.x, pt.y));
    ::PostMessageW(w, WM_NULL, 0, 0);
    if (deferred) {
      log("[tray] running deferred rebuild");
      buildMenu();
    }
  }

  void menuTrigger(const char* source) {
    if (!trigger.Open(TriggerGate::Clock::now())) {
      log(fmt::format("[tray] {} -> showMenu SUPPRESSED (duplicate trigger within 600ms)", source));
      return;
    }
    log(fmt::format("[tray] {} -> showMenu", source));
    showMenu();
  }

  void onCommand(UINT id) {
    log(fmt::format("[tray] WM_COMMAND: menuID={}", id));
    std::string item;
    {
      std::lock_guard lock(muMenu);
      auto it = menuIDMap.find(id);
      if (it == menuIDMap.end()) {
        log(fmt::format("[tray] no menuID {} in map", id));
        return;
      }
      item = it->second;
    }
    log(fmt::format("[tray] callback: itemID=\"{}\"", item));
    Callback cb;
    {
      std::lock_guard lock(muCallback);
      cb = callback;
    }
    if (cb) cb(item);
  }

  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_DESTROY: {
        // At once, not queued: the shell may drop a window's icons itself
        // once the window is gone, and then refuses the delete.
        std::lock_guard lock(muNID);
        notifyLocked(NIM_DELETE);
        nidReady = false;
        window = nullptr;
        ::PostQuitMessage(0);
        return 0;
      }
      case WM_CLOSE:
        ::DestroyWindow(w);
        ::UnregisterClassW(className.c_str(), instance);
        return 0;
      case WM_ENDSESSION:
        notify(NIM_DELETE);
        return 0;
      case WM_COMMAND:
        onCommand(LOWORD(wp));
        return 0;
      case kBuildMenuMessage:
        requestRebuild();
        return 0;
      case kSystrayMessage: {
        UINT event = LOWORD(lp);
        log(fmt::format("[tray] tray msg=0x{:04X} wParam=0x{:X}", event, wp));
        if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP)
          menuTrigger("right-click");
        else if (event == WM_LBUTTONUP || event == NIN_SELECT)
          menuTrigger("left-click");
        return 0;
      }
      default:
        if (msg == wmTaskbarCreated && wmTaskbarCreated != 0) {
          log("[tray] TaskbarCreated -> re-add icon");
          queue.Post([this] { readd("taskbarCreated"); });
          return 0;
        }
        return ::DefWindowProcW(w, msg, wp, lp);
    }
  }

  void startKeepalive() {
    keepaliveStop = false;
    keepalive = std::thread([this] {
      std::unique_lock lock(muKeepalive);
      while (!keepaliveWake.wait_for(lock, opt.keepalive, [&] { return keepaliveStop; })) {
        queue.Post([this] { keepaliveCheck(); });
      }
    });
  }

  void keepaliveCheck() {
    std::lock_guard lock(muNID);
    if (!nidReady) return;
    if (notifyLocked(NIM_MODIFY)) {
      keepaliveFailures = 0;
      notifyLocked(NIM_SETVERSION);
      return;
    }
    ++keepaliveFailures;
    log(fmt::format("[tray] keepalive: modify failed ({}): {}", keepaliveFailures,
                    SystemMessage(::GetLastError())));
    if (keepaliveFailures < 2) return;
    log("[tray] keepalive: icon lost, re-adding");
    notifyLocked(NIM_DELETE);
    notifyLocked(NIM_ADD);
    if (!notifyLocked(NIM_SETVERSION))
      log(fmt::format("[tray] keepalive: setVersion err: {}", SystemMessage(::GetLastError())));
    keepaliveFailures = 0;
  }

  void stopKeepalive() {
    {
      std::lock_guard lock(muKeepalive);
      keepaliveStop = true;
    }
    keepaliveWake.notify_all();
    if (keepalive.joinable()) keepalive.join();
  }

  // Releases what Run made, after its loop or a failed start.
  void teardown() {
    stopKeepalive();
    queue.Close();
    HWND w = window.exchange(nullptr);
    if (w) {
      ::DestroyWindow(w);
      ::UnregisterClassW(className.c_str(), instance);
    }
    {
      std::lock_guard lock(muMenu);
      if (popup) ::DestroyMenu(popup);
      popup = nullptr;
      menuIDMap.clear();
    }
    std::lock_guard lock(muImages);
    for (auto& [path, icon] : loadedImages) ::DestroyIcon(icon);
    loadedImages.clear();
  }

  base::Status claim() {
    if (lock) return {};
    std::wstring lockName = Wide(opt.lockName);
    HANDLE h = ::CreateMutexW(nullptr, FALSE, lockName.c_str());
    if (h && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(h);
      return base::Fail(opt.alreadyRunning);
    }
    lock = h;  // kept until the tray object ends
    return {};
  }

  base::Status run() {
    if (auto st = claim(); !st) return st;
    log("[tray] === Tray log started ===");
    queue.Start();
    if (auto st = initInstance(); !st) {
      teardown();
      return base::Fail("initInstance failed: " + st.error().message());
    }
    if (auto st = createMenu(); !st) {
      teardown();
      return base::Fail("createMenu failed: " + st.error().message());
    }
    std::string file = opt.iconFile;
    if (file.empty())
      file = findIconFile(opt.selfDir, opt.home, [this](const std::string& l) { log(l); });
    if (!file.empty()) {
      if (auto st = setIcon(file); st)
        log("[tray] icon set from " + file);
      else
        log("[tray] setIcon err: " + st.error().message());
    }
    {
      std::string tip;
      bool set;
      {
        std::lock_guard lock(muTooltip);
        tip = tooltip;
        set = tooltipSet;
      }
      if (set) applyTooltip(tip);
    }
    buildMenu();
    startKeepalive();
    HWND w = window;
    if (stopRequested) ::PostMessageW(w, WM_CLOSE, 0, 0);
    log(fmt::format("[tray] entering message loop, window=0x{:X}", reinterpret_cast<uintptr_t>(w)));
    base::Status result;
    MSG msg;
    for (;;) {
      BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
      if (r == -1) {
        std::string err = SystemMessage(::GetLastError());
        log("[tray] message loop error: " + err);
        result = base::Fail(err);
        break;
      }
      if (r == 0) {
        log("[tray] WM_QUIT received, exiting");
        break;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    teardown();
    return result;
  }
};

WinTray::WinTray(WinTrayOptions o) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(o); }

WinTray::~WinTray() {
  if (impl_->lock) ::CloseHandle(impl_->lock);
}

base::Status WinTray::Claim() { return impl_->claim(); }

base::Status WinTray::Run() { return impl_->run(); }

void WinTray::SetCallback(Callback cb) {
  std::lock_guard lock(impl_->muCallback);
  impl_->callback = std::move(cb);
}

void WinTray::SetMenu(std::vector<MenuItem> items) {
  {
    std::lock_guard lock(impl_->muItems);
    impl_->items = std::move(items);
  }
  if (HWND w = impl_->window) ::PostMessageW(w, kBuildMenuMessage, 0, 0);
}

void WinTray::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(impl_->muTooltip);
    impl_->tooltip = text;
    impl_->tooltipSet = true;
  }
  bool ready;
  {
    std::lock_guard lock(impl_->muNID);
    ready = impl_->nidReady;
  }
  if (ready) impl_->applyTooltip(text);
}

void WinTray::Stop() {
  impl_->stopRequested = true;
  if (HWND w = impl_->window) ::PostMessageW(w, WM_CLOSE, 0, 0);
}

void* WinTray::window() const { return impl_->window.load(); }

void* WinTray::popupMenu() const {
  std::lock_guard lock(impl_->muMenu);
  return impl_->popup;
}

bool WinTray::menuOpen() const { return impl_->menuOpen; }

std::vector<NotifyCall> WinTray::notifyCalls() const {
  std::lock_guard lock(impl_->muNID);
  return impl_->calls;
}

}  // namespace pelora::tray
