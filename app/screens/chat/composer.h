#pragma once
// The bottom line of the chat pane: prompt, image button, text field, send
// button, and the matching slash commands above it while one is typed.
// Results and failures are transient notices of the window.

#include "models.h"

#include <QWidget>

#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class Composer : public QWidget {
    Q_OBJECT
public:
    explicit Composer(ChatStore& store, QWidget* parent = nullptr);
    ~Composer() override;

    // What the pane shows: the open channel, the open server's summary and
    // whether writing is allowed (a channel is open and nothing locks it).
    void setContext(std::optional<Channel> channel, std::optional<ServerSummary> server, bool enabled);
    // A message, a command or an image is being sent.
    bool busy() const;

private:
    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
