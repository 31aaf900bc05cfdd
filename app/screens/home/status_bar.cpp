/*
 * Draws the home screen's bottom bar as a row of segments: connection, encryption and voice on the
 * left, then the update and own segments after a stretch. Each refresh builds one StatusInput from
 * the store, the updates and the compact flag. The home_rules helpers turn that input into each
 * segment's text, colour and visibility. StatusBar refreshes on every store change, while
 * UpdateSegment also refreshes itself on update changes. Connection and encryption changes are
 * announced only when they differ from what was last said.
 */
#include "home/status_bar.h"

#include "async.h"
#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "home/bar_style.h"
#include "home/home_rules.h"
#include "members/activity_dialog.h"
#include "chat_store.h"
#include "updates.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <QPushButton>

namespace velmarth::screens {

namespace {

// The segment buttons take one pixel less than this, matching the bar's one-pixel top margin under
// its border.
constexpr int kBarHeight = 26;
constexpr qreal kTextSize = 11.5;

QString segmentStyle(const QString& objectName)
{
    return QStringLiteral("#%1 { background: transparent; border: none; border-right: 1px solid %2; }")
        .arg(objectName, css(palette::rule));
}

// A segment: its content with a rule line on its right.
QFrame* segment(const QString& objectName, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    restyle(frame, segmentStyle(objectName));
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(0);
    return frame;
}

// A status text as it is read: the separating dots and the ellipsis are
// only drawn.
QString spoken(QString text)
{
    // For example "a · b…" is read as "a, b".
    text.replace(QStringLiteral(" · "), QStringLiteral(", "));
    text.remove(u'…');
    return text;
}

QLabel* plainLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Plain text, so store values are never taken as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(monoFont(kTextSize));
    return label;
}

}  // namespace

// The update state; listens to Updates by itself. A failed installation is
// the segment's tooltip and, once per failure, a notice.
class UpdateSegment : public QPushButton {
public:
    UpdateSegment(ChatStore& store, Updates& updates, QWidget* parent)
        : QPushButton(parent), store_(store), updates_(updates), shownError_(updates.error)
    {
        setObjectName(QStringLiteral("status-update"));
        setFixedHeight(kBarHeight - 1);
        setAutoDefault(true);
        connect(&updates_, &Updates::changed, this, &UpdateSegment::refresh);
        connect(this, &QPushButton::clicked, this, [this] {
            // Clicks do nothing unless the shown text offers installing; the install task runs
            // without being awaited.
            if (installAction_) unawaited(updates_.install(), "update install");
        });
    }

    void setCompact(bool compact)
    {
        compact_ = compact;
        refresh();
    }

    void refresh()
    {
        const StatusInput in = statusInput(store_, updates_, compact_);
        // Runs before the visibility check, so a failure is noticed even while the segment is
        // hidden.
        noteFailure(in.updateError);
        const std::optional<UpdateSegmentText> shown = updateSegment(in);
        setVisible(shown.has_value());
        installAction_ = shown && shown->installAction;
        if (!shown) return;
        // Text and accessible name change only when the label does, so repeated refreshes leave
        // them untouched.
        if (text() != literalLabel(shown->text.text)) {
            setText(literalLabel(shown->text.text));
            // "[update]" is drawn as a button; read it as a word.
            setAccessibleName(spoken(shown->text.text).remove(u'[').remove(u']'));
        }
        setFont(monoFont(kTextSize, shown->text.bold));
        restyle(this, QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                     " border-left: 1px solid %2; padding: 0 10px; font-weight: %3; }"
                                     "QPushButton:hover { background: %4; }")
                          .arg(css(shown->text.colour), css(palette::rule),
                               shown->text.bold ? QStringLiteral("bold") : QStringLiteral("normal"),
                               css(installAction_ ? palette::hover : palette::ink)));
        setCursor(installAction_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // Only an install action takes the focus, so Tab skips the segment while it just reports.
        setFocusPolicy(installAction_ ? Qt::StrongFocus : Qt::NoFocus);
        setPlainToolTip(this, shown->text.toolTip);
    }

private:
    // Install clears the error when it starts, so each failure shows up here
    // as a new error after none.
    void noteFailure(const std::optional<QString>& error)
    {
        // For example, none then "disk full" shows a notice; "disk full" again shows none; after
        // install clears it to none, "disk full" shows a new notice.
        if (error && error != shownError_) {
            if (OverlayHost* host = OverlayHost::of(this)) host->showSnackBar(*error);
        }
        shownError_ = error;
    }

    ChatStore& store_;
    Updates& updates_;
    bool compact_ = false;
    bool installAction_ = false;
    std::optional<QString> shownError_;
};

// The user's name in bold accent and what others see them playing; cut
// with an ellipsis when short of room; a tap opens the activity dialog.
class OwnSegment : public QAbstractButton {
public:
    OwnSegment(ChatStore& store, QWidget* parent) : QAbstractButton(parent), store_(store)
    {
        setObjectName(QStringLiteral("status-own"));
        setFixedHeight(kBarHeight - 1);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The activity dialog runs unawaited; the segment stays usable meanwhile.
        connect(this, &QAbstractButton::clicked, this, [this] { unawaited(showActivityDialog(this, store_)); });
    }

    void present(const OwnSegmentText& shown)
    {
        // Equal text returns early, so notifications that change nothing cause no relayout or
        // repaint.
        if (shown == shown_) return;
        shown_ = shown;
        setText(shown.name + shown.suffix);
        setAccessibleName(spoken(shown.name + shown.suffix));
        setPlainToolTip(this, shown.toolTip);
        // The size hint follows the text, so the layout must be told it changed.
        updateGeometry();
        update();
    }

    const OwnSegmentText& shown() const { return shown_; }

    QSize sizeHint() const override
    {
        // Fractional widths, rounded up: eliding measures them that way.
        const qreal width = QFontMetricsF(monoFont(kTextSize, true)).horizontalAdvance(shown_.name)
                            + QFontMetricsF(monoFont(kTextSize)).horizontalAdvance(shown_.suffix);
        // The text width plus 2 px of slack, both pads and the 1 px left rule; 83.4 px of text
        // gives 84 + 2 + 20 + 1 = 107.
        return QSize(static_cast<int>(std::ceil(width)) + 2 + 2 * kPad + 1, kBarHeight - 1);
    }
    QSize minimumSizeHint() const override
    {
        // The layout may shrink the segment to the full width or to 40 px of text plus pads (60),
        // whichever is less; paintEvent elides the rest.
        return QSize(std::min(sizeHint().width(), 2 * kPad + 40), kBarHeight - 1);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Return presses it too, as on the bar's other buttons.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // Hover and keyboard focus get the same fill.
        if (underMouse() || hasFocus()) p.fillRect(rect(), QColor::fromRgba(palette::hover));
        p.setPen(QColor::fromRgba(palette::rule));
        p.drawLine(0, 0, 0, height());
        const QFont bold = monoFont(kTextSize, true);
        const QFont plain = monoFont(kTextSize);
        // The text's room: the width less both pads and the 1 px rule drawn at x 0.
        int room = width() - 2 * kPad - 1;
        // Centres the plain font's ascent-to-descent box; with height 25, ascent 12 and descent 3
        // the baseline is (25 + 12 − 3) / 2 = 17.
        const int baseline = (height() + QFontMetrics(plain).ascent() - QFontMetrics(plain).descent()) / 2;
        int x = 1 + kPad;
        // The name first; the suffix gets what is left.
        const QFontMetrics boldMetrics(bold);
        const QString name = boldMetrics.elidedText(shown_.name, Qt::ElideRight, room);
        p.setFont(bold);
        p.setPen(QColor::fromRgba(palette::accent));
        p.drawText(x, baseline, name);
        const int used = boldMetrics.horizontalAdvance(name);
        x += used;
        room -= used;
        // The suffix is drawn only when the whole name fitted and room is left; a cut name ends
        // the line at its ellipsis.
        if (name != shown_.name || room <= 0 || shown_.suffix.isEmpty()) return;
        p.setFont(plain);
        p.setPen(QColor::fromRgba(palette::muted));
        p.drawText(x, baseline, QFontMetrics(plain).elidedText(shown_.suffix, Qt::ElideRight, room));
    }
    void enterEvent(QEnterEvent* event) override
    {
        QAbstractButton::enterEvent(event);
        // Repaints so the hover fill follows the mouse in and out.
        update();
    }
    void leaveEvent(QEvent* event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    static constexpr int kPad = 10;
    ChatStore& store_;
    OwnSegmentText shown_;
};

StatusBar::StatusBar(ChatStore& store, Updates& updates, QWidget* parent)
    : QFrame(parent), store_(store), updates_(updates)
{
    setObjectName(QStringLiteral("status-bar"));
    setFixedHeight(kBarHeight);
    setAttribute(Qt::WA_StyledBackground);
    restyle(this, QStringLiteral("#status-bar { background: %1; border: none; border-top: 1px solid %2; }")
                      .arg(css(palette::ink), css(palette::rule)));
    auto* row = new QHBoxLayout(this);
    // The one-pixel top margin keeps the segments off the bar's top border.
    row->setContentsMargins(0, 1, 0, 0);
    row->setSpacing(0);

    connection_ = segment(QStringLiteral("status-connection"), this);
    dot_ = plainLabel(QStringLiteral("status-connection-dot"), connection_);
    // The dot's text is set once; refresh recolours it with the connection state.
    dot_->setText(QStringLiteral("● "));
    connectionLabel_ = plainLabel(QStringLiteral("status-connection-label"), connection_);
    restyle(connectionLabel_, labelStyle(palette::muted, false));
    connection_->layout()->addWidget(dot_);
    connection_->layout()->addWidget(connectionLabel_);
    row->addWidget(connection_);

    encryption_ = segment(QStringLiteral("status-e2ee"), this);
    encryptionLabel_ = plainLabel(QStringLiteral("status-e2ee-label"), encryption_);
    encryption_->layout()->addWidget(encryptionLabel_);
    row->addWidget(encryption_);

    voice_ = segment(QStringLiteral("status-voice"), this);
    // Preferred sizing lets the voice segment give way when the row is short of room, its label
    // eliding the text.
    voice_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    voiceLabel_ = new ElidingLabel(voice_);
    voiceLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    voiceLabel_->setMinimumEllipses(3);
    voiceLabel_->setObjectName(QStringLiteral("status-voice-label"));
    voiceLabel_->setFont(monoFont(kTextSize));
    voice_->layout()->addWidget(voiceLabel_);
    row->addWidget(voice_);

    // Pushes the update and own segments to the right end of the bar.
    row->addStretch(1);

    update_ = new UpdateSegment(store_, updates_, this);
    row->addWidget(update_);
    own_ = new OwnSegment(store_, this);
    row->addWidget(own_);

    connect(&store_, &ChatStore::changed, this, &StatusBar::refresh);
    // Also runs the first refresh.
    setCompact(false);
}

StatusBar::~StatusBar() = default;

void StatusBar::announceChanges(const QString& connection, const QString& encryption)
{
    // Said once per change, not on every notification. Until the first
    // connection is up the state is only starting, and the encryption line of
    // a server just opened (or hidden by the width) is its state, not news.
    if (wasReady_ && connection != spokenConnection_) {
        // For example a change from "online" to "reconnecting" is said as "connection lost,
        // reconnecting"; other states are said as spoken text.
        announce(this, connection == QLatin1String("reconnecting") ? QStringLiteral("connection lost, reconnecting")
                                                                   : spoken(connection));
    }
    spokenConnection_ = connection;
    // Read above before it is set here, so the change that brings the first ready state is not
    // spoken; only later changes are.
    wasReady_ = store_.hadReady;

    const QString server = store_.current ? store_.current->summary.id : QString();
    // Spoken only within the same server and when both the old and new texts are non-empty and
    // differ; opening another server, or the segment showing or hiding, only records the new
    // state.
    if (server == spokenServer_ && !encryption.isEmpty() && !spokenEncryption_.isEmpty()
        && encryption != spokenEncryption_)
        announce(this, spoken(encryption));
    spokenServer_ = server;
    spokenEncryption_ = encryption;
}

void StatusBar::setCompact(bool compact)
{
    compact_ = compact;
    // The update segment refreshes itself; the rest of the bar follows in refresh.
    update_->setCompact(compact);
    refresh();
}

void StatusBar::refresh()
{
    // One input feeds every segment, so they all agree within a refresh.
    const StatusInput in = statusInput(store_, updates_, compact_);

    const StatusText connection = connectionSegment(in);
    restyle(dot_, labelStyle(connection.colour, false));
    if (connectionLabel_->text() != connection.text) connectionLabel_->setText(connection.text);
    setAccessibleNameIfChanged(connection_, spoken(connection.text));

    const std::optional<StatusText> encryption = encryptionSegment(in);
    // A hidden segment keeps its last text and style; only its visibility changes.
    encryption_->setVisible(encryption.has_value());
    if (encryption) {
        if (encryptionLabel_->text() != encryption->text) encryptionLabel_->setText(encryption->text);
        setAccessibleNameIfChanged(encryption_, spoken(encryption->text));
        restyle(encryptionLabel_, labelStyle(encryption->colour, encryption->bold));
        setPlainToolTip(encryption_, encryption->toolTip);
    }

    const std::optional<StatusText> voice = voiceSegment(in);
    voice_->setVisible(voice.has_value());
    if (voice) {
        voiceLabel_->setFullText(voice->text);
        setAccessibleNameIfChanged(voice_, spoken(voice->text));
        restyle(voiceLabel_, labelStyle(voice->colour, voice->bold));
    }

    // Runs after the texts are set; a hidden encryption segment passes an empty text, which
    // announceChanges treats as no state.
    announceChanges(connection.text, encryption ? encryption->text : QString());

    const std::optional<OwnSegmentText> own = ownSegment(in);
    own_->setVisible(own.has_value());
    // present skips the work when the own text is unchanged.
    if (own) own_->present(*own);
}

}  // namespace velmarth::screens
