#pragma once
// Dialogs, drawers and notices live inside the one top-level window, above
// its content: no nested event loop, and protected content stays under the
// window's capture protection.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <coroutine>
#include <vector>

// Declared here so that the "class QPushButton*" below names Qt's class.
class QPushButton;

namespace velmarth::screens {

class OverlayDialog;

class OverlayHost : public QWidget {
    Q_OBJECT
public:
    explicit OverlayHost(QWidget* parent = nullptr);
    ~OverlayHost() override;

    // The host that `widget` is shown in (the nearest ancestor), or null.
    static OverlayHost* of(const QWidget* widget);

    // The content under the overlays; the host takes ownership and deletes the
    // previous content. Whatever the previous content opened (dialogs, the
    // drawer, overlays) goes with it: it may show what the next screen must not.
    void setContent(QWidget* content);
    QWidget* content() const;

    // Shows `dialog` centred over a scrim; a click on the scrim or Escape
    // finishes it with an invalid QVariant (dismissed).
    void openDialog(OverlayDialog* dialog);
    // Open dialogs, the top last.
    std::vector<OverlayDialog*> dialogs() const;

    // An overlay of its own kind (the full image view): it keeps the keys
    // like a dialog and goes with the screen. Closed through QWidget::close.
    void addOverlay(QWidget* overlay);
    // A dialog or such an overlay is up: the screen's shortcuts are off.
    bool modalOpen() const;

    // A drawer sliding in from the left (Qt::LeftEdge) or right edge over a
    // scrim; one at a time. The host takes ownership; closing deletes it.
    void openDrawer(QWidget* drawer, Qt::Edge edge, int width);
    void closeDrawer();
    QWidget* drawer() const;

    // A transient notice at the bottom, announced as an alert; it goes by
    // itself after a few seconds.
    void showSnackBar(const QString& text);
    // Notices still shown, oldest first (for tests and accessibility).
    QStringList snackBarTexts() const;

signals:
    void overlaysChanged();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutOverlays();
    QPointer<QWidget> content_;
    QWidget* scrim_ = nullptr;
    QPointer<QWidget> drawer_;
    Qt::Edge drawerEdge_ = Qt::LeftEdge;
    int drawerWidth_ = 0;
    std::vector<QPointer<OverlayDialog>> dialogs_;
    std::vector<QPointer<QWidget>> overlays_;
    std::vector<QPointer<QWidget>> snackBars_;
};

// A dialog card: title (accent, 15 px, bold), a body area and a row of
// actions at the bottom right. It finishes once, emitting finished(result);
// the host removes and deletes it afterwards.
class OverlayDialog : public QFrame {
    Q_OBJECT
public:
    explicit OverlayDialog(const QString& title, QWidget* parent = nullptr);
    // A dialog destroyed unfinished (its window went) finishes as dismissed.
    ~OverlayDialog() override;

    // The area below the title for the dialog's own widgets.
    QWidget* body() const;
    // A text button (e.g. "Cancel") or a filled button; `destructive` paints
    // the filled button in the error colour. Returns the button.
    class QPushButton* addTextAction(const QString& label);
    class QPushButton* addFilledAction(const QString& label, bool destructive = false);

    void setFixedContentSize(int width, int height);  // 0 leaves a side free

    bool isFinished() const { return finished_; }
    // Finishes with `result` (an invalid QVariant means dismissed).
    void finish(const QVariant& result);
    QVariant result() const { return result_; }

signals:
    void finished(const QVariant& result);

protected:
    // Tab and Shift+Tab go round the dialog's controls: past the last comes
    // the first, as in a window of its own.
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* body_ = nullptr;
    QWidget* actions_ = nullptr;
    bool finished_ = false;
    QVariant result_;
};

// Waits for the dialog's result without a nested event loop; resumes from
// the event loop, never inside the signal that finished the dialog.
class DialogResult {
public:
    explicit DialogResult(OverlayDialog* dialog) : dialog_(dialog) {}
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    QVariant await_resume() const { return result_; }

private:
    QPointer<OverlayDialog> dialog_;
    QVariant result_;
};

// Waits until `dialog` is finished or gone: what it finished with, or an
// invalid QVariant.
QCoro::Task<QVariant> dialogResult(OverlayDialog* dialog);

}  // namespace velmarth::screens
