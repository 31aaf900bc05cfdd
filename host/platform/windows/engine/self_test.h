#pragma once
// A scripted stand-in of the app module for testing the host program as a
// whole (under Wine on the build machine). Switched on by the environment
// variable VELMARTH_HOST_SELF_TEST, which names a log file; the script:
//   1. after the first frame: logs the plug-in order, the window's placement,
//      whether it is shown and whether the view fills it; sends it a font
//      change and a DPI change as the system would; sends the screen-guard
//      calls the app can send and logs each answer with the window's display
//      affinity after it;
//   2. minimises the window and logs "ready": a second start may come now;
//   3. when the window is restored, logs "restored" and, once it is in the
//      foreground (or after 10 s), whether it is, then closes it; after 30 s
//      without a restore it logs "timeout" and closes it.

#include "engine/messenger.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace velmarth::engine {

class SelfTest {
public:
    // Null unless the switch is set.
    static std::unique_ptr<SelfTest> FromEnvironment(Messenger& messenger,
                                                     const std::vector<std::string>& registrar_order);
    ~SelfTest();

    void FrameDrawn(HWND view);
    void FontsReloaded();
    void TopLevelMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    SelfTest(std::wstring log_path, Messenger& messenger, const std::vector<std::string>& registrar_order);
    void Log(const std::string& line) const;
    static std::string Placement(HWND window);
    void LogViewFills() const;
    void RunScreenGuardCalls(HWND root);
    // Logs and closes once `root` is in the foreground or the polls run out.
    bool PollForeground(HWND root);
    static void CALLBACK OnTimer(HWND window, UINT message, UINT_PTR id, DWORD time);

    std::wstring log_path_;
    Messenger& messenger_;
    const std::vector<std::string>& registrar_order_;
    HWND view_ = nullptr;
    HWND root_ = nullptr;
    bool started_ = false;
    bool ready_ = false;
    bool finished_ = false;
    int foreground_polls_ = 0;
};

}  // namespace velmarth::engine
