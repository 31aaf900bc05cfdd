/*
 * Ties one Win32 top-level window to an object. Create registers the shared class on first use,
 * scales the 96-dpi placement for the nearest monitor and passes this to CreateWindowExW.
 * WindowProc stores that pointer in the window's user data during WM_NCCREATE, so later messages
 * reach the virtual HandleMessage. That handler keeps an embedded child sized and focused, follows
 * DPI changes and re-reads the dark-mode setting. Destroy and WM_DESTROY both clear window_ before
 * anything else, and the class is unregistered once no object remains.
 */
#include "win32_window.h"

#include "engine/engine.h"

#include <dwmapi.h>

namespace velmarth::win32 {

namespace {

// Older SDK headers (mingw's among them) lack this attribute; Windows 10 20H1
// and later read it.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// HandleMessage answers this message by re-applying the dark-mode title bar.
constexpr UINT kDwmColorizationColorChanged = 0x0320;

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightTheme[] = L"AppsUseLightTheme";

// Non-client areas scale with the monitor only when asked (Windows 10 1607+;
// looked up so older systems still start).
void EnableNonClientScaling(HWND window)
{
    // LoadLibraryW on a module already in the process only raises its reference count, so the
    // FreeLibrary below leaves User32 loaded; a null module or a missing export makes the call a
    // no-op.
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (user32 == nullptr) return;
    using EnableFn = BOOL(WINAPI*)(HWND);
    auto enable =
        reinterpret_cast<EnableFn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) enable(window);
    FreeLibrary(user32);
}

}  // namespace

// Counts constructed objects, not live HWNDs: the constructor raises it and the destructor lowers
// it before calling Destroy, so the class is unregistered only once the count is back to 0.
int Win32Window::live_windows_ = 0;
bool Win32Window::class_registered_ = false;

void ApplyDarkMode(HWND window)
{
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    // RRF_RT_REG_DWORD accepts only a DWORD value; a missing value or another type fails the read,
    // and the title bar keeps whatever mode it had.
    const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD, nullptr,
                                      &lightTheme, &size);
    if (read != ERROR_SUCCESS) return;
    // AppsUseLightTheme 0 means apps are dark, so 0 gives TRUE and 1 gives FALSE.
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

Win32Window::Win32Window() { ++live_windows_; }

Win32Window::~Win32Window()
{
    --live_windows_;
    Destroy();
}

void Win32Window::RegisterWindowClass()
{
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kProgramIconId));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = HostWindowClass;
    RegisterClassW(&windowClass);
}

void Win32Window::UnregisterWindowClass() { UnregisterClassW(HostWindowClass, GetModuleHandleW(nullptr)); }

bool Win32Window::Create(const std::wstring& title, Point origin, Size size)
{
    // A second Create on the same object tears down the earlier window first.
    Destroy();

    if (!class_registered_) {
        RegisterWindowClass();
        class_registered_ = true;
    }

    const POINT target{origin.x, origin.y};
    const HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const Placement placement = ScaleForDpi(origin, size, engine::GetDpiForMonitor(monitor));

    // Passing this as the creation parameter lets WindowProc bind the HWND to this object; window_
    // is set there, during this call.
    const HWND window =
        CreateWindowExW(0, HostWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, placement.origin.x, placement.origin.y,
                        placement.size.width, placement.size.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) return false;

    ApplyDarkMode(window);
    // The subclass hook decides the result; the base version returns true.
    return Created();
}

bool Win32Window::Show() { return ShowWindow(window_, SW_SHOWNORMAL) != 0; }

void Win32Window::Destroy()
{
    Destroying();
    if (window_ != nullptr) {
        // Cleared first: the destroy message below must not destroy again.
        const HWND window = window_;
        window_ = nullptr;
        DestroyWindow(window);
    }
    // Example: with two objects, destroying the first leaves the count at 1 and the class stays;
    // destroying the second brings it to 0 and unregisters the class.
    if (live_windows_ == 0 && class_registered_) {
        UnregisterWindowClass();
        class_registered_ = false;
    }
}

void Win32Window::EmbedChild(HWND content)
{
    child_content_ = content;
    SetParent(content, window_);
    const RECT frame = ClientRect();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

void Win32Window::QuitWhenClosed(bool quit) { quit_on_close_ = quit; }

RECT Win32Window::ClientRect() const
{
    RECT frame{};
    // Before Create, window_ is null and the call fails, leaving the zero-initialised rectangle,
    // so a child would be sized 0 by 0.
    GetClientRect(window_, &frame);
    return frame;
}

bool Win32Window::Created() { return true; }

void Win32Window::Destroying() {}

Win32Window* Win32Window::FromHandle(HWND window)
{
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Messages sent before WM_NCCREATE find no pointer in the user data and go straight to
    // DefWindowProcW.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        EnableNonClientScaling(window);
        self->window_ = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (Win32Window* self = FromHandle(window)) return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // The HWND is already being destroyed, so window_ is cleared first; Destroy then only runs
        // the Destroying hook and the class check.
        window_ = nullptr;
        Destroy();
        if (quit_on_close_) PostQuitMessage(0);
        return 0;

    case WM_DPICHANGED: {
        // lparam points to the rectangle the system suggests for the new DPI; applying it resizes
        // the window to match.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }

    case WM_SIZE:
        if (child_content_ != nullptr) {
            const RECT frame = ClientRect();
            MoveWindow(child_content_, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;

    case WM_ACTIVATE:
        if (child_content_ != nullptr) SetFocus(child_content_);
        return 0;

    case kDwmColorizationColorChanged:
        ApplyDarkMode(window);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace velmarth::win32
