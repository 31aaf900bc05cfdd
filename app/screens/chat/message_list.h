#pragma once
// The chat list: a model of day rules and messages, a delegate that paints
// them, and a view that keeps its place. Rows change by id; the hovered row
// alone gets live widgets (the hover bar).

#include "models.h"
#include "chat/message_delegate.h"
#include "chat/message_list_model.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class MessageListView : public QListView {
    Q_OBJECT
public:
    MessageListView(ChatStore& store, QWidget* parent = nullptr);
    ~MessageListView() override;

    MessageListModel* messages() const { return model_; }
    MessageDelegate* delegate() const { return delegate_; }

    // The open channel's messages (oldest first); keeps the bottom when at
    // the bottom, else the distance from the bottom.
    void setMessages(const QString& channelId, const std::vector<Message>& messages);
    void setCompact(bool compact);
    bool compact() const { return compact_; }

    // How many of the newest messages have rows; more are added as the
    // view nears the top.
    int window() const { return window_; }
    static constexpr int kWindowStep = 400;

    // The id of the message under the pointer (empty: none).
    QString hoveredId() const { return hoveredId_; }
    void setHovered(const QString& id);
    // Pixels between the bottom of the content and the bottom of the view.
    int distanceFromBottom() const;
    bool atBottom() const { return distanceFromBottom() <= 1; }
    void scrollToBottomNow();

    // The hover bar (null when nothing is hovered or it offers nothing).
    QWidget* hoverBar() const { return hoverBar_; }
    // The hovered text message's selectable text (null: none).
    QWidget* liveText() const { return liveText_; }
    // Runs an action value on a message ("edit", "delete", anything else: report).
    void runAction(const QString& value, const Message& message);
    // Opens the action menu of the row at `pos` (viewport coordinates).
    void openMenuAt(const QPoint& pos);
    // Opens the action menu of the current message, at the message, with its
    // first action ready for the keyboard (the menu key, Shift+F10).
    void openMenuForCurrent();
    // The message the keyboard is on (empty: none).
    QString currentId() const;

    // Decoded inline pictures by attachment id; empty image: failed.
    const QImage* picture(const QString& attachment) const;
    bool pictureFailed(const QString& attachment) const;
    void requestPicture(const MessageImage& image) const;
    // The bytes the decoded pictures hold.
    qint64 pictureBytes() const;
    // What the decoded pictures may hold, beyond those on screen.
    static constexpr qint64 kPictureBudget = 12 * 1024 * 1024;

    // The actions offered on a message for the signed-in user.
    std::vector<std::pair<QString, QString>> actionsFor(const Message& message) const;

signals:
    // After every paint of the viewport (benchmarks, tests).
    void painted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void openMenuFor(int row, const QPoint& pos, bool keyboard);
    // Enter on a picture opens it full size.
    void openCurrent();
    // The row of the nearest message to `row`, newer first (-1: none).
    int nearestMessage(int row) const;
    // Tells assistive technology which message the keyboard is on.
    void tellCurrent();
    // Puts the keyboard on a message in view unless it is on one.
    void startOnScreen();
    bool quietCurrent_ = false;
    void updateHoverBar();
    void growWindow();
    // A short history sits at the bottom edge, the newest message lowest.
    void alignToBottom();
    int topMargin_ = 0;
    void placeHoverBar();
    QCoro::Task<void> loadPicture(MessageImage image);

    ChatStore& store_;
    MessageListModel* model_;
    MessageDelegate* delegate_;
    QString channelId_;
    bool compact_ = false;
    int window_ = kWindowStep;
    QString firstId_;  // the oldest message with a row: new ones never push it out
    bool growing_ = false;
    QString hoveredId_;
    QWidget* hoverBar_ = nullptr;
    QString hoverBarFor_;  // id + actions the bar was built for
    QPointer<QWidget> liveText_;
    QString liveTextFor_;  // id + text it was built for
    class QTimer* longPress_ = nullptr;
    QPoint pressPos_;
    struct Picture {
        bool loading = true;
        QImage image;
        quint64 used = 0;     // when last asked for
        quint64 shownIn = 0;  // the paint that last drew it
    };
    mutable QHash<QString, Picture> pictures_;
    mutable quint64 pictureTick_ = 0;
    quint64 paintGeneration_ = 0;
    bool painting_ = false;
    qint64 pictureBytes_ = 0;
    void keepPicturesWithinBudget(const QString& keep);
    void forgetFailedPicturesOutOfView();
};

}  // namespace velmarth::screens
