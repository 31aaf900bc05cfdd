/*
 * Shows a message's picture in an overlay over the whole window, and gives back a task that
 * completes only once that overlay has closed. showImageView puts a FullImageView on the context's
 * OverlayHost and may add a save button. It then starts loadInto, which fetches the bytes from the
 * ChatStore and decodes them with decodeForDisplayAsync, and waits on ViewClosed. The fetched
 * bytes sit in a shared_ptr that both the loader and the save button hold, so a save writes the
 * downloaded bytes, not the decoded image. Each later step checks its QPointer and isClosed()
 * first, because a click, Escape or the host can close the view while a fetch, decode or save
 * dialog is still pending.
 */
#include "images/image_view.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "guard/screen_guard.h"
#include "images/file_dialog_result.h"
#include "images/image_send.h"

#include "async.h"
#include "clock.h"
#include "chat_store.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

namespace {

// Decoded no larger than this; the view shows an image at most at its
// natural size.
constexpr int kMaxShownSide = 4096;
// Zoom multiplies the fitted size; zoomAt clamps it to 1..8, so the picture is never shown smaller
// than it is when fitted to the window.
constexpr double kMaxZoom = 8.0;
// A left-button press must move at least this Manhattan distance in pixels to count as a drag; a
// shorter movement still closes the view on release.
constexpr int kDragSlop = 4;

// Accessibility factory matched on the class-name key: for that key it reports the widget as a
// dialog, and for every other key it returns null so Qt's default interfaces apply.
QAccessibleInterface* imageViewAccessible(const QString& key, QObject* object)
{
    if (key == QLatin1String("velmarth::screens::FullImageView") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
    return nullptr;
}

// Over the whole window: the picture on a black barrier at 87 %, centred at
// its natural size or scaled down to the window; the wheel zooms, a drag
// pans, a click or Escape closes.
class FullImageView : public QWidget {
    Q_OBJECT
public:
    explicit FullImageView(OverlayHost* host) : QWidget(host)
    {
        // A function-local static, so the factory is installed once per process, when the first
        // view is constructed.
        static const bool installed = [] {
            QAccessible::installFactory(imageViewAccessible);
            return true;
        }();
        (void)installed;
        setObjectName(QStringLiteral("imageView"));
        setAccessibleName(QStringLiteral("image"));
        setAccessibleDescription(QStringLiteral("Arrow keys move the picture, + and - zoom, Escape closes"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::ArrowCursor);
        spinner_ = new Spinner(28, 3, this);
        // Watching the host lets eventFilter follow its resizes, so the view keeps covering the
        // whole window.
        host->installEventFilter(this);
        setGeometry(host->rect());
        show();
        raise();
        setFocus(Qt::OtherFocusReason);
        // DialogStart is sent once the view is shown, raised and focused.
        QAccessibleEvent started(this, QAccessible::DialogStart);
        notifyAccessibility(started);
        placeChildren();
    }

    // The host can outlive the view, so the filter installed on it in the constructor is taken off
    // here whenever a parent is still set.
    ~FullImageView() override
    {
        if (QObject* host = parent()) host->removeEventFilter(this);
    }

    // Hides the spinner; the next paintEvent draws the image scaled by imageRect.
    void setImage(const QImage& image)
    {
        image_ = image;
        spinner_->hide();
        update();
    }
    // Puts a centred label over the whole view in place of the spinner. The label lets mouse
    // events through, so a click on the failure text still closes the view.
    void setFailed()
    {
        spinner_->hide();
        failure_ = plainLabel(QStringLiteral("couldn't load image"), 11.5, palette::muted, false, this);
        failure_->setObjectName(QStringLiteral("imageFailure"));
        failure_->setAlignment(Qt::AlignCenter);
        failure_->setAttribute(Qt::WA_TransparentForMouseEvents);
        failure_->show();
        placeChildren();
    }
    // Called by showImageView only when saving is allowed. placeChildren pins the button 16 px
    // from the top and right edges and keeps it above the other children.
    QPushButton* addSaveButton()
    {
        save_ = textButton(QStringLiteral("[ save image ]"), false, this);
        save_->setObjectName(QStringLiteral("saveImageButton"));
        save_->setAccessibleName(QStringLiteral("save image"));
        save_->show();
        placeChildren();
        return save_;
    }
    const QImage& image() const { return image_; }
    bool isClosed() const { return closed_; }

    void setOpener(QWidget* opener) { opener_ = opener; }

    // Runs once: closed_ turns later calls from a click, Escape or closeEvent into no-ops, so
    // closed is emitted once. deleteLater defers the deletion, so the widget still exists while
    // closed is emitted and its slots run.
    void close()
    {
        if (closed_) return;
        closed_ = true;
        // Before hiding: a hidden focus widget would pass the focus on by itself.
        QWidget* focused = QApplication::focusWidget();
        // Focus goes back to the opener only when the view or one of its children holds it, and
        // only if the opener can still take it.
        if (opener_ && opener_->isVisible() && opener_->isEnabled() && (focused == this || isAncestorOf(focused)))
            opener_->setFocus(Qt::OtherFocusReason);
        hide();
        deleteLater();
        emit closed();
    }

signals:
    void closed();

protected:
    // The host closes it with the screen that opened it.
    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event stops Qt from hiding the widget itself; close() does the hiding,
        // hands the focus back and emits closed.
        event->ignore();
        close();
    }

    bool event(QEvent* event) override
    {
        // Escape is ours while the view is up, not the host's shortcut.
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepting ShortcutOverride for Escape makes Qt deliver it to keyPressEvent as an
            // ordinary key press, where it closes the view.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                event->accept();
                return true;
            }
        }
        return QWidget::event(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The host, which may be partly destroyed already: no cast to it.
        if (event->type() == QEvent::Resize && watched == parent()) {
            // Keeps the view's geometry equal to the host's rect, then lays out the spinner,
            // failure label and button again.
            setGeometry(static_cast<QWidget*>(watched)->rect());
            placeChildren();
        }
        return QWidget::eventFilter(watched, event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        // What the mouse does, by keyboard: the arrows pan, + and - zoom.
        constexpr double kPanStep = 40;
        // Keypad and Shift are masked out, so "+" typed with Shift or on the keypad still zooms;
        // any other modifier falls through to QWidget.
        const auto mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
        if (!image_.isNull() && mods == Qt::NoModifier) {
            switch (event->key()) {
            case Qt::Key_Left:
                return panBy(QPointF(-kPanStep, 0));
            case Qt::Key_Right:
                return panBy(QPointF(kPanStep, 0));
            case Qt::Key_Up:
                return panBy(QPointF(0, -kPanStep));
            case Qt::Key_Down:
                return panBy(QPointF(0, kPanStep));
            case Qt::Key_Plus:
            case Qt::Key_Equal:
                // Each press zooms by 1.2 about the view's centre: from 1.0, two presses give
                // 1.44. At 1.0, minus is clamped and only re-centres the picture.
                return zoomAt(rect().center(), zoom_ * 1.2);
            case Qt::Key_Minus:
                return zoomAt(rect().center(), zoom_ / 1.2);
            default:
                break;
            }
        }
        QWidget::keyPressEvent(event);
    }

    // Tab stays inside the view: it covers the window.
    bool focusNextPrevChild(bool) override
    {
        // Toggles between the view and the save button, and stays on the view when there is no
        // button. Returning true keeps Tab from reaching widgets beneath the overlay.
        QWidget* next = save_ && !save_->hasFocus() ? static_cast<QWidget*>(save_) : this;
        next->setFocus(next == this ? Qt::OtherFocusReason : Qt::TabFocusReason);
        return true;
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) return;
        // Saves the press point and the pan at that moment; a drag sets the pan from these, not by
        // adding up each move.
        pressAt_ = event->position();
        panAtPress_ = pan_;
        dragging_ = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!(event->buttons() & Qt::LeftButton)) return;
        const QPointF moved = event->position() - pressAt_;
        // Below the slop the press still counts as a click. Once past it, dragging_ stays true
        // until release, even if the pointer comes back to where it started.
        if (!dragging_ && moved.manhattanLength() < kDragSlop) return;
        dragging_ = true;
        // Press at (400,300), move to (440,310): the pan becomes the pan at press time plus
        // (40,10).
        pan_ = panAtPress_ + moved;
        update();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) return;
        // A drag pans; only a click closes.
        if (!dragging_) close();
        dragging_ = false;
    }
    void wheelEvent(QWheelEvent* event) override
    {
        if (image_.isNull()) return;
        // angleDelta is in eighths of a degree and 120 is one notch, so one notch zooms by 1.2;
        // smaller touchpad deltas zoom in proportion.
        const double steps = event->angleDelta().y() / 120.0;
        zoomAt(event->position(), zoom_ * std::pow(1.2, steps));
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // 0.87 × 255 + 0.5 truncates to alpha 222.
        p.fillRect(rect(), QColor(0, 0, 0, int(0.87 * 255 + 0.5)));
        if (image_.isNull()) return;
        const QRectF target = imageRect();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image_);
    }

private:
    void panBy(QPointF delta)
    {
        pan_ += delta;
        update();
    }
    // The point at `at` stays where it is.
    void zoomAt(QPointF at, double wanted)
    {
        // Clamping first keeps the pan in step with the zoom actually applied. With the centre at
        // (400,300), at = (500,300) and zoom going from 1 to 2, fromCentre is (100,0) and the pan
        // shifts by 100 − 200 = −100. The picture's centre moves to (300,300), and the point under
        // the cursor stays at x = 500.
        const double zoom = std::clamp(wanted, 1.0, kMaxZoom);
        const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + pan_;
        const QPointF fromCentre = at - centre;
        pan_ += fromCentre - fromCentre * (zoom / zoom_);
        zoom_ = zoom;
        // Back at the fitted size the pan is dropped, which re-centres the picture.
        if (zoom_ == 1.0) pan_ = {};
        update();
    }

    QRectF imageRect() const
    {
        const QSizeF natural = image_.size();
        // fit is at most 1, so the picture is scaled down to the window but never up. A 300×200
        // image in an 800×600 view keeps fit 1 and sits at (250,200) with size 300×200.
        const double fit = std::min({double(width()) / natural.width(), double(height()) / natural.height(), 1.0});
        const QSizeF shown = natural * (fit * zoom_);
        const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + pan_;
        return QRectF(centre - QPointF(shown.width() / 2, shown.height() / 2), shown);
    }

    // The children have no layout, so this runs after construction, after each host resize and
    // whenever a child is added.
    void placeChildren()
    {
        const QSize s = spinner_->sizeHint();
        spinner_->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
        if (failure_) failure_->setGeometry(rect());
        if (save_) {
            const QSize b = save_->sizeHint();
            save_->setGeometry(width() - 16 - b.width(), 16, b.width(), b.height());
            // The failure label covers the whole view; raising the button keeps it clickable above
            // the label.
            save_->raise();
        }
    }

    // A QPointer, so an opener deleted while the view is up reads as null in close().
    QPointer<QWidget> opener_;
    Spinner* spinner_ = nullptr;
    QPushButton* save_ = nullptr;
    QImage image_;
    QLabel* failure_ = nullptr;
    bool closed_ = false;
    // Multiplier over the fitted scale, between 1 and kMaxZoom.
    double zoom_ = 1.0;
    // Offset in pixels of the picture's centre from the view's centre. Dragging, arrow keys and
    // zoomAt change it.
    QPointF pan_;
    QPointF pressAt_;
    QPointF panAtPress_;
    bool dragging_ = false;
};

// Waits for the view to close.
class ViewClosed {
public:
    explicit ViewClosed(FullImageView* view) : view_(view) {}
    // Ready at once when the view is already gone or closed, so awaiting a view closed earlier
    // does not hang.
    bool await_ready() const noexcept { return !view_ || view_->isClosed(); }
    // Both closed and destroyed can fire; the shared flag lets only the first one resume. Resuming
    // goes through a zero-delay timer, so the coroutine continues on a later turn of the event
    // loop, outside the signal emission.
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto done = std::make_shared<bool>(false);
        auto resume = [handle, done] {
            if (*done) return;
            *done = true;
            QTimer::singleShot(0, qApp, [handle] { handle.resume(); });
        };
        QObject::connect(view_, &FullImageView::closed, qApp, resume);
        QObject::connect(view_, &QObject::destroyed, qApp, resume);
    }
    void await_resume() const noexcept {}

private:
    QPointer<FullImageView> view_;
};

// Asks the chooser for a path and writes the bytes there; a cancelled choice or an empty path ends
// quietly.
QCoro::Task<void> save(QPointer<FullImageView> view, QByteArray bytes, QString suggested,
                       SaveLocationChooser chooseLocation)
{
    QWidget* context = view;
    // context is null if the view was deleted before the click was handled; chooseSaveLocation
    // then answers nullopt.
    const std::optional<QString> path = co_await chooseLocation(context, suggested);
    if (!path || path->isEmpty()) co_return;
    // Unchanged: they are the sent JPEG. QSaveFile leaves no half-written file.
    QSaveFile file(*path);
    QString failure;
    // The first step that fails supplies the error text, and the steps after it are skipped.
    if (!file.open(QIODevice::WriteOnly))
        failure = file.errorString();
    else if (file.write(bytes) != bytes.size())
        failure = file.errorString();
    else if (!file.commit())
        failure = file.errorString();
    if (failure.isEmpty()) co_return;
    // Drops the temporary file left by the failed write or commit.
    file.cancelWriting();
    // The view stays open either way; the notice shows over it.
    if (view && !view->isClosed())
        if (OverlayHost* host = OverlayHost::of(view))
            host->showSnackBar(QStringLiteral("Couldn't save the image: ") + failure);
}

QCoro::Task<void> loadInto(QPointer<FullImageView> view, ChatStore& store, MessageImage image,
                           std::shared_ptr<QByteArray> bytes)
{
    // An exception from the fetch is treated like empty bytes, so it ends in the failure label
    // too.
    try {
        *bytes = co_await store.imageFor(image);
    } catch (...) {
        bytes->clear();
    }
    // The view may have closed during the fetch; once deleteLater has run, the QPointer is null.
    if (!view || view->isClosed()) co_return;
    if (bytes->isEmpty()) {
        view->setFailed();
        co_return;
    }
    // Decoded to at most 4096 px on each side; the undecoded bytes are kept for saving.
    const QImage decoded = co_await decodeForDisplayAsync(*bytes, QSize(kMaxShownSide, kMaxShownSide));
    if (!view || view->isClosed()) co_return;
    if (decoded.isNull())
        view->setFailed();
    else
        view->setImage(decoded);
}

}  // namespace

QString suggestedImageName(int64_t msSinceEpoch)
{
    return QStringLiteral("velmarth-") + QString::number(msSinceEpoch) + QStringLiteral(".jpg");
}

// The dialog is opened modeless and deletes itself on close; FileDialogResult delivers the chosen
// path, or none. Without a context the answer is nullopt and no dialog opens.
QCoro::Task<std::optional<QString>> chooseSaveLocation(QWidget* context, QString suggestedName)
{
    if (!context) co_return std::nullopt;
    auto* dialog = new QFileDialog(context->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Starts in pictureFolder() rather than the working directory.
    dialog->setDirectory(pictureFolder());
    dialog->selectFile(suggestedName);
    dialog->open();
    FileDialogResult chosen(dialog);
    co_return co_await chosen;
}

QCoro::Task<void> showImageView(QWidget* context, ChatStore& store, MessageImage image, bool allowSave)
{
    // Passes the platform save dialog as the chooser to the full overload.
    SaveLocationChooser chooser = chooseSaveLocation;
    co_await showImageView(context, store, std::move(image), allowSave, std::move(chooser));
}

QCoro::Task<void> showImageView(QWidget* context, ChatStore& store, MessageImage image, bool allowSave,
                                SaveLocationChooser chooseLocation)
{
    // Without an OverlayHost above the context there is nowhere to show the view, and the task
    // completes at once.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;
    // Closing gives the focus back to what opened the view (the message).
    QWidget* opener = QApplication::focusWidget();
    QPointer<FullImageView> view = new FullImageView(host);
    view->setOpener(opener);
    host->addOverlay(view);
    // Opened from a protected channel: the window stays protected, and covered
    // out of the front, for as long as the picture is up.
    if (ProtectedArea* area = ProtectedArea::of(context); area && area->isProtected()) area->hold(view);
    // The loader fills these bytes and the save button reads them; they stay empty until a fetch
    // succeeds.
    auto bytes = std::make_shared<QByteArray>();
    if (allowSave) {
        QPushButton* button = view->addSaveButton();
        // The store may be gone by the time of the click; storeGuard then turns the click into a
        // no-op.
        QPointer<ChatStore> storeGuard = &store;
        QObject::connect(button, &QPushButton::clicked, view, [view, bytes, storeGuard, chooseLocation] {
            // Nothing to save before the picture is there.
            if (!view || !storeGuard || bytes->isEmpty() || view->image().isNull()) return;
            // The store clock's microseconds become the milliseconds used in the file name.
            const int64_t ms = storeGuard->clock().now().micros() / 1000;
            unawaited(save(view, *bytes, suggestedImageName(ms), chooseLocation), "image save");
        });
    }
    // Loading runs detached; this task only waits for the view to close.
    unawaited(loadInto(view, store, std::move(image), bytes), "full image");
    ViewClosed closed(view);
    co_await closed;
}

}  // namespace velmarth::screens

#include "image_view.moc"
