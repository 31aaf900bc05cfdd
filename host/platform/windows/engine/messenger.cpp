/*
 * Keeps one handler per channel name in a map. Send looks the channel up and passes the call and
 * its reply object to the handler, or answers NotImplemented itself. A MethodChannel sets and
 * clears the entry under its own name.
 */
#include "engine/messenger.h"

#include <utility>

namespace velmarth::engine {

void Messenger::SetHandler(const std::string& channel, MethodCallHandler handler)
{
    // An empty handler removes the channel, so a later Send on it is answered NotImplemented.
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

bool Messenger::HasHandler(const std::string& channel) const { return handlers_.count(channel) != 0; }

void Messenger::Send(const std::string& channel, const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    const auto found = handlers_.find(channel);
    if (found == handlers_.end()) {
        result->NotImplemented();
        return;
    }
    // A copy: the handler may replace itself while it runs.
    const MethodCallHandler handler = found->second;
    handler(call, std::move(result));
}

MethodChannel::MethodChannel(Messenger* messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}

// Erases whatever handler the name holds, including one that another channel of the same name set
// later.
MethodChannel::~MethodChannel() { messenger_->SetHandler(name_, nullptr); }

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler)
{
    messenger_->SetHandler(name_, std::move(handler));
}

}  // namespace velmarth::engine
