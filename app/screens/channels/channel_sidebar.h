#pragma once
// The open server's channels: header with the server menu, the category
// tree with text and voice rows and who is in each voice channel.

#include <QFrame>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Connects to ChatStore::changed itself and refreshes in place: rows are
// kept by id, so hover and selection survive a refresh.
//
// Object names for lookups: "channel-" + channel id (a row),
// "category-" + category id (a header), "voice-people-" + channel id (the
// people in a voice channel), "serverOptions" (the header's menu button),
// "voicePanel" (the call's controls at the bottom).
class ChannelSidebar : public QFrame {
    Q_OBJECT
public:
    explicit ChannelSidebar(ChatStore& store, QWidget* parent = nullptr);
    ~ChannelSidebar() override;
    // Brings the rows up to date in place (called on every store change).
    void refresh();
    // The channel rows' keyboard group: one stop of the Tab chain.
    QWidget* rows() const;

private:
    void onMenu(const QString& value);
    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
