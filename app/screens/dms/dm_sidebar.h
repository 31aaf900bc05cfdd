#pragma once
// The user's direct conversations: a header with "+" for a new
// conversation, and one row per conversation.

#include <QFrame>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Connects to ChatStore::changed itself and refreshes in place: rows are
// kept by conversation id.
//
// Object names: "newDmButton" (the "+"), "dmEmptyHint", "dm-" + conversation id,
// "voicePanel" (the call's controls at the bottom).
class DmSidebar : public QFrame {
    Q_OBJECT
public:
    explicit DmSidebar(ChatStore& store, QWidget* parent = nullptr);
    ~DmSidebar() override;
    // Brings the rows up to date in place (called on every store change).
    void refresh();
    // The conversation rows' keyboard group: one stop of the Tab chain.
    QWidget* rows() const;

private:
    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
