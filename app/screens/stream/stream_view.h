#pragma once
// The screen share of another participant, in place of the chat pane while
// the store's `watching` is set: a header with the sharer, the sound volume,
// the quality menu and full screen; the picture on black below.

#include "media_client.h"
#include "voice_call.h"

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QFrame;
class QLabel;

class QStackedWidget;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class ElidingLabel;
class LiveTag;
class VideoSurface;
class VolumeSlider;

// The stream quality the watcher asks for: none lets the media service pick.
using StreamQuality = std::optional<media::VideoQuality>;

// "auto", "max 720p", "max 360p".
QString qualityLabel(StreamQuality quality);
// The menu's items in order, each with its label.
std::vector<std::pair<StreamQuality, QString>> qualityMenuItems();

// The share of `watching`'s user (the identity's part before the first "/")
// in the call; none without a call or such a share.
std::optional<SharedStream> watchedShare(const VoiceCall* call, const std::optional<QString>& watching);

// The muted quality label that opens the menu of qualities. The choice
// stays while the menu does; a change runs setStreamQuality, guarded.
class QualityMenu : public QToolButton {
    Q_OBJECT
public:
    QualityMenu(std::weak_ptr<VoiceCall> call, SharedStream stream, QWidget* parent = nullptr);

    StreamQuality quality() const { return quality_; }
    const SharedStream& stream() const { return stream_; }
    // The menu while it is open.
    QMenu* openMenu() const { return menu_; }
    void open();
    // Stores the choice at once, then asks the call for it.
    void choose(StreamQuality quality);

private:
    std::weak_ptr<VoiceCall> call_;
    SharedStream stream_;
    StreamQuality quality_;
    QPointer<QMenu> menu_;
};

// The track's picture alone, full screen on black; any click or Escape
// closes it. It keeps the track it was opened with.
class FullScreenPage : public QWidget {
    Q_OBJECT
public:
    FullScreenPage(std::shared_ptr<media::RemoteVideoTrack> track, QWidget* parent);
    VideoSurface* surface() const { return surface_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    VideoSurface* surface_;
};

class StreamView : public QWidget {
    Q_OBJECT
public:
    explicit StreamView(ChatStore& store, QWidget* parent = nullptr);
    // The full-screen page is a window of its own: it goes with the view.
    ~StreamView() override;

    // Opens the full-screen page of the shown track; nothing while connecting.
    void fullScreen();
    // The page while it is open.
    FullScreenPage* fullScreenPage() const { return page_; }
    QualityMenu* qualityMenu() const { return qualityMenu_; }

    // What had the focus when the view opened: it gets it back when the view
    // goes while holding it.
    void setOpener(QWidget* opener);
    void focusFirstControl();
    // Gives the opener the focus if the view held it when it was hidden.
    void returnFocus();

protected:
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    ChatStore& store_;
    LiveTag* live_ = nullptr;
    ElidingLabel* name_ = nullptr;
    QLabel* volLabel_ = nullptr;
    VolumeSlider* volume_ = nullptr;
    QWidget* qualitySlot_ = nullptr;
    QualityMenu* qualityMenu_ = nullptr;
    QToolButton* fullScreenButton_ = nullptr;
    QToolButton* close_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QLabel* message_ = nullptr;
    VideoSurface* surface_ = nullptr;
    QPointer<FullScreenPage> page_;
    QPointer<QWidget> opener_;
    bool heldFocus_ = false;
};

// Gives the home screen's stream region a StreamView while the store is
// watching a share, and takes it away when it no longer is.
void syncStreamView(QWidget* region, ChatStore& store);

}  // namespace velmarth::screens
