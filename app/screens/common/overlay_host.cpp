/*
 * Hosts one content widget and layers dialogs, a single drawer, extra overlays and snack bars
 * above it, all as children of the same widget. layoutOverlays places everything. It runs on
 * resize, on layout requests and after each open or close, and it raises scrim, drawer, dialogs
 * and notices in that order so they stack. Dialogs finish once, and the host's handler for
 * finished removes and deletes them. DialogResult lets a coroutine wait for that result and resume
 * from the event loop. Every change to what is open emits overlaysChanged. An accessibility
 * factory gives dialogs and snack bars their roles.
 */
#include "common/overlay_host.h"

#include "common/accessibility.h"
#include "common/theme.h"
#include "common/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarth::screens {

namespace {

// Each notice stays 4000 ms. kMargin keeps dialogs and notices this far inside the host's edges.
constexpr int kSnackBarMs = 4000;
constexpr int kSnackBarMaxWidth = 560;
constexpr int kMargin = 16;

// Dims what lies under a dialog or drawer and catches clicks on it.
class Scrim : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor c = QColor::fromRgb(palette::ink);
        // The ink colour at 60 % opacity lets the content show through, dimmed.
        c.setAlphaF(0.6);
        p.fillRect(rect(), c);
    }
};

// Screen readers meet overlay dialogs as dialogs and notices as alerts.
QAccessibleInterface* overlayAccessible(const QString& key, QObject* object)
{
    // Returning null leaves the object to Qt's other accessibility factories.
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    // The key is the object's class name, which includes the namespace.
    if (key == QLatin1String("velmarth::screens::OverlayDialog"))
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    // Notices are recognised by the "role" property that showSnackBar sets.
    if (widget->property("role").toString() == QLatin1String("snackBar"))
        return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    return nullptr;
}

void installAccessibleFactory()
{
    // The static flag means one factory per process, however many hosts exist.
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(overlayAccessible);
}

}  // namespace

// ---- OverlayHost -----------------------------------------------------------

OverlayHost::OverlayHost(QWidget* parent) : QWidget(parent)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("overlayHost"));
    scrim_ = new Scrim(this);
    scrim_->setObjectName(QStringLiteral("scrim"));
    scrim_->hide();
    // The filter lets eventFilter treat a press on the scrim as a dismissal.
    scrim_->installEventFilter(this);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape works while the focus is anywhere in the host. It dismisses the top dialog, or else
    // closes the drawer.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        const auto open = dialogs();
        if (!open.empty())
            open.back()->finish(QVariant());
        else if (drawer_)
            closeDrawer();
    });

    // Keyboard focus stays inside the top overlay while one is open.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Dialogs and the drawer are children of the host, not of content_, so only a focus that
        // lands in the content underneath is pulled back.
        if (!now || !content_ || !content_->isAncestorOf(now)) return;
        const auto open = dialogs();
        QWidget* top = !open.empty() ? static_cast<QWidget*>(open.back()) : drawer_.data();
        if (!top) return;
        // The widget that last had the focus in the top overlay is preferred; failing that, the
        // next one in the focus chain.
        QWidget* target = top->focusWidget() ? top->focusWidget() : top->nextInFocusChain();
        if (target && top->isAncestorOf(target))
            target->setFocus(Qt::OtherFocusReason);
        else
            top->setFocus(Qt::OtherFocusReason);
    });
}

OverlayHost::~OverlayHost()
{
    // Children go after this part of the object: their last signals must not
    // reach it.
    disconnect(qApp, nullptr, this, nullptr);
    for (const auto& d : dialogs_)
        if (d) disconnect(d, nullptr, this, nullptr);
}

OverlayHost* OverlayHost::of(const QWidget* widget)
{
    // The walk starts at the widget itself, so a host passed in finds itself.
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* host = qobject_cast<OverlayHost*>(const_cast<QWidget*>(w))) return host;
    return nullptr;
}

void OverlayHost::setContent(QWidget* content)
{
    // Setting the same content again must not delete it.
    if (content_ == content) return;
    if (content_) {
        // Each dialog finishes as dismissed, and its finished handler removes it. The loop runs
        // over the copy that dialogs() returns.
        for (OverlayDialog* dialog : dialogs()) dialog->finish(QVariant());
        // A copy is iterated, so closing an overlay cannot disturb the list being walked.
        for (const QPointer<QWidget>& overlay : std::vector<QPointer<QWidget>>(overlays_))
            if (overlay) overlay->close();
        overlays_.clear();
        closeDrawer();
    }
    if (QWidget* old = content_.data()) {
        // Later: the old content may be on the stack (a click that signed in).
        old->hide();
        old->deleteLater();
    }
    content_ = content;
    if (content) {
        // setParent leaves a widget hidden, so show() is needed.
        content->setParent(this);
        content->setGeometry(rect());
        content->show();
    }
    layoutOverlays();
}

QWidget* OverlayHost::content() const { return content_; }

void OverlayHost::openDialog(OverlayDialog* dialog)
{
    // The focus is read before the dialog takes it, so it can be given back when the dialog
    // finishes.
    QWidget* focusBefore = QApplication::focusWidget();
    dialog->setParent(this);
    dialogs_.emplace_back(dialog);
    QPointer<QWidget> restore = focusBefore;
    connect(dialog, &OverlayDialog::finished, this, [this, dialog, restore] {
        // Removes this dialog and any entries whose dialog is already destroyed.
        dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(),
                                      [dialog](const QPointer<OverlayDialog>& d) { return d == dialog || !d; }),
                       dialogs_.end());
        dialog->hide();
        dialog->deleteLater();
        layoutOverlays();
        // Also back into the dialog below, when this one was opened from it.
        if (restore && isAncestorOf(restore) && (dialogs_.empty() || dialogs_.back()->isAncestorOf(restore)))
            restore->setFocus(Qt::OtherFocusReason);
        emit overlaysChanged();
    });
    // The dialog is shown and laid out before a focus target is chosen, because the visibility
    // test depends on it.
    dialog->show();
    layoutOverlays();
    // The first field (or button) takes the focus unless the dialog chose one.
    QWidget* focus = dialog->focusWidget();
    if (!focus) {
        // Takes the first visible, enabled, Tab-reachable descendant in the focus chain.
        for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog; w = w->nextInFocusChain()) {
            if (dialog->isAncestorOf(w) && w->isVisibleTo(dialog) && w->isEnabled()
                && (w->focusPolicy() & Qt::TabFocus)) {
                focus = w;
                break;
            }
        }
    }
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    QAccessibleEvent started(dialog, QAccessible::DialogStart);
    notifyAccessibility(started);
    emit overlaysChanged();
}

std::vector<OverlayDialog*> OverlayHost::dialogs() const
{
    std::vector<OverlayDialog*> out;
    for (const auto& d : dialogs_)
        if (d && !d->isFinished()) out.push_back(d);
    return out;
}

void OverlayHost::addOverlay(QWidget* overlay)
{
    // Dead pointers are pruned, so the list does not keep entries for deleted overlays.
    overlays_.erase(std::remove_if(overlays_.begin(), overlays_.end(), [](const QPointer<QWidget>& o) { return !o; }),
                    overlays_.end());
    overlays_.emplace_back(overlay);
}

bool OverlayHost::modalOpen() const
{
    if (!dialogs().empty()) return true;
    // An overlay counts only while it is not hidden.
    return std::any_of(overlays_.begin(), overlays_.end(),
                       [](const QPointer<QWidget>& o) { return o && !o->isHidden(); });
}

void OverlayHost::openDrawer(QWidget* drawer, Qt::Edge edge, int width)
{
    // Only one drawer at a time: any previous drawer is closed and deleted first.
    closeDrawer();
    drawer->setParent(this);
    drawer_ = drawer;
    drawerEdge_ = edge;
    drawerWidth_ = width;
    drawer->show();
    layoutOverlays();
    drawer->setFocus(Qt::OtherFocusReason);
    emit overlaysChanged();
}

void OverlayHost::closeDrawer()
{
    if (!drawer_) return;
    QWidget* old = drawer_;
    // drawer_ is cleared before the hide, so a focus move caused by the hide is not pulled back
    // into the old drawer.
    drawer_ = nullptr;
    old->hide();
    old->deleteLater();
    layoutOverlays();
    emit overlaysChanged();
}

QWidget* OverlayHost::drawer() const { return drawer_; }

void OverlayHost::showSnackBar(const QString& text)
{
    auto* bar = new QFrame(this);
    // overlayAccessible reads this property to announce the bar as an alert.
    bar->setProperty("role", QStringLiteral("snackBar"));
    bar->setObjectName(QStringLiteral("snackBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 10, 14, 10);
    auto* label = plainLabel(text, 13, palette::text, false, bar);
    label->setObjectName(QStringLiteral("snackBarText"));
    label->setWordWrap(true);
    row->addWidget(label);
    // snackBarTexts reads the notice text back from the accessible name.
    bar->setAccessibleName(text);
    snackBars_.emplace_back(bar);
    bar->show();
    layoutOverlays();

    QAccessibleEvent alert(bar, QAccessible::Alert);
    notifyAccessibility(alert);

    QPointer<QFrame> guard = bar;
    // The guard skips a bar that is already gone. With the host as context, the timer never fires
    // after the host is destroyed.
    QTimer::singleShot(kSnackBarMs, this, [this, guard] {
        if (!guard) return;
        snackBars_.erase(std::remove(snackBars_.begin(), snackBars_.end(), guard), snackBars_.end());
        guard->deleteLater();
        layoutOverlays();
        emit overlaysChanged();
    });
    emit overlaysChanged();
}

QStringList OverlayHost::snackBarTexts() const
{
    QStringList out;
    for (const auto& bar : snackBars_)
        if (bar) out << bar->accessibleName();
    return out;
}

bool OverlayHost::event(QEvent* event)
{
    // A dialog whose content grew or shrank (an error line, a preview) asks
    // its parent for a new layout: it is resized and centred again.
    if (event->type() == QEvent::LayoutRequest) layoutOverlays();
    return QWidget::event(event);
}

void OverlayHost::resizeEvent(QResizeEvent*) { layoutOverlays(); }

bool OverlayHost::eventFilter(QObject* watched, QEvent* event)
{
    // The press is consumed, so nothing under the scrim receives it.
    if (watched == scrim_ && event->type() == QEvent::MouseButtonPress) {
        const auto open = dialogs();
        if (!open.empty())
            open.back()->finish(QVariant());
        else
            closeDrawer();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayHost::layoutOverlays()
{
    const QRect area = rect();
    if (content_) content_->setGeometry(area);

    const auto open = dialogs();
    const bool dim = !open.empty() || drawer_;
    scrim_->setGeometry(area);
    scrim_->setVisible(dim);
    if (dim) scrim_->raise();

    if (drawer_) {
        // The drawer is never wider than the host; on the right edge it is flush right.
        const int width = std::min(drawerWidth_, area.width());
        const int x = drawerEdge_ == Qt::RightEdge ? area.width() - width : 0;
        drawer_->setGeometry(x, 0, width, area.height());
        drawer_->raise();
        // A dialog opened from the drawer is modal over it too.
        if (!open.empty()) scrim_->raise();
    }

    for (OverlayDialog* dialog : open) {
        // For an 800×600 host and a 500×700 hint, the size becomes 500×568 (600 − 2·16) at (150,
        // 16); expandedTo(0,0) keeps tiny hosts from giving negative sizes.
        QSize size = dialog->sizeHint().expandedTo(dialog->minimumSizeHint());
        size = size.boundedTo(area.size() - QSize(2 * kMargin, 2 * kMargin)).expandedTo(QSize(0, 0));
        dialog->setGeometry(
            QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size));
        // Dialogs are raised in order, so the last opened ends up on top.
        dialog->raise();
    }

    // Notices stack upwards from the bottom, newest lowest.
    int bottom = area.height() - kMargin;
    // Walks newest first, so the newest is placed lowest. With a height of 600 and a 40 px bar, it
    // sits at y 544, and the next bar ends at 536.
    for (auto it = snackBars_.rbegin(); it != snackBars_.rend(); ++it) {
        QWidget* bar = *it;
        if (!bar) continue;
        const int width = std::min(kSnackBarMaxWidth, area.width() - 2 * kMargin);
        // heightForWidth is not positive when the bar's layout has no height-for-width; the size
        // hint is used then.
        const int height = bar->heightForWidth(width) > 0 ? bar->heightForWidth(width) : bar->sizeHint().height();
        bottom -= height;
        bar->setGeometry((area.width() - width) / 2, bottom, width, height);
        bar->raise();
        bottom -= 8;
    }
}

// ---- OverlayDialog ---------------------------------------------------------

OverlayDialog::OverlayDialog(const QString& title, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("overlayDialog"));
    setAccessibleName(title);
    // The dialog itself can hold the focus when none of its controls can, as the host's focus
    // handler expects.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    auto* heading = plainLabel(title, 15, palette::accent, true, this);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("dialogBody"));
    column->addWidget(body_, 1);
    actions_ = new QWidget(this);
    auto* row = new QHBoxLayout(actions_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The leading stretch pushes every added action to the right.
    row->addStretch(1);
    column->addWidget(actions_);
}

OverlayDialog::~OverlayDialog()
{
    // Whoever awaits the result must not wait forever when the window goes.
    if (!finished_) {
        // The flag is set before the emission, so a finish() called during it does nothing.
        finished_ = true;
        emit finished(QVariant());
    }
}

QWidget* OverlayDialog::body() const { return body_; }

QPushButton* OverlayDialog::addTextAction(const QString& label)
{
    auto* button = textButton(label, false, actions_);
    actions_->layout()->addWidget(button);
    return button;
}

QPushButton* OverlayDialog::addFilledAction(const QString& label, bool destructive)
{
    auto* button = filledButton(label, destructive, actions_);
    button->setMinimumHeight(32);
    actions_->layout()->addWidget(button);
    return button;
}

void OverlayDialog::setFixedContentSize(int width, int height)
{
    // A zero or negative value leaves that side free.
    if (width > 0) body_->setFixedWidth(width);
    if (height > 0) body_->setFixedHeight(height);
}

bool OverlayDialog::focusNextPrevChild(bool next)
{
    std::vector<QWidget*> stops;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain())
        if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            stops.push_back(w);
    // With nothing to tab to, returning false means the focus does not move.
    if (stops.empty()) return false;
    // While no window is active (a menu just closed) the key still came
    // from the dialog's own focus child.
    QWidget* now = QApplication::focusWidget();
    if (!now || !isAncestorOf(now)) now = focusWidget();
    // A combo box and the line edit that passes its focus on to it are one
    // stop.
    focusNextStop(stops, now, next);
    return true;
}

void OverlayDialog::finish(const QVariant& result)
{
    // A second finish is ignored, so the result and the signal come only once.
    if (finished_) return;
    finished_ = true;
    result_ = result;
    emit finished(result);
}

// ---- DialogResult ----------------------------------------------------------

bool DialogResult::await_ready() noexcept
{
    // No suspension happens when the dialog is already finished or gone. A gone dialog leaves
    // result_ an invalid QVariant.
    if (dialog_ && !dialog_->isFinished()) return false;
    if (dialog_) result_ = dialog_->result();
    return true;
}

void DialogResult::await_suspend(std::coroutine_handle<> handle)
{
    // The connection is shared with its own lambda so that the lambda can disconnect after the
    // first emission. A dialog destroyed unfinished still emits finished, so the waiter resumes.
    // Resuming through singleShot(0) moves the resumption out of the emission, which may run
    // inside the dialog's destructor.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        QObject::connect(dialog_, &OverlayDialog::finished, qApp, [this, handle, connection](const QVariant& result) {
            QObject::disconnect(*connection);
            result_ = result;
            QTimer::singleShot(0, qApp, [handle] { handle.resume(); });
        });
}

QCoro::Task<QVariant> dialogResult(OverlayDialog* dialog)
{
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    DialogResult result(dialog);
    co_return co_await result;
}

}  // namespace velmarth::screens
