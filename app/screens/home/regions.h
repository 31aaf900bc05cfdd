#pragma once
// The places of the home screen that other areas fill: each is a named frame
// on its palette role, made here so the home screen's layout stays the same
// when they get their content.

#include <QFrame>
#include <QRgb>

#include <functional>

class QLabel;
class QPushButton;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// An empty region: `objectName` on `background`.
QFrame* emptyRegion(const QString& objectName, QRgb background, QWidget* parent);

// The sidebar: the DM list while the DM view is shown, else the channel list.
class HomeSidebar : public QFrame {
public:
    explicit HomeSidebar(ChatStore& store, QWidget* parent = nullptr);
    void refresh();

private:
    ChatStore& store_;
    QFrame* channels_ = nullptr;
    QFrame* dms_ = nullptr;
};

// The chat pane's place, with its header: the channels button in the
// narrow layout, the title, and the members button when a member list
// exists for what is shown.
class ChatPaneRegion : public QFrame {
public:
    explicit ChatPaneRegion(ChatStore& store, QWidget* parent = nullptr);
    void setCompact(bool compact);
    // Null: no such action (its button is hidden).
    void setOpenChannelsAction(std::function<void()> action);
    void setMembersAction(std::function<void()> action);
    void refresh();

private:
    ChatStore& store_;
    bool compact_ = false;
    std::function<void()> openChannels_;
    std::function<void()> members_;
    QPushButton* channelsButton_ = nullptr;
    QLabel* mark_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* membersButton_ = nullptr;
};

}  // namespace velmarth::screens
