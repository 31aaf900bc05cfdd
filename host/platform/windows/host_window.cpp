/*
 * Hosts the engine's view in a Win32 top-level window. Created builds the view controller at the
 * client size, registers the native plug-ins, embeds the view as a child window and opens the
 * screen-guard channel. It then keeps the window hidden until the engine's next frame.
 * HandleMessage offers each message to the view controller first and otherwise hands it to the
 * base window.
 */
#include "host_window.h"

#include "native_plugins.h"

#include <optional>

namespace velmarth::win32 {

namespace {

constexpr UINT kFontChange = 0x001D;  // WM_FONTCHANGE

}  // namespace

HostWindow::HostWindow(const engine::Project& project) : project_(project) {}

HostWindow::~HostWindow()
{
    // The channel goes first because it was built on the engine's messenger, so it must be
    // released while that engine still exists; after Destroying both pointers are already null and
    // these resets do nothing.
    screen_guard_channel_.reset();
    view_controller_.reset();
}

bool HostWindow::Created()
{
    if (!Win32Window::Created()) return false;

    const RECT frame = ClientRect();
    // The view matches the client area, e.g. a rect of 0,0 to 1280,720 gives a 1280 by 720 view.
    view_controller_ =
        std::make_unique<engine::ViewController>(frame.right - frame.left, frame.bottom - frame.top, project_);
    // A missing engine or view means start-up failed, and the window reports the failure instead
    // of running without content.
    if (view_controller_->engine() == nullptr || view_controller_->view() == nullptr) return false;

    RegisterNativePlugins(view_controller_->engine());
    EmbedChild(view_controller_->view()->GetNativeWindow());

    screen_guard_channel_ =
        std::make_unique<engine::MethodChannel>(view_controller_->engine()->messenger(), kScreenGuardChannel);
    screen_guard_channel_->SetMethodCallHandler(
        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
            HandleScreenGuardCall(call, std::move(result));
        });

    // Hidden until the engine has something to show: no blank flash at start.
    view_controller_->engine()->SetNextFrameCallback([this] { Show(); });
    // Requests a frame so that the next-frame callback above runs and the window appears.
    view_controller_->ForceRedraw();
    return true;
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (view_controller_) {
        // A value means the view controller consumed the message, so the base window must not
        // process it as well.
        if (const std::optional<LRESULT> handled =
                view_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam))
            return *handled;
    }
    // The engine reloads fonts here because installed system fonts changed while it was running.
    if (message == kFontChange && view_controller_) view_controller_->engine()->ReloadSystemFonts();
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void HostWindow::Destroying()
{
    screen_guard_channel_.reset();
    view_controller_.reset();
}

void HostWindow::HandleScreenGuardCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result)
{
    // Adapts SetWindowDisplayAffinity to the SetDisplayAffinity shape: nullopt on success,
    // otherwise the system error read right after the failing call.
    const SetDisplayAffinity setAffinity = [this](std::uint32_t affinity) -> std::optional<std::uint32_t> {
        if (SetWindowDisplayAffinity(WindowHandle(), affinity)) return std::nullopt;
        return static_cast<std::uint32_t>(GetLastError());
    };
    AnswerScreenGuardCall(call, setAffinity, *result);
}

}  // namespace velmarth::win32
