/*
 * Shows the screen share the store says is being watched: a header with the sharer's name, volume,
 * quality and full-screen controls, over a black body that holds the video or a status message.
 * syncStreamView creates or removes the StreamView in a region as store.watching turns on or off.
 * It moves the keyboard focus into the view and back to the control that opened it.
 * StreamView::refresh runs on every store change and derives everything from the call's current
 * streams, and it replaces the QualityMenu whenever the watched publication changes.
 * FullScreenPage shows the same remote track in a separate full-screen window that closes on a
 * click or Escape.
 */
#include "stream/stream_view.h"

#include "async.h"
#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/more_menu.h"
#include "stream/live_tag.h"
#include "stream/video_surface.h"
#include "voice/volume_slider.h"
#include "chat_store.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmarth::screens {

namespace {

constexpr int kHeaderHeight = 39;  // and the rule below: 40
constexpr int kVolumeWidth = 110;

// Menu values of the qualities.
QString valueOf(StreamQuality quality)
{
    // No quality means the automatic setting; any level other than medium maps to low.
    if (!quality) return QStringLiteral("auto");
    return *quality == media::VideoQuality::medium ? QStringLiteral("medium") : QStringLiteral("low");
}

enum class Glyph { fullScreen, close };

// Drawn here so no icon theme is needed.
QIcon glyphIcon(Glyph glyph, int side, QRgb colour)
{
    // Drawn at twice the size with a device pixel ratio of 2, so the icon stays sharp on dense
    // screens while it is laid out at side by side logical pixels.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgb(colour), 1.6, Qt::SolidLine, Qt::SquareCap));
    // Insets and arm length are fractions of the side: for a side of 16, the corners sit at 2.4
    // and 13.6 and the arms are 3.52 long.
    const qreal a = side * 0.15, b = side * 0.85, arm = side * 0.22;
    if (glyph == Glyph::fullScreen) {
        // Each corner draws two arms, with dx and dy pointing them inwards.
        for (const auto& [x, y, dx, dy] : {std::tuple{a, a, 1, 1}, {b, a, -1, 1}, {a, b, 1, -1}, {b, b, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + dx * arm, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + dy * arm));
        }
    } else {
        p.drawLine(QPointF(a, a), QPointF(b, b));
        p.drawLine(QPointF(b, a), QPointF(a, b));
    }
    return QIcon(pixmap);
}

QToolButton* iconButton(const QString& objectName, Glyph glyph, const QString& tip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(glyphIcon(glyph, 16, palette::muted));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    setPlainToolTip(button, tip);
    button->setAccessibleName(tip);
    return button;
}

// The first control of `root` the Tab key would reach.
QWidget* firstControl(QWidget* root)
{
    // Walks the focus chain once round from root and stops on returning to it; only descendants
    // that are shown, enabled and take Tab focus count.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain())
        if (root->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) return w;
    return nullptr;
}

}  // namespace

QString qualityLabel(StreamQuality quality)
{
    if (!quality) return QStringLiteral("auto");
    return *quality == media::VideoQuality::medium ? QStringLiteral("max 720p") : QStringLiteral("max 360p");
}

std::vector<std::pair<StreamQuality, QString>> qualityMenuItems()
{
    std::vector<std::pair<StreamQuality, QString>> items{
        {std::nullopt, QStringLiteral("Auto (best for your connection)")}};
    for (auto level : {media::VideoQuality::medium, media::VideoQuality::low})
        items.emplace_back(level, QStringLiteral("Max ") + qualityLabel(level).mid(4));
    return items;
}

std::optional<SharedStream> watchedShare(const VoiceCall* call, const std::optional<QString>& watching)
{
    // No call, or nothing watched, gives no share.
    if (!call || !watching) return std::nullopt;
    // Matches by user id, so the first stream of that user in the call's list wins.
    const QString userId = userIdOf(*watching);
    for (const SharedStream& stream : call->streams()) {
        if (stream.userId == userId) return stream;
    }
    return std::nullopt;
}

// ---- QualityMenu -----------------------------------------------------------

QualityMenu::QualityMenu(std::weak_ptr<VoiceCall> call, SharedStream stream, QWidget* parent)
    : QToolButton(parent), call_(std::move(call)), stream_(std::move(stream))
{
    setObjectName(QStringLiteral("stream-quality"));
    setText(qualityLabel(quality_));
    setFont(monoFont(12));
    setPlainToolTip(this, QStringLiteral("Stream quality"));
    setAccessibleName(QStringLiteral("Stream quality: ") + qualityLabel(quality_));
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
    setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; padding: 0 4px; }"
                                 "QToolButton:hover { color: %2; }")
                      .arg(css(palette::muted), css(palette::text)));
    connect(this, &QToolButton::clicked, this, &QualityMenu::open);
}

void QualityMenu::open()
{
    // Only one popup at a time: a second click closes the open one first.
    if (menu_) menu_->close();
    MenuEntries entries;
    // Menu values are valueOf strings and are mapped back to qualities on choice.
    for (const auto& [quality, label] : qualityMenuItems()) entries.emplace_back(valueOf(quality), label);
    // The popup may outlive the button, so the callback checks self before using it.
    QPointer<QualityMenu> self(this);
    menu_ = popupEntries(this, entries, mapToGlobal(QPoint(0, height())), [self](const QString& value) {
        if (!self) return;
        for (const auto& item : qualityMenuItems()) {
            if (valueOf(item.first) == value) self->choose(item.first);
        }
    });
    menu_->setObjectName(QStringLiteral("stream-quality-menu"));
    for (QAction* action : menu_->actions()) {
        action->setCheckable(true);
        // Ticks the entry of the current quality.
        action->setChecked(action->data().toString() == valueOf(quality_));
    }
}

void QualityMenu::choose(StreamQuality quality)
{
    quality_ = quality;
    setText(qualityLabel(quality));
    setAccessibleNameIfChanged(this, QStringLiteral("Stream quality: ") + qualityLabel(quality));
    std::shared_ptr<VoiceCall> call = call_.lock();
    // If the call is over, the label still shows the choice but nothing is sent.
    if (!call) return;
    const SharedStream stream = stream_;
    // The stream is copied so the request does not read the button's members.
    unawaited(runGuarded(this, [call, stream, quality]() { return call->setStreamQuality(stream, quality); }));
}

// ---- FullScreenPage --------------------------------------------------------

FullScreenPage::FullScreenPage(std::shared_ptr<media::RemoteVideoTrack> track, QWidget* parent)
    : QWidget(parent, Qt::Window), surface_(new VideoSurface(this))
{
    setObjectName(QStringLiteral("stream-fullscreen-page"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Velmarth Chat"));
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    // Takes the keys so Escape reaches it.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(QStringLiteral("Press Escape to leave full screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface_);
    surface_->setTrack(std::move(track));
}

void FullScreenPage::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    // Any mouse release leaves full screen.
    close();
}

void FullScreenPage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- StreamView --------------------------------------------------------------

StreamView::StreamView(ChatStore& store, QWidget* parent) : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("stream-view-content"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("stream-header"));
    header->setFixedHeight(kHeaderHeight);
    header->setAttribute(Qt::WA_StyledBackground);
    header->setStyleSheet(QStringLiteral("QFrame#stream-header { background: %1; }").arg(css(palette::surface)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 8, 0);
    row->setSpacing(8);
    live_ = new LiveTag(header);
    row->addWidget(live_);
    name_ = new ElidingLabel(header);
    name_->setObjectName(QStringLiteral("stream-name"));
    name_->setFont(monoFont(14, true));
    setLabelColor(name_, palette::text);
    row->addWidget(name_, 1);
    volLabel_ = plainLabel(QStringLiteral("vol"), 12, palette::muted, false, header);
    volLabel_->setObjectName(QStringLiteral("stream-vol-label"));
    row->addWidget(volLabel_);
    // Starts at 1.0 and pushes each change to the current call; with no call, the change is
    // dropped.
    volume_ = new VolumeSlider(
        1.0,
        [this](double value) {
            if (const std::shared_ptr<VoiceCall> call = store_.call) unawaited(call->setStreamVolume(value));
        },
        header);
    volume_->setObjectName(QStringLiteral("stream-volume"));
    volume_->setFixedWidth(kVolumeWidth);
    row->addWidget(volume_);
    qualitySlot_ = new QWidget(header);
    auto* slot = new QHBoxLayout(qualitySlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    row->addWidget(qualitySlot_);
    fullScreenButton_ =
        iconButton(QStringLiteral("stream-fullscreen"), Glyph::fullScreen, QStringLiteral("Full screen"), header);
    connect(fullScreenButton_, &QToolButton::clicked, this, &StreamView::fullScreen);
    row->addWidget(fullScreenButton_);
    close_ = iconButton(QStringLiteral("stream-close"), Glyph::close, QStringLiteral("Back to the chat"), header);
    // Clears the watch in the store; syncStreamView removes this view when it next runs.
    connect(close_, &QToolButton::clicked, this, [this] { store_.stopWatching(); });
    row->addWidget(close_);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, this));

    body_ = new QStackedWidget(this);
    body_->setObjectName(QStringLiteral("stream-body"));
    body_->setAttribute(Qt::WA_StyledBackground);
    body_->setStyleSheet(QStringLiteral("QStackedWidget#stream-body { background: #000000; }"));
    message_ = plainLabel(QString(), 13, palette::muted, false, body_);
    message_->setObjectName(QStringLiteral("stream-message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    body_->addWidget(message_);
    surface_ = new VideoSurface(body_);
    surface_->setObjectName(QStringLiteral("stream-video"));
    body_->addWidget(surface_);
    column->addWidget(body_, 1);

    // Every store change re-derives the whole view.
    connect(&store_, &ChatStore::changed, this, &StreamView::refresh);
    refresh();
}

StreamView::~StreamView()
{
    // The page is parented to the top-level window, not to this view, so it is closed here.
    if (page_) page_->close();
}

void StreamView::refresh()
{
    const std::shared_ptr<VoiceCall> call = store_.call;
    const std::optional<SharedStream> share = watchedShare(call.get(), store_.watching);
    // While the view stays open after the share stops, the header reads "stream ended".
    name_->setFullText(share ? share->name : QStringLiteral("stream ended"));
    setAccessibleNameIfChanged(volume_, share ? QStringLiteral("Volume of ") + share->name + QStringLiteral("'s stream")
                                              : QStringLiteral("stream volume"));

    const bool controls = share.has_value();  // a share is always in a call
    volLabel_->setVisible(controls);
    volume_->setVisible(controls);
    fullScreenButton_->setVisible(controls);
    qualitySlot_->setVisible(controls);
    // The slider follows the call's stream volume even when no share is shown.
    if (call) volume_->setVolume(call->streamVolume());

    // The chosen quality belongs to one publication: another share (or none)
    // starts again from "auto".
    if (qualityMenu_ && (!share || qualityMenu_->stream().publication != share->publication)) {
        // Hidden at once; the deletion waits for the event loop.
        qualityMenu_->hide();
        qualityMenu_->deleteLater();
        qualityMenu_ = nullptr;
    }
    if (share && !qualityMenu_) {
        // The menu holds the call only weakly, so it does not keep an ended call alive.
        qualityMenu_ = new QualityMenu(call, *share, qualitySlot_);
        qualitySlot_->layout()->addWidget(qualityMenu_);
        // Made after the header: Tab still meets it where it stands.
        QWidget::setTabOrder(volume_, qualityMenu_);
        QWidget::setTabOrder(qualityMenu_, fullScreenButton_);
    }

    std::shared_ptr<media::RemoteVideoTrack> track =
        share ? std::dynamic_pointer_cast<media::RemoteVideoTrack>(share->track()) : nullptr;
    // Set even when null.
    surface_->setTrack(track);
    if (track) {
        body_->setCurrentWidget(surface_);
    } else {
        // A share without a video track yet is still connecting; no share means it ended.
        message_->setText(share ? QStringLiteral("Connecting to the stream\u2026")
                                : QStringLiteral("They stopped sharing."));
        body_->setCurrentWidget(message_);
    }
}

void StreamView::fullScreen()
{
    // Full screen reuses the track the surface is showing; with no track, nothing opens.
    std::shared_ptr<media::RemoteVideoTrack> track = surface_->track();
    if (!track) return;
    if (page_) {
        // Its going must not take the focus from the new page.
        disconnect(page_, &QObject::destroyed, this, nullptr);
        page_->close();
    }
    // A separate Qt::Window whose parent is the top-level window.
    page_ = new FullScreenPage(std::move(track), window());
    page_->setAccessibleName(name_->fullText() + QStringLiteral("'s stream, full screen"));
    // Leaving full screen returns to the button that opened it.
    connect(page_, &QObject::destroyed, this, [this] {
        // If the button is hidden, for example because the share ended meanwhile, the focus is
        // left alone.
        if (!fullScreenButton_->isVisible()) return;
        window()->activateWindow();
        fullScreenButton_->setFocus(Qt::OtherFocusReason);
    });
    page_->showFullScreen();
    page_->activateWindow();
    page_->setFocus(Qt::OtherFocusReason);
}

void StreamView::setOpener(QWidget* opener) { opener_ = opener; }

void StreamView::focusFirstControl()
{
    if (QWidget* first = firstControl(this)) first->setFocus(Qt::OtherFocusReason);
}

void StreamView::returnFocus()
{
    // Focus goes back only if it was inside the view when the view hid and the opener can still
    // take it.
    if (heldFocus_ && opener_ && opener_->isVisible() && opener_->isEnabled()) opener_->setFocus(Qt::OtherFocusReason);
}

void StreamView::hideEvent(QHideEvent* event)
{
    // Here, before Qt moves the focus on from a hidden widget.
    // A second hide (the region first, then the view) keeps what the first saw.
    const QWidget* focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus)) heldFocus_ = true;
    QWidget::hideEvent(event);
}

void StreamView::showEvent(QShowEvent* event)
{
    // Each showing starts with no held focus.
    heldFocus_ = false;
    QWidget::showEvent(event);
}

void syncStreamView(QWidget* region, ChatStore& store)
{
    // At most one view per region, looked for among its direct children.
    StreamView* view = region->findChild<StreamView*>(QString(), Qt::FindDirectChildrenOnly);
    if (store.watching && !view) {
        // The region gets a column with no margins on first use.
        if (!region->layout()) {
            auto* layout = new QVBoxLayout(region);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        // Read before the view takes focus, so this is the control that started the watch.
        QWidget* opener = QApplication::focusWidget();
        view = new StreamView(store, region);
        view->setOpener(opener);
        region->layout()->addWidget(view);
        view->show();
        // The keyboard follows the user to what they opened.
        view->focusFirstControl();
        if (const std::optional<SharedStream> share = watchedShare(store.call.get(), store.watching))
            announce(view, QStringLiteral("Watching ") + share->name + QStringLiteral("'s stream"));
    } else if (!store.watching && view) {
        // Later: its own close button may be what stopped the watching.
        view->hide();
        // Comes after hide, so hideEvent has recorded whether the focus was inside the view.
        view->returnFocus();
        // Detached at once so the next findChild no longer finds it, even before it is deleted.
        view->setParent(nullptr);
        view->deleteLater();
    }
}

}  // namespace velmarth::screens
