#pragma once
// The engine's messenger: named method channels between the app module and the
// host. A call on a channel without a handler is answered NotImplemented.

#include "engine/method_call.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmarth::engine {

using MethodCallHandler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;

class Messenger {
public:
    void SetHandler(const std::string& channel, MethodCallHandler handler);
    bool HasHandler(const std::string& channel) const;
    // Delivers a call from the app side; the reply comes through `result`.
    void Send(const std::string& channel, const MethodCall& call, std::unique_ptr<MethodResult> result);

private:
    std::map<std::string, MethodCallHandler> handlers_;
};

// Owns its handler on the messenger: the handler goes when the channel goes.
class MethodChannel {
public:
    MethodChannel(Messenger* messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    void SetMethodCallHandler(MethodCallHandler handler);
    const std::string& name() const { return name_; }

private:
    Messenger* messenger_;
    std::string name_;
};

}  // namespace velmarth::engine
