// velmarth_chat for Windows: one instance per logon session, the main window
// with the engine's view, and the message loop until that window closes.

#include "engine/engine.h"
#include "host_window.h"
#include "startup.h"

#include <windows.h>
#include <objbase.h>

namespace {

constexpr wchar_t kSingleInstanceMutex[] = L"Local\\VelmarthChatSingleInstance";
constexpr wchar_t kWindowTitle[] = L"Velmarth Chat";

// The running instance comes forward; nothing is handed over to it.
void BringFirstInstanceForward()
{
    const HWND first = FindWindowW(velmarth::win32::HostWindowClass, kWindowTitle);
    if (first == nullptr) return;
    ShowWindow(first, IsIconic(first) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(first);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    using namespace velmarth;

    // Held, never closed, until the process ends. When the call fails
    // altogether this run goes on without the guard.
    const HANDLE instanceMutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
    if (instanceMutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        BringFirstInstanceForward();
        return EXIT_SUCCESS;
    }

    // Output goes to the console of a parent that has one; a debugger without
    // one gets a new console.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) win32::OpenDebugConsole();

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    engine::Project project(L"data");
    project.set_entrypoint_arguments(win32::CommandLineArgumentsUtf8());

    win32::HostWindow window(project);
    if (!window.Create(kWindowTitle, win32::Point{10, 10}, win32::Size{1280, 720})) return EXIT_FAILURE;
    window.QuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return EXIT_SUCCESS;
}
