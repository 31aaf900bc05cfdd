/*
 * Runs a fixed script against the host's window and screen-guard channel, and appends each
 * observation to the log file as one line. The engine calls FrameDrawn after each frame,
 * FontsReloaded on a font reload and TopLevelMessage for each top-level window message. Only the
 * first frame starts the script, and messages count only after it has logged "ready". Two timers
 * on the view window then end the run: the timeout and the foreground poll. A static callback
 * handles both and reaches the instance through the file-wide `active` pointer.
 */
#include "engine/self_test.h"

#include "host_rules.h"

#include <cstdio>
#include <cstdlib>

namespace velmarth::engine {

namespace {

// Both timer ids live on the same view window and must differ; the timeout is 30 s.
constexpr UINT_PTR kTimeoutTimer = 1;
constexpr UINT_PTR kFinishTimer = 2;
constexpr UINT kTimeoutMs = 30000;
// The second instance restores first and activates after: the foreground is
// polled for a while rather than read once.
constexpr UINT kForegroundPollMs = 100;
// 100 polls of 100 ms each give the foreground 10 s before the result is logged anyway.
constexpr int kForegroundPolls = 100;

// Holds the most recently constructed instance until its destructor clears it; OnTimer, a plain
// callback, has no other way to reach the instance.
SelfTest* active = nullptr;

// Strings are quoted, so the text "true" reads differently from the boolean true; doubles use
// std::to_string, so 1.5 is logged as 1.500000.
std::string Describe(const Value& value)
{
    struct Visitor {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return std::to_string(number); }
        std::string operator()(const std::string& text) const { return "\"" + text + "\""; }
    };
    return std::visit(Visitor{}, value);
}

// Writes the answer into `answer` when it arrives.
class RecordedResult final : public MethodResult {
public:
    // The referenced string is a local of the caller's loop; an answer given during Send is
    // written into it before the log line is built.
    explicit RecordedResult(std::string& answer) : answer_(answer) {}
    void Success(const Value& value) override { answer_ = "success " + Describe(value); }
    void Error(const std::string& code, const std::string& message, const Value& details) override
    {
        answer_ = "error " + code + " details=" + Describe(details) + " (" + message + ")";
    }
    void NotImplemented() override { answer_ = "not implemented"; }

private:
    std::string& answer_;
};

}  // namespace

std::unique_ptr<SelfTest> SelfTest::FromEnvironment(Messenger& messenger,
                                                    const std::vector<std::string>& registrar_order)
{
    // An unset or empty variable means no self test; otherwise its value is the log path.
    const wchar_t* path = _wgetenv(L"VELMARTH_HOST_SELF_TEST");
    if (path == nullptr || *path == 0) return nullptr;
    return std::unique_ptr<SelfTest>(new SelfTest(path, messenger, registrar_order));
}

SelfTest::SelfTest(std::wstring log_path, Messenger& messenger, const std::vector<std::string>& registrar_order)
    : log_path_(std::move(log_path)), messenger_(messenger), registrar_order_(registrar_order)
{
    active = this;
    Log("started pid=" + std::to_string(GetCurrentProcessId()));
}

SelfTest::~SelfTest()
{
    if (view_ != nullptr && IsWindow(view_)) {
        KillTimer(view_, kTimeoutTimer);
        KillTimer(view_, kFinishTimer);
    }
    Log("stopped");
    active = nullptr;
}

void SelfTest::Log(const std::string& line) const
{
    // Opens in append mode for each line and closes at once, so every line is flushed before the
    // next step; when the file cannot be opened, the line is dropped.
    FILE* file = _wfopen(log_path_.c_str(), L"ab");
    if (file == nullptr) return;
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
}

void SelfTest::FrameDrawn(HWND view)
{
    // Only the first drawn frame runs the script; later frames, including those the script itself
    // causes, return here.
    if (started_) return;
    started_ = true;
    view_ = view;
    root_ = GetAncestor(view, GA_ROOT);

    std::string plugins;
    // Joins the names with commas in the order they were registered, e.g. "A,B".
    for (const std::string& name : registrar_order_) plugins += (plugins.empty() ? "" : ",") + name;
    Log("plugins " + plugins);
    Log("placement " + Placement(root_));
    Log(std::string("shown ") + (IsWindowVisible(root_) ? "1" : "0"));
    LogViewFills();

    // Sent, not posted, so whatever the host logs while handling it comes before the next line.
    SendMessageW(root_, WM_FONTCHANGE, 0, 0);

    // As the system does when the window reaches a monitor of another DPI.
    RECT suggested{30, 40, 30 + 1100, 40 + 650};
    // A suggested frame of 1100 x 650 at (30, 40) for 120 dpi on both axes; the placement logged
    // next shows how the host applied it.
    SendMessageW(root_, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested));
    Log("after dpi change " + Placement(root_));
    LogViewFills();

    RunScreenGuardCalls(root_);

    ShowWindow(root_, SW_MINIMIZE);
    Log(std::string("minimised ") + (IsIconic(root_) ? "1" : "0"));
    // The timeout starts only after the minimise, so its 30 s count from "ready".
    SetTimer(view_, kTimeoutTimer, kTimeoutMs, OnTimer);
    ready_ = true;
    Log("ready");
}

// Logged as "left top width height"; a rect of 30,40,1130,690 gives "30 40 1100 650".
std::string SelfTest::Placement(HWND window)
{
    RECT frame{};
    GetWindowRect(window, &frame);
    return std::to_string(frame.left) + " " + std::to_string(frame.top) + " " + std::to_string(frame.right - frame.left)
           + " " + std::to_string(frame.bottom - frame.top);
}

void SelfTest::LogViewFills() const
{
    RECT client{};
    RECT view{};
    GetClientRect(root_, &client);
    GetClientRect(view_, &view);
    // Client rects always start at 0,0, so only right and bottom are compared; an empty client
    // area never counts as filled.
    const bool fills = view.right == client.right && view.bottom == client.bottom && client.right > 0;
    Log(std::string("view fills ") + (fills ? "1" : "0"));
}

void SelfTest::FontsReloaded() { Log("fonts reloaded"); }

void SelfTest::RunScreenGuardCalls(HWND root)
{
    // Covers both booleans, a string and an integer that must not count as true, a call with no
    // argument, and a call of another method.
    const struct {
        const char* label;
        MethodCall call;
    } calls[] = {
        {"setProtected(true)", {"setProtected", Value(true)}},
        {"setProtected(false)", {"setProtected", Value(false)}},
        {"setProtected(\"true\")", {"setProtected", Value(std::string("true"))}},
        {"setProtected(1)", {"setProtected", Value(std::int64_t{1})}},
        {"setProtected()", {"setProtected", Value()}},
        {"isCaptured()", {"isCaptured", Value()}},
    };
    for (const auto& entry : calls) {
        std::string answer = "no answer";
        messenger_.Send(win32::kScreenGuardChannel, entry.call, std::make_unique<RecordedResult>(answer));
        DWORD affinity = 0;
        // The affinity is read after each call, so the log shows what that call left on the
        // window.
        const std::string now = GetWindowDisplayAffinity(root, &affinity) ? std::to_string(affinity) : "unreadable";
        Log(std::string("call ") + entry.label + " -> " + answer + "; affinity " + now);
    }
}

void SelfTest::TopLevelMessage(HWND window, UINT message, WPARAM wparam, LPARAM)
{
    // Ignored before "ready" (so the script's own minimise does not count), after the end, and for
    // any other window.
    if (!ready_ || finished_ || window != root_) return;
    if (message == WM_ACTIVATE && LOWORD(wparam) != WA_INACTIVE) Log("activated");
    // The restore ends the script; finished_ also keeps the timeout from closing the window a
    // second time.
    if (message == WM_SIZE && wparam == SIZE_RESTORED) {
        Log("restored");
        finished_ = true;
        SetTimer(view_, kFinishTimer, kForegroundPollMs, OnTimer);
    }
}

bool SelfTest::PollForeground(HWND root)
{
    const bool foreground = GetForegroundWindow() == root;
    // Returns false while the window is not in front and polls remain; on the 100th poll without
    // the foreground it logs 0 and closes anyway.
    if (!foreground && ++foreground_polls_ < kForegroundPolls) return false;
    Log(std::string("foreground ") + (foreground ? "1" : "0"));
    // Posted, so the close runs from the message loop after this timer callback returns.
    PostMessageW(root, WM_CLOSE, 0, 0);
    return true;
}

void CALLBACK SelfTest::OnTimer(HWND window, UINT, UINT_PTR id, DWORD)
{
    // A timer that fires after the instance is gone just stops itself.
    if (active == nullptr) {
        KillTimer(window, id);
        return;
    }
    if (id == kTimeoutTimer) {
        KillTimer(window, id);
        // When the restore has already started the end, the timeout does nothing.
        if (!active->finished_) {
            active->finished_ = true;
            active->Log("timeout");
            PostMessageW(active->root_, WM_CLOSE, 0, 0);
        }
    } else if (id == kFinishTimer && active->PollForeground(active->root_)) {
        KillTimer(window, id);
    }
}

}  // namespace velmarth::engine
