/*
 * Builds the chat column's widgets once, then keeps them up to date in place from a ChatStore.
 * refresh() runs on every store change. It works out what is open (a DM, a server, a channel or
 * nothing) and sets the header's title, tags and members button. It shows or hides the reconnect
 * banner, picks the body page (notice or message list), and hands the composer its context only
 * when that context changed. State holds every widget pointer, the composer's last context and an
 * ArrivalWatch, which announceArrivals uses after each refresh to speak new messages from others.
 * NoticeText is a QLabel that lays out its own wrapped text at a fixed line height.
 */
#include "chat/chat_pane.h"

#include "chat/chat_rules.h"
#include "chat/composer.h"
#include "chat/message_list.h"
#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/retention_labels.h"
#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

namespace {

// A small outlined label: %1 fills both the text and border colours, letter spacing widens the
// caps, and the fixed size policy keeps the header row from stretching it.
QLabel* tag(const QString& name, const QString& text, QRgb color)
{
    auto* label = plainLabel(text, 10.5, color, true);
    label->setObjectName(name);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    label->setFont(font);
    label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; border: 1px solid %1; padding: 1px 5px; }").arg(css(color)));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// The pane's notice: plain text, centred and wrapped, each line 1.6 times the
// font size high (a QLabel has no line height of its own).
class NoticeText : public QLabel {
public:
    static constexpr qreal kLineHeight = 1.6;

    bool hasHeightForWidth() const override { return true; }
    // Measures by laying out without a painter, so a wrapped notice gets the height its lines need
    // at any width.
    int heightForWidth(int width) const override { return lay(width, nullptr); }
    QSize sizeHint() const override
    {
        // The widest line plus one pixel to cover rounding, capped at 440 to match the block's
        // maximum width. E.g. a widest line of 300.4 gives ceil 301 + 1 = 302.
        const int width = std::min(440, int(std::ceil(naturalWidth())) + 1);
        return {width, heightForWidth(width)};
    }
    // Any width down to 40 px, and at least one line high.
    QSize minimumSizeHint() const override { return {40, lineHeight()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        lay(width(), &painter);
    }

private:
    int lineHeight() const
    {
        // Point sizes are converted to pixels as pt × dpi / 72. A font set in pixels reports no
        // point size, so its pixel size is used. E.g. 13 pt at 96 dpi is 17.33 px, × 1.6 = 27.7,
        // rounded to 28.
        const qreal size = font().pointSizeF() > 0 ? font().pointSizeF() * logicalDpiY() / 72.0 : font().pixelSize();
        return int(std::lround(size * kLineHeight));
    }
    qreal naturalWidth() const
    {
        qreal widest = 0;
        const QFontMetricsF metrics(font());
        for (const QString& line : text().split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        return widest;
    }
    // Lays the text out at `width`; draws it when given a painter. Returns the height.
    int lay(int width, QPainter* painter) const
    {
        const int lh = lineHeight();
        int y = 0;
        for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
            QTextLayout layout(paragraph, font());
            QTextOption option(Qt::AlignHCenter);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                // Each line sits vertically centred in its own lh-high slot. `y` runs on across
                // paragraphs, so each paragraph starts below the last.
                line.setPosition(QPointF(0, y + (lh - line.height()) / 2));
                y += lh;
            }
            layout.endLayout();
            // Drawn at the origin because each line already carries its own position.
            if (painter) layout.draw(painter, QPointF(0, 0));
        }
        // Never less than one line, so empty text still keeps a line's height.
        return std::max(y, lh);
    }
};

}  // namespace

// Holds the pane's widgets (owned through Qt parents), the two optional actions and the caches
// refresh() compares against.
struct ChatPane::State {
    bool compact = false;
    std::function<void()> openChannels;
    std::function<void()> members;

    QFrame* header = nullptr;
    QToolButton* menuButton = nullptr;
    QLabel* titlePrefix = nullptr;
    ElidingLabel* title = nullptr;
    QLabel* disappears = nullptr;
    QLabel* protectedTag = nullptr;
    QLabel* e2eeTag = nullptr;
    QPushButton* membersButton = nullptr;
    QLabel* banner = nullptr;
    QStackedWidget* body = nullptr;
    QWidget* noticePage = nullptr;
    QLabel* noticeTag = nullptr;
    QLabel* noticeText = nullptr;
    MessageListView* list = nullptr;
    Composer* composer = nullptr;

    // What the composer was last given, so it is told only about changes.
    bool composerSet = false;
    std::optional<Channel> composerChannel;
    std::optional<ServerSummary> composerServer;
    bool composerEnabled = false;

    // Remembers the open channel's newest message between refreshes, so only later ones are
    // announced.
    ArrivalWatch arrivals;
};

// Builds the column top to bottom: header, divider, banner, body stack, composer. It connects to
// the store before the first refresh, so the pane matches the store from the start.
ChatPane::ChatPane(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("chat-pane"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(palette::surface));
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    State& s = *state_;
    s.header = new QFrame;
    s.header->setObjectName(QStringLiteral("chat-header"));
    s.header->setFixedHeight(39);  // and the rule below: 40
    auto* row = new QHBoxLayout(s.header);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    s.menuButton = new QToolButton;
    s.menuButton->setObjectName(QStringLiteral("channels-button"));
    s.menuButton->setText(QStringLiteral("\u2261"));
    s.menuButton->setFont(monoFont(18));
    s.menuButton->setAutoRaise(true);
    setPlainToolTip(s.menuButton, QStringLiteral("Channels"));
    s.menuButton->setAccessibleName(QStringLiteral("Channels"));
    s.menuButton->setCursor(Qt::PointingHandCursor);
    // The action is read at click time, since it can be set or cleared after construction.
    connect(s.menuButton, &QToolButton::clicked, this, [this] {
        if (state_->openChannels) state_->openChannels();
    });
    row->addWidget(s.menuButton);
    s.titlePrefix = plainLabel(QString(), 14, palette::faint);
    s.titlePrefix->setObjectName(QStringLiteral("title-prefix"));
    row->addWidget(s.titlePrefix);
    s.title = new ElidingLabel;
    s.title->setObjectName(QStringLiteral("chat-title"));
    s.title->setFont(monoFont(14, true));
    // The title's maximum width is set to its text's width in refresh(). The stretch after the
    // tags then takes the rest of the row, and a narrow row elides the title.
    s.title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setAccessibleRole(s.title, QAccessible::Heading);
    row->addWidget(s.title, 0);
    s.disappears = tag(QStringLiteral("tag-disappears"), QString(), palette::amber);
    s.protectedTag = tag(QStringLiteral("tag-protected"), QStringLiteral("PROTECTED"), palette::teal);
    setPlainToolTip(s.protectedTag, QStringLiteral("Images can't be saved; screenshots come out black"));
    s.protectedTag->setAccessibleName(QStringLiteral("protected"));
    s.e2eeTag = tag(QStringLiteral("tag-e2ee"), QStringLiteral("E2EE"), palette::accent);
    setPlainToolTip(s.e2eeTag, QStringLiteral("Only members' devices can read these messages"));
    s.e2eeTag->setAccessibleName(QStringLiteral("end-to-end encrypted"));
    row->addWidget(s.disappears);
    row->addWidget(s.protectedTag);
    row->addWidget(s.e2eeTag);
    row->addStretch(1);
    s.membersButton = textButton(QString(), true);
    s.membersButton->setObjectName(QStringLiteral("members-button"));
    connect(s.membersButton, &QPushButton::clicked, this, [this] {
        if (state_->members) state_->members();
    });
    row->addWidget(s.membersButton);
    column->addWidget(s.header);
    column->addWidget(divider());

    s.banner = plainLabel(QStringLiteral("connection lost \u00b7 reconnecting\u2026"), 12, palette::ink);
    s.banner->setObjectName(QStringLiteral("reconnect-banner"));
    s.banner->setAlignment(Qt::AlignCenter);
    s.banner->setAutoFillBackground(true);
    s.banner->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 4px; }")
                                .arg(css(palette::amber), css(palette::ink)));
    // The banner's text never changes here, so its accessible name is set once.
    s.banner->setAccessibleName(s.banner->text());
    column->addWidget(s.banner);

    s.body = new QStackedWidget;
    s.body->setObjectName(QStringLiteral("chat-body"));
    s.noticePage = new QWidget;
    auto* noticeColumn = new QVBoxLayout(s.noticePage);
    // The stretches above and below centre the notice block vertically. The zero-weight side
    // stretches take whatever width the block's 440 cap leaves.
    noticeColumn->addStretch(1);
    auto* block = new QWidget;
    block->setMaximumWidth(440);
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* blockColumn = new QVBoxLayout(block);
    blockColumn->setSpacing(10);
    s.noticeTag = tag(QStringLiteral("notice-tag"), QStringLiteral("LOCKED"), palette::amber);
    blockColumn->addWidget(s.noticeTag, 0, Qt::AlignHCenter);
    s.noticeText = new NoticeText;
    s.noticeText->setTextFormat(Qt::PlainText);
    s.noticeText->setFont(monoFont(13));
    setLabelColor(s.noticeText, palette::muted);
    s.noticeText->setObjectName(QStringLiteral("chat-notice"));
    s.noticeText->setWordWrap(true);
    s.noticeText->setAlignment(Qt::AlignCenter);
    blockColumn->addWidget(s.noticeText);
    auto* centred = new QHBoxLayout;
    centred->addStretch(0);
    centred->addWidget(block, 1);
    centred->addStretch(0);
    noticeColumn->addLayout(centred);
    noticeColumn->addStretch(1);
    s.body->addWidget(s.noticePage);
    // The list is always in the stack, added after the notice page. refresh() only switches
    // between the two.
    s.list = new MessageListView(store);
    s.body->addWidget(s.list);
    column->addWidget(s.body, 1);

    s.composer = new Composer(store);
    column->addWidget(s.composer);

    connect(&store, &ChatStore::changed, this, &ChatPane::refresh);
    refresh();
}

// State is a raw pointer owned by the pane. The widgets it points to belong to their Qt parents.
ChatPane::~ChatPane() { delete state_; }

MessageListView* ChatPane::messageList() const { return state_->list; }

// The list and composer get the flag too. The refresh updates the menu button, which shows only
// when compact and an action is set.
void ChatPane::setCompact(bool compact)
{
    state_->compact = compact;
    state_->list->setCompact(compact);
    state_->composer->setCompact(compact);
    refresh();
}

void ChatPane::setOpenChannelsAction(std::function<void()> action)
{
    state_->openChannels = std::move(action);
    refresh();
}

void ChatPane::setMembersAction(std::function<void()> action)
{
    state_->members = std::move(action);
    refresh();
}

// Works only from the store's current fields and the cached composer context, so calling it again
// without a store change leaves the widgets as they are.
void ChatPane::refresh()
{
    State& s = *state_;
    const std::optional<ServerSummary> server = openSummary(store_);
    // The DM list is showing but the open server is not a DM, or none is open. The pane then acts
    // as if nothing were open: no channel, no server, the "No conversation open" notice, and no
    // banner, members button or composer.
    const bool dmWithout = store_.showingDms && (!server || !server->isDm);
    const std::optional<Channel> channel = dmWithout ? std::nullopt : store_.channel;
    const std::optional<ServerSummary> shownServer = dmWithout ? std::nullopt : server;

    // Header.
    s.menuButton->setVisible(s.compact && bool(s.openChannels));
    QString prefix;
    QString title;
    QRgb titleColor = palette::text;
    // A DM shows "@" and the partner's name ("someone" if unknown), coloured by the partner's id.
    // A channel shows "#" and its name. Otherwise it shows the server name, or "velmarth" with no
    // server.
    if (shownServer && shownServer->isDm) {
        prefix = QStringLiteral("@");
        title = shownServer->dmWith.value_or(QStringLiteral("someone"));
        titleColor = AppColors::userColor(shownServer->dmWithId.value_or(QString())).rgb();
    } else if (channel) {
        prefix = QStringLiteral("#");
        title = channel->name;
    } else {
        title = shownServer ? shownServer->name : QStringLiteral("velmarth");
    }
    s.titlePrefix->setText(prefix);
    s.titlePrefix->setVisible(!prefix.isEmpty());
    if (s.title->fullText() != title) s.title->setFullText(title);
    s.title->setAccessibleName(prefix + title);
    setLabelColor(s.title, titleColor);
    s.title->setMinimumWidth(0);
    // A minimum of 0 lets the title shrink and elide. The maximum of the text's advance + 2 stops
    // it growing past its text.
    s.title->setMaximumWidth(QFontMetrics(s.title->font()).horizontalAdvance(title) + 2);

    // The tag shows only when shownRetention gives a period. Its short form is upper-cased, e.g.
    // "DISAPPEARS " followed by retentionShort's text.
    const std::optional<int64_t> period = channel ? shownRetention(channel->retentionSeconds) : std::nullopt;
    s.disappears->setVisible(period.has_value());
    if (period) {
        s.disappears->setText(QStringLiteral("DISAPPEARS ") + retentionShort(*period).toUpper());
        setAccessibleNameIfChanged(s.disappears, QStringLiteral("disappears after ") + retentionLabel(*period));
        setPlainToolTip(s.disappears,
                        QStringLiteral("Messages here are deleted for everyone after ") + retentionLabel(*period));
    }
    s.protectedTag->setVisible(channel && channel->isProtected);
    s.e2eeTag->setVisible(shownServer && shownServer->encrypted);
    // Needs both an action and a server context that is shown.
    s.membersButton->setVisible(bool(s.members) && !dmWithout);
    const QString members = QStringLiteral("members ") + QString::number(store_.members.size());
    // The text and accessible name are set together, and only when the count changed.
    if (s.membersButton->text() != members) {
        s.membersButton->setText(members);
        s.membersButton->setAccessibleName(members);
    }

    // Banner: only once the socket has been ready in this session. The
    // status bar says the connection's changes; saying them here too would
    // say them twice.
    const bool banner = !dmWithout && !store_.online && store_.hadReady;
    s.banner->setVisible(banner);

    // Body.
    auto showNotice = [&](const QString& text, bool locked) {
        s.noticeTag->setVisible(locked);
        if (s.noticeText->text() != text) {
            s.noticeText->setText(text);
            s.noticeText->setAccessibleName(text);
        }
        s.body->setCurrentWidget(s.noticePage);
    };
    // The lock is not looked up in the empty DM state, which has its own notice.
    const std::optional<QString> lock = dmWithout ? std::nullopt : lockText(store_);
    const std::vector<Message>* shown = nullptr;
    // Notices take precedence in this order: empty DM state, lock, no channel, then a channel with
    // no messages. So a locked server with a channel open shows the lock text, not the messages.
    if (dmWithout) {
        showNotice(QStringLiteral("No conversation open.\nStart one with + in the list, or from someone's name in a "
                                  "server's member list."),
                   false);
    } else if (lock) {
        showNotice(*lock, true);
    } else if (!channel) {
        showNotice(QStringLiteral("Pick a text channel."), false);
    } else {
        // `shown` stays null when the store holds no entry for the channel, which tells the
        // arrival watch that nothing is loaded.
        auto it = store_.messages.find(channel->id);
        if (it != store_.messages.end()) shown = &it->second;
        setAccessibleNameIfChanged(s.list, QStringLiteral("Messages in ") + prefix + title);
        if (it == store_.messages.end() || it->second.empty()) {
            showNotice(QStringLiteral("-- start of #") + channel->name
                           + QStringLiteral(" --\nMessages here are end-to-end encrypted."),
                       false);
            // The list is handed an empty set, so it drops the previous channel's messages while
            // the notice shows.
            s.list->setMessages(channel->id, {});
        } else {
            s.body->setCurrentWidget(s.list);
            s.list->setMessages(channel->id, it->second);
        }
    }

    // Runs on every refresh, even with no channel. An empty id and null list reset the watch, so
    // switching back later announces nothing old.
    announceArrivals(channel ? channel->id : QString(), shown);

    // Composer: enabled exactly when a channel is open and nothing locks it.
    s.composer->setVisible(!dmWithout);
    const bool enabled = channel.has_value() && !lock;
    // The composer stays hidden in the empty DM state and keeps its last context. Otherwise it is
    // told only when the channel, server or enabled flag differs from what it last got.
    if (!dmWithout
        && (!s.composerSet || s.composerChannel != channel || s.composerServer != shownServer
            || s.composerEnabled != enabled)) {
        s.composerSet = true;
        s.composerChannel = channel;
        s.composerServer = shownServer;
        s.composerEnabled = enabled;
        s.composer->setContext(channel, shownServer, enabled);
    }
}

void ChatPane::announceArrivals(const QString& channelId, const std::vector<Message>* messages)
{
    const QString me = store_.user ? store_.user->id : QString();
    // Gets the messages from others that are newer than those seen on the last call for the same
    // channel.
    const std::vector<Message> arrived = state_->arrivals.update(channelId, messages, me);
    // A burst (a catch-up after a reconnect) is said as a count.
    constexpr size_t kOneByOne = 3;
    // E.g. 4 arrivals are said as "4 new messages", while 3 are said one by one.
    if (arrived.size() > kOneByOne) {
        announce(this, QString::number(arrived.size()) + QStringLiteral(" new messages"));
        return;
    }
    for (const Message& m : arrived) announce(this, arrivalText(m));
}

}  // namespace velmarth::screens
