#pragma once
// A DPI-aware top-level window whose client area is filled by one child
// window. Subclasses hook in through Created, HandleMessage and Destroying.

#include "host_rules.h"

#include <windows.h>

#include <string>

namespace velmarth::win32 {

// A second start finds the first instance by this class and the title.
inline constexpr wchar_t HostWindowClass[] = L"VelmarthChatHostWindow";
inline constexpr WORD kProgramIconId = 101;

// Follows the user's Windows app mode: a dark title bar while apps are dark.
void ApplyDarkMode(HWND window);

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window hidden, at `origin` and `size` given at 96 dpi and
    // scaled for the monitor nearest to `origin`.
    bool Create(const std::wstring& title, Point origin, Size size);
    // Whether the window was visible before.
    bool Show();
    void Destroy();
    // `content` becomes the only child and fills the client area.
    void EmbedChild(HWND content);
    void QuitWhenClosed(bool quit);
    HWND WindowHandle() const { return window_; }
    RECT ClientRect() const;

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool Created();
    virtual void Destroying();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static Win32Window* FromHandle(HWND window);
    static void RegisterWindowClass();
    static void UnregisterWindowClass();

    bool quit_on_close_ = false;
    HWND window_ = nullptr;
    HWND child_content_ = nullptr;

    static int live_windows_;
    static bool class_registered_;
};

}  // namespace velmarth::win32
