#pragma once
// The main window: runs the engine's view in its client area, registers the
// native plug-ins, shows itself once the first frame is drawn and answers the
// screen-guard channel.

#include "engine/engine.h"
#include "win32_window.h"

#include <memory>

namespace velmarth::win32 {

class HostWindow : public Win32Window {
public:
    explicit HostWindow(const engine::Project& project);
    ~HostWindow() override;

protected:
    bool Created() override;
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    void Destroying() override;

private:
    void HandleScreenGuardCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

    engine::Project project_;
    std::unique_ptr<engine::ViewController> view_controller_;
    std::unique_ptr<engine::MethodChannel> screen_guard_channel_;
};

}  // namespace velmarth::win32
