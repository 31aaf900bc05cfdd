/*
 * Draws one keyboard-focus frame over whichever widget in the application takes the focus, through
 * a single application-wide event filter. On FocusIn, Keeper decides from the focus reason whether
 * the frame shows. When it does, Keeper creates a Frame as a child of the focused widget,
 * replacing one on any other widget, sizes it to the widget's rect and raises it. Afterwards
 * Keeper keeps the frame matched to the target's size and above children added later, and hides it
 * on FocusOut. shownFocusFrame lets other code ask whether the frame is visible on a given widget.
 */
#include "common/focus_frame.h"

#include "common/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace velmarth::screens {

namespace {

// A child of the focused control, above its other children, passing the
// mouse through. A QFocusFrame so that assistive technology leaves it out
// of the control's children.
class Frame : public QFocusFrame {
public:
    explicit Frame(QWidget* parent) : QFocusFrame(parent)
    {
        setObjectName(QStringLiteral("focusFrame"));
        // Clicks pass through to the control underneath, and NoFocus keeps the frame from taking
        // the focus away from that control.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QColor accent = QColor::fromRgb(palette::accent);
        const int w = width();
        const int h = height();
        // The thickness is clamped to the widget's size, so on a 1 px high control the band is 1
        // px and stays inside it.
        const int t = std::min({kFocusFrameWidth, w, h});
        ring(p, 0, t, accent);
        // A dark line inside, so the frame also shows on an accent-filled
        // button.
        if (w > 2 * t + 2 && h > 2 * t + 2) ring(p, t, 1, QColor::fromRgb(palette::ink));
    }

private:
    // Fills four bars of thickness t along the edges of the widget rect shrunk by inset on every
    // side. For a 40×20 frame with inset 2, the ring lies on a 36×16 rect at (2,2).
    void ring(QPainter& p, int inset, int t, const QColor& color) const
    {
        const int w = width() - 2 * inset;
        const int h = height() - 2 * inset;
        p.fillRect(inset, inset, w, t, color);
        p.fillRect(inset, inset + h - t, w, t, color);
        p.fillRect(inset, inset, t, h, color);
        p.fillRect(inset + w - t, inset, t, h, color);
    }
};

class Keeper : public QObject {
public:
    explicit Keeper(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("focusFrameKeeper")); }

    // Always returns false, so every event still reaches its target; the filter only observes.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            // Only a widget can carry the frame, so a FocusIn on any other object is ignored.
            if (watched->isWidgetType())
                focusIn(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(event)->reason());
            break;
        case QEvent::FocusOut:
            // The frame is only hidden here; target_ and shown_ stay set, so a later window
            // reactivation can restore the previous state.
            if (watched == target_ && frame_) frame_->hide();
            break;
        case QEvent::Resize:
            if (watched == target_ && frame_) frame_->setGeometry(target_->rect());
            break;
        case QEvent::ChildAdded:
            // A child made later would cover the frame.
            if (watched == target_ && frame_ && frame_->isVisible()) frame_->raise();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void focusIn(QWidget* widget, Qt::FocusReason reason)
    {
        // Windows and focus frames never get a frame of their own.
        if (widget->isWindow() || qobject_cast<QFocusFrame*>(widget)) return;
        bool show = true;
        // A mouse focus hides the frame. A return from another window or a popup repeats the
        // previous state, but only for the same widget. Any other reason, such as Tab or a
        // shortcut, shows the frame.
        if (reason == Qt::MouseFocusReason) {
            show = false;
        } else if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) {
            // Back from another window or a menu: as it was before.
            show = widget == target_ && shown_;
        }
        target_ = widget;
        shown_ = show;
        if (!show) {
            if (frame_) frame_->hide();
            return;
        }
        // The frame lives on one widget at a time: when the focus moves to another widget, the old
        // frame is deleted and a new one is created there. Deleting a null QPointer does nothing.
        if (!frame_ || frame_->parentWidget() != widget) {
            delete frame_.data();
            frame_ = new Frame(widget);
        }
        frame_->setGeometry(widget->rect());
        // The frame is raised above the widget's existing children before it shows, or they would
        // cover it.
        frame_->raise();
        frame_->show();
    }

    QPointer<QWidget> target_;
    QPointer<Frame> frame_;
    bool shown_ = false;
};

}  // namespace

void installFocusFrame(QApplication& app)
{
    // The keeper is found by its object name, so a second call installs no second filter.
    if (app.findChild<QObject*>(QStringLiteral("focusFrameKeeper"), Qt::FindDirectChildrenOnly)) return;
    // The keeper is a child of the application and is destroyed with it.
    app.installEventFilter(new Keeper(&app));
}

QWidget* shownFocusFrame(const QWidget* widget)
{
    if (!widget) return nullptr;
    for (QObject* child : widget->children())
        if (auto* frame = dynamic_cast<Frame*>(child); frame && frame->isVisible()) return frame;
    return nullptr;
}

}  // namespace velmarth::screens
