/*
 * Keeps one process-wide record of the host's channels and of the value sent last, so
 * ScreenGuard::set drops repeated requests from any number of ProtectedArea widgets. Each area
 * pushes its wish through apply(): it marks itself as the speaker, sends guarding(), then asks
 * isCaptured and refreshes its covers. Covers are black widgets laid by hand over the area and
 * over each held overlay, and they show while the area guards and the application is not active or
 * a capture is reported. An area hidden by its owner releases the window only if it spoke last,
 * and showing it again reapplies its wish. Application state reaches each area through an event
 * filter on qApp that lives from its constructor to its destructor.
 */
#include "guard/screen_guard.h"

#include "async.h"
#include "method_channel.h"
#include "common/theme.h"
#include "common/widgets.h"

#include <QApplication>
#include <QApplicationStateChangeEvent>
#include <QDebug>
#include <QHideEvent>
#include <QShowEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace velmarth::screens {

namespace {

// Shared by every area through ScreenGuard. lastSent starts empty, so the first set() always
// reaches the host.
struct GuardState {
    std::shared_ptr<MethodChannels> channels;
    std::optional<bool> lastSent;
};

GuardState& guardState()
{
    static GuardState state;
    return state;
}

// The area whose wish reached the guard last. Several areas can live at once
// (a screen being replaced, or built before the old one is gone); one that
// has been overruled must not release the window behind the current one.
const ProtectedArea* speaker = nullptr;

}  // namespace

void ScreenGuard::useChannels(std::shared_ptr<MethodChannels> channels)
{
    GuardState& state = guardState();
    state.channels = std::move(channels);
    // Without this, a new host would never hear a value equal to the one the old host got.
    state.lastSent.reset();
}

QCoro::Task<void> ScreenGuard::set(bool value)
{
    GuardState& state = guardState();
    // An empty optional never equals a bool. With lastSent true, set(true) returns here, while
    // set(false) goes on.
    if (state.lastSent == value) co_return;
    // Before waiting: two quick calls with one value send one request.
    state.lastSent = value;
    // A local copy keeps these channels alive across the await even if useChannels swaps them
    // meanwhile.
    const std::shared_ptr<MethodChannels> channels = state.channels;
    // With no channels the value still counts as sent, so repeating it later stays silent.
    if (!channels) co_return;
    try {
        auto asking = channels->invoke(QString::fromLatin1(kScreenGuardChannel),
                                       QString::fromLatin1(kSetProtectedMethod), QVariant(value));
        co_await std::move(asking);
    } catch (const MethodCallFailure& failure) {
        switch (failure.kind()) {
        case MethodCallFailure::Kind::MissingHandler:
        case MethodCallFailure::Kind::NotImplemented:
            // A host without the guard.
            co_return;
        case MethodCallFailure::Kind::PlatformError:
            qDebug().noquote() << QStringLiteral("screen guard: ") + failure.text();
            co_return;
        case MethodCallFailure::Kind::Other:
            break;
        }
        // Only Kind::Other reaches here; it goes on to whoever awaits set().
        throw;
    }
}

// Always false, so captured_ never becomes true and only leaving the front shows a cover.
QCoro::Task<bool> ScreenGuard::isCaptured() { co_return false; }

namespace {

// The cover starts hidden and belongs to no layout; updateCover sizes and raises it. A child of
// `parent`, it is deleted along with it.
QWidget* makeCover(QWidget* parent)
{
    auto* cover = new QWidget(parent);
    cover->setObjectName(QStringLiteral("protected-cover"));
    cover->setAttribute(Qt::WA_StyledBackground);
    cover->setStyleSheet(QStringLiteral("QWidget#protected-cover { background: #000000; }"));
    auto* centred = new QVBoxLayout(cover);
    QLabel* text = plainLabel(QStringLiteral("protected channel"), 13, palette::accent, false, cover);
    text->setObjectName(QStringLiteral("protected-cover-text"));
    centred->addWidget(text, 0, Qt::AlignCenter);
    cover->hide();
    return cover;
}

}  // namespace

// Starts at `widget` itself, so the nearest enclosing area wins.
ProtectedArea* ProtectedArea::of(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* area = qobject_cast<ProtectedArea*>(const_cast<QWidget*>(w))) return area;
    return nullptr;
}

ProtectedArea::ProtectedArea(bool isProtected, QWidget* child, QWidget* parent)
    : QWidget(parent), protected_(isProtected), child_(child)
{
    setObjectName(QStringLiteral("protected-area"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child_) layout->addWidget(child_);

    // Not in the layout: it lies over the child and takes its size.
    cover_ = makeCover(this);

    // The application's state changes reach every object through the
    // application first.
    qApp->installEventFilter(this);
    // Even an unprotected area speaks at once, so the host first hears "off".
    unawaited(apply(), "screen guard");
}

ProtectedArea::~ProtectedArea()
{
    qApp->removeEventFilter(this);
    // release() stays silent if another area spoke after this one.
    release();
}

void ProtectedArea::setProtected(bool isProtected)
{
    // An unchanged flag sends nothing and leaves the cover as it is.
    if (isProtected == protected_) return;
    protected_ = isProtected;
    updateCover();
    unawaited(apply(), "screen guard");
}

bool ProtectedArea::coverShown() const { return !cover_->isHidden(); }

// Only a visible overlay counts, so one that is hidden but not yet deleted stops guarding at once.
bool ProtectedArea::guarding() const
{
    return protected_ || std::any_of(held_.begin(), held_.end(), [](const Held& h) {
               return h.overlay && !h.overlay->isHidden();
           });
}

void ProtectedArea::hold(QWidget* overlay)
{
    if (!overlay) return;
    // The overlay's cover is its child and dies with it.
    held_.push_back({overlay, makeCover(overlay)});
    overlay->installEventFilter(this);
    // Drops every entry whose overlay pointer has become null, then recomputes the cover and the
    // guard.
    connect(overlay, &QObject::destroyed, this, [this] {
        held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Held& h) { return h.overlay.isNull(); }),
                    held_.end());
        updateCover();
        unawaited(apply(), "screen guard");
    });
    updateCover();
    unawaited(apply(), "screen guard");
}

bool ProtectedArea::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationStateChange && watched == qApp)
        onApplicationState(static_cast<QApplicationStateChangeEvent*>(event)->applicationState());
    // Keeps a held overlay's cover as large as the overlay.
    if (event->type() == QEvent::Resize) {
        for (const Held& h : held_)
            if (h.overlay == watched && h.cover) h.cover->setGeometry(h.overlay->rect());
    }
    // Closed: hidden at once, deleted later.
    if (event->type() == QEvent::Hide
        && std::any_of(held_.begin(), held_.end(), [watched](const Held& h) { return h.overlay == watched; })) {
        updateCover();
        unawaited(apply(), "screen guard");
    }
    // The filter only watches and passes every event on.
    return QWidget::eventFilter(watched, event);
}

void ProtectedArea::onApplicationState(Qt::ApplicationState state)
{
    const bool resumed = state == Qt::ApplicationActive;
    // Only ApplicationActive counts as in front; every other state is behind. A repeated state
    // does nothing.
    if (resumed == resumed_) return;
    resumed_ = resumed;
    updateCover();
    // Going behind only shows the cover. Coming back sends the wish again, because something else
    // may have released the window meanwhile.
    if (resumed_) unawaited(apply(), "screen guard");
}

void ProtectedArea::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The cover lies outside the layout, so it is resized by hand.
    cover_->setGeometry(rect());
}

void ProtectedArea::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A spontaneous show, such as a restore from minimised, changes nothing; only a show that
    // follows a withdrawal reapplies.
    if (event->spontaneous() || !withdrawn_) return;
    withdrawn_ = false;
    unawaited(apply(), "screen guard");
}

void ProtectedArea::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window hides spontaneously; its guard stays.
    if (event->spontaneous() || withdrawn_) return;
    withdrawn_ = true;
    release();
}

QCoro::Task<void> ProtectedArea::apply()
{
    // A withdrawn area never claims the window.
    if (withdrawn_) co_return;
    // Set before the await, so an area that speaks later takes over even while this request is
    // pending.
    speaker = this;
    // The area may be deleted while a request is awaited; every resume first checks this pointer.
    QPointer<ProtectedArea> self(this);
    const bool guard = guarding();
    auto setting = ScreenGuard::set(guard);
    co_await std::move(setting);
    if (!self) co_return;
    bool nowCaptured = false;
    // The capture state is asked only while guarding; otherwise it counts as not captured.
    if (guard) {
        auto asking = ScreenGuard::isCaptured();
        nowCaptured = co_await std::move(asking);
        if (!self) co_return;
    }
    if (nowCaptured != captured_) {
        captured_ = nowCaptured;
        updateCover();
    }
}

void ProtectedArea::release()
{
    // An overruled area stays silent. speaker is null before any area speaks and after a release,
    // and in that case any area may release.
    if (speaker && speaker != this) return;
    speaker = nullptr;
    unawaited(ScreenGuard::set(false), "screen guard");
}

void ProtectedArea::updateCover()
{
    // Protected and behind: covered. Protected, in front and not captured: not covered. Never
    // covered while not guarding.
    const bool covered = guarding() && (!resumed_ || captured_);
    for (const Held& h : held_) {
        // Entries whose overlay or cover is already gone are skipped.
        if (!h.cover || !h.overlay) continue;
        if (covered) {
            h.cover->setGeometry(h.overlay->rect());
            h.cover->raise();
        }
        h.cover->setVisible(covered);
    }
    // The area's own cover is touched only when its state must change.
    if (covered == coverShown()) return;
    if (covered) {
        cover_->setGeometry(rect());
        cover_->raise();
    }
    cover_->setVisible(covered);
}

}  // namespace velmarth::screens
