#pragma once
// The user-interface engine as the Windows host sees it: a project read from a
// folder, a view controller that yields the engine and a child view, the
// messenger, one registrar per native plug-in, and a few services (DPI query,
// next-frame callback, font reload, output resync). The host is written
// against this header only; stand_in_engine.cpp implements it so the program
// links and runs, and a real engine binding replaces that one file.

#include "engine/messenger.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmarth::engine {

// Where the engine finds its assets, its ICU data and the app module.
class Project {
public:
    // `folder` relative to the program's own folder, or absolute.
    explicit Project(const std::wstring& folder);

    const std::wstring& assets_path() const { return assets_path_; }
    const std::wstring& icu_data_path() const { return icu_data_path_; }
    const std::wstring& app_module_path() const { return app_module_path_; }

    // Empty: the app module's default entry point.
    const std::string& entrypoint() const { return entrypoint_; }
    void set_entrypoint(std::string name) { entrypoint_ = std::move(name); }

    const std::vector<std::string>& entrypoint_arguments() const { return entrypoint_arguments_; }
    void set_entrypoint_arguments(std::vector<std::string> arguments) { entrypoint_arguments_ = std::move(arguments); }

    const std::vector<std::string>& engine_switches() const { return engine_switches_; }

private:
    std::wstring assets_path_;
    std::wstring icu_data_path_;
    std::wstring app_module_path_;
    std::string entrypoint_;
    std::vector<std::string> entrypoint_arguments_;
    std::vector<std::string> engine_switches_;
};

// What a native plug-in gets from the engine to open its channels.
class PluginRegistrar {
public:
    PluginRegistrar(std::string name, Messenger* messenger) : name_(std::move(name)), messenger_(messenger) {}
    const std::string& name() const { return name_; }
    Messenger* messenger() const { return messenger_; }

private:
    std::string name_;
    Messenger* messenger_;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual Messenger* messenger() = 0;
    // One registrar per plug-in name, owned by the engine.
    virtual PluginRegistrar* GetRegistrarForPlugin(const std::string& plugin_name) = 0;
    // Runs `callback` once, after the next frame has been drawn.
    virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
    virtual void ReloadSystemFonts() = 0;
};

class View {
public:
    virtual ~View() = default;
    virtual HWND GetNativeWindow() = 0;
};

// Runs the engine for one view of the given client size.
class ViewController {
public:
    ViewController(int width, int height, const Project& project);
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // Null when the engine or its view could not be started.
    Engine* engine();
    View* view();

    // The top-level window's messages, offered to the engine before the host
    // handles them; a value means the engine handled the message.
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    void ForceRedraw();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The DPI the engine renders at on `monitor`.
UINT GetDpiForMonitor(HMONITOR monitor);

// Points the engine's own output at the process's current standard streams.
void ResyncOutputStreams();

}  // namespace velmarth::engine
