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

class ChannelSidebar;
class DmSidebar;

// An empty region: `objectName` on `background`.
QFrame* emptyRegion(const QString& objectName, QRgb background, QWidget* parent);

// The sidebar: the DM list while the DM view is shown, else the channel list.
class HomeSidebar : public QFrame {
public:
    explicit HomeSidebar(ChatStore& store, QWidget* parent = nullptr);
    void refresh();
    // The keyboard group of the rows shown: channels or conversations.
    QWidget* rows() const;

private:
    ChatStore& store_;
    ChannelSidebar* channels_ = nullptr;
    DmSidebar* dms_ = nullptr;
};

}  // namespace velmarth::screens
