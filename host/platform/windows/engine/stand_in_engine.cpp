// Stand-in of the user-interface engine: enough to link and run the host. It
// draws each frame (the app's background and the program name) into an
// off-screen bitmap, so frames are drawn while the window is still hidden,
// and runs the next-frame callback after one. It has no app module; with
// VELMARTH_HOST_SELF_TEST set it plays a scripted app instead (self_test.h).

#include "engine/engine.h"
#include "engine/self_test.h"

#include <cstdio>
#include <map>
#include <utility>

namespace velmarth::engine {

namespace {

// The class is registered once per process by CreateViewWindow.
constexpr wchar_t kViewClass[] = L"VelmarthEngineView";
// Private messages posted to the view: one draws the frame, the other runs the after-frame work as
// a separate step from the message loop.
constexpr UINT kDrawFrame = WM_APP + 1;
constexpr UINT kFrameDrawn = WM_APP + 2;

constexpr COLORREF kBackground = RGB(0x09, 0x0B, 0x09);
constexpr COLORREF kAccent = RGB(0x16, 0xFB, 0x7B);

// The running executable's folder with its trailing separator, e.g. C:\App\host.exe gives C:\App\;
// empty when the path has no separator.
std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    const auto slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

// Drive-letter paths and paths that start with a slash or backslash count as absolute; anything
// else is joined to the program folder.
bool IsAbsolute(const std::wstring& path)
{
    return (path.size() > 1 && path[1] == L':') || (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

// The system's message font from the non-client metrics; null when the query fails, and DrawFrame
// then uses the DC's default font.
HFONT CreateMessageFont()
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    return nullptr;
}

// One object serves as both Engine and View and is owned by the ViewController; it owns the
// messenger, the registrars, the self test and the frame's GDI objects.
class StandInEngine final : public Engine, public View {
public:
    StandInEngine()
    {
        font_ = CreateMessageFont();
        // The self test keeps references to messenger_ and registrar_order_; both are declared
        // before self_test_, so they outlive it.
        self_test_ = SelfTest::FromEnvironment(messenger_, registrar_order_);
    }

    ~StandInEngine() override
    {
        // The self test goes first because its destructor still kills timers on the view window
        // and writes to the log.
        self_test_.reset();
        if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
        if (frame_ != nullptr) DeleteObject(frame_);
        if (font_ != nullptr) DeleteObject(font_);
    }

    bool CreateViewWindow(int width, int height)
    {
        // Registered once per process; a failed registration leaves the flag false, so the next
        // call tries again.
        static bool registered = false;
        if (!registered) {
            WNDCLASSW viewClass{};
            viewClass.lpfnWndProc = ViewProc;
            viewClass.hInstance = GetModuleHandleW(nullptr);
            viewClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
            viewClass.lpszClassName = kViewClass;
            registered = RegisterClassW(&viewClass) != 0;
        }
        // Parked under the message-only window until the host embeds it.
        window_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, width, height,
                                  HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
        return window_ != nullptr;
    }

    // Engine
    Messenger* messenger() override { return &messenger_; }

    // Creates a registrar on the first request and records the name. A repeated name returns the
    // same registrar and is not recorded again, so registrar_order_ lists each plug-in once, in
    // first-request order.
    PluginRegistrar* GetRegistrarForPlugin(const std::string& plugin_name) override
    {
        auto& registrar = registrars_[plugin_name];
        if (!registrar) {
            registrar = std::make_unique<PluginRegistrar>(plugin_name, &messenger_);
            registrar_order_.push_back(plugin_name);
        }
        return registrar.get();
    }

    // Replaces any pending callback; only the latest one runs.
    void SetNextFrameCallback(std::function<void()> callback) override { next_frame_ = std::move(callback); }

    // Swaps the font, then schedules a frame, so the next frame is drawn with the new font.
    void ReloadSystemFonts() override
    {
        if (font_ != nullptr) DeleteObject(font_);
        font_ = CreateMessageFont();
        if (self_test_) self_test_->FontsReloaded();
        ScheduleFrame();
    }

    // View
    HWND GetNativeWindow() override { return window_; }

    void ScheduleFrame()
    {
        // Posted, so each request made before the loop runs draws its own frame; nothing is
        // scheduled while there is no view window.
        if (window_ != nullptr) PostMessageW(window_, kDrawFrame, 0, 0);
    }

    // Never claims a message: the result is always nullopt, so the host handles every top-level
    // message itself.
    std::optional<LRESULT> TopLevelMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (self_test_) self_test_->TopLevelMessage(window, message, wparam, lparam);
        return std::nullopt;
    }

private:
    static LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // WM_NCCREATE carries the `this` passed to CreateWindowExW; storing it in GWLP_USERDATA
        // lets later messages reach the instance.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<StandInEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Messages that arrive before the pointer is stored, and WM_NCCREATE itself, go straight
        // to DefWindowProcW.
        if (self != nullptr && message != WM_NCCREATE) {
            switch (message) {
            case kDrawFrame:
                self->DrawFrame();
                return 0;
            case kFrameDrawn:
                self->FrameDrawn();
                return 0;
            // Any resize redraws the off-screen frame at the new client size.
            case WM_SIZE:
                self->ScheduleFrame();
                return 0;
            case WM_PAINT:
                self->Paint();
                return 0;
            case WM_ERASEBKGND:
                // No background erase: Paint covers the window with the frame bitmap.
                return 1;
            case WM_NCDESTROY:
                // Unlinks the instance on final destruction, so late messages find no instance and
                // the destructor sees the view as gone.
                SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                self->window_ = nullptr;
                break;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void DrawFrame()
    {
        RECT area{};
        GetClientRect(window_, &area);
        // A client area of zero size still gets a 1 x 1 bitmap, so the frame and its callback
        // still happen.
        const int width = area.right > 0 ? area.right : 1;
        const int height = area.bottom > 0 ? area.bottom : 1;

        const HDC screen = GetDC(window_);
        const HDC target = CreateCompatibleDC(screen);
        // Made compatible with the screen DC, because a fresh memory DC would give a monochrome
        // bitmap.
        const HBITMAP frame = CreateCompatibleBitmap(screen, width, height);
        ReleaseDC(window_, screen);
        const HGDIOBJ previous = SelectObject(target, frame);

        const HBRUSH background = CreateSolidBrush(kBackground);
        const RECT whole{0, 0, width, height};
        FillRect(target, &whole, background);
        DeleteObject(background);
        SetBkMode(target, TRANSPARENT);
        SetTextColor(target, kAccent);
        // The old font is restored only when a font was selected.
        const HGDIOBJ previousFont = font_ != nullptr ? SelectObject(target, font_) : nullptr;
        RECT text = whole;
        DrawTextW(target, L"Velmarth Chat", -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (previousFont != nullptr) SelectObject(target, previousFont);

        SelectObject(target, previous);
        DeleteDC(target);
        // The old frame is freed only after the new one is complete.
        if (frame_ != nullptr) DeleteObject(frame_);
        frame_ = frame;
        // FALSE means no erase; the repaint copies the new bitmap.
        InvalidateRect(window_, nullptr, FALSE);
        // The after-frame work runs as its own message, after this frame is stored and
        // invalidated.
        PostMessageW(window_, kFrameDrawn, 0, 0);
    }

    void FrameDrawn()
    {
        if (next_frame_) {
            // Moved out and cleared before the call, so a callback that sets a new next-frame
            // callback keeps it for the following frame.
            const std::function<void()> callback = std::move(next_frame_);
            next_frame_ = nullptr;
            callback();
        }
        // The self test hears of every frame but acts only on the first.
        if (self_test_) self_test_->FrameDrawn(window_);
    }

    void Paint()
    {
        PAINTSTRUCT paint;
        const HDC target = BeginPaint(window_, &paint);
        if (frame_ != nullptr) {
            const HDC source = CreateCompatibleDC(target);
            const HGDIOBJ previous = SelectObject(source, frame_);
            BITMAP size{};
            GetObjectW(frame_, sizeof(size), &size);
            // Copies the bitmap at its own size; if the window has grown since, the new area stays
            // unpainted until the frame scheduled by WM_SIZE is drawn.
            BitBlt(target, 0, 0, size.bmWidth, size.bmHeight, source, 0, 0, SRCCOPY);
            SelectObject(source, previous);
            DeleteDC(source);
        }
        EndPaint(window_, &paint);
    }

    Messenger messenger_;
    std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
    std::vector<std::string> registrar_order_;
    std::function<void()> next_frame_;
    HWND window_ = nullptr;
    HBITMAP frame_ = nullptr;
    HFONT font_ = nullptr;
    std::unique_ptr<SelfTest> self_test_;
};

}  // namespace

// Builds each path as folder, backslash and a fixed name, e.g. "data" beside C:\App\host.exe gives
// C:\App\data\assets; the entry point and its arguments stay empty.
Project::Project(const std::wstring& folder)
{
    const std::wstring base = (IsAbsolute(folder) ? std::wstring() : ProgramFolder()) + folder + L"\\";
    assets_path_ = base + L"assets";
    icu_data_path_ = base + L"icudtl.dat";
    app_module_path_ = base + L"app.so";
}

struct ViewController::Impl {
    std::unique_ptr<StandInEngine> engine;
    bool has_view = false;
};

// The project is not read here; whether the view window was created decides what view() returns.
ViewController::ViewController(int width, int height, const Project&) : impl_(std::make_unique<Impl>())
{
    impl_->engine = std::make_unique<StandInEngine>();
    impl_->has_view = impl_->engine->CreateViewWindow(width, height);
}

ViewController::~ViewController() = default;

Engine* ViewController::engine() { return impl_->engine.get(); }

// Null when the view window could not be created, while engine() still returns the engine.
View* ViewController::view() { return impl_->has_view ? impl_->engine.get() : nullptr; }

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    return impl_->engine->TopLevelMessage(window, message, wparam, lparam);
}

void ViewController::ForceRedraw() { impl_->engine->ScheduleFrame(); }

UINT GetDpiForMonitor(HMONITOR monitor)
{
    // Shcore exists from Windows 8.1 on; before it every monitor has the
    // system DPI.
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
        using QueryFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
        auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0;
        UINT y = 0;
        // An x value of zero counts as failure and falls through to the system DPI; the library is
        // freed before the result is used.
        const bool found = query != nullptr && SUCCEEDED(query(monitor, 0 /* effective DPI */, &x, &y)) && x != 0;
        FreeLibrary(shcore);
        if (found) return x;
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    // A non-positive value from the screen DC falls back to 96.
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Flushes both C streams; nothing else is redirected here.
void ResyncOutputStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velmarth::engine
