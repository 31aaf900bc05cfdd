#include "screens/home/regions.h"

#include "screens/common/theme.h"
#include "screens/home/bar_style.h"
#include "store/chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarth::screens {

QFrame* emptyRegion(const QString& objectName, QRgb background, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground);
    restyle(frame, QStringLiteral("QFrame#%1 { background: %2; border: none; }").arg(objectName, css(background)));
    return frame;
}

HomeSidebar::HomeSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), store_(store) {
    setObjectName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    channels_ = emptyRegion(QStringLiteral("channel-sidebar"), palette::panel, this);
    dms_ = emptyRegion(QStringLiteral("dm-sidebar"), palette::panel, this);
    layout->addWidget(channels_);
    layout->addWidget(dms_);
    connect(&store_, &ChatStore::changed, this, &HomeSidebar::refresh);
    refresh();
}

void HomeSidebar::refresh() {
    dms_->setVisible(store_.showingDms);
    channels_->setVisible(!store_.showingDms);
}

ChatPaneRegion::ChatPaneRegion(ChatStore& store, QWidget* parent) : QFrame(parent), store_(store) {
    setObjectName(QStringLiteral("chat-pane"));
    setAttribute(Qt::WA_StyledBackground);
    restyle(this, QStringLiteral("QFrame#chat-pane { background: %1; border: none; }").arg(css(palette::surface)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("chat-header"));
    header->setFixedHeight(40);
    restyle(header, QStringLiteral("QFrame#chat-header { background: transparent; border: none;"
                                         " border-bottom: 1px solid %1; }")
                              .arg(css(palette::rule)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(4, 0, 8, 1);
    row->setSpacing(0);

    channelsButton_ = new QPushButton(header);
    channelsButton_->setObjectName(QStringLiteral("channels-button"));
    channelsButton_->setIcon(menuIcon(18, QColor::fromRgba(palette::muted)));
    channelsButton_->setIconSize(QSize(18, 18));
    channelsButton_->setFixedSize(32, 32);
    channelsButton_->setToolTip(plainToolTip(QStringLiteral("Channels")));
    channelsButton_->setAccessibleName(QStringLiteral("Channels"));
    channelsButton_->setCursor(Qt::PointingHandCursor);
    restyle(channelsButton_, flatButtonStyle(palette::muted, false));
    connect(channelsButton_, &QPushButton::clicked, this, [this] {
        if (openChannels_) openChannels_();
    });
    row->addWidget(channelsButton_);
    row->addSpacing(8);

    mark_ = new QLabel(header);
    mark_->setTextFormat(Qt::PlainText);
    mark_->setFont(monoFont(14));
    restyle(mark_, labelStyle(palette::faint, false));
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("chat-title"));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(monoFont(14, true));
    row->addWidget(mark_);
    row->addWidget(title_);
    row->addStretch(1);

    membersButton_ = new QPushButton(header);
    membersButton_->setObjectName(QStringLiteral("members-button"));
    membersButton_->setCursor(Qt::PointingHandCursor);
    membersButton_->setFont(monoFont(12));
    restyle(membersButton_, flatButtonStyle(palette::muted, false));
    membersButton_->setFixedHeight(32);
    connect(membersButton_, &QPushButton::clicked, this, [this] {
        if (members_) members_();
    });
    row->addWidget(membersButton_);

    column->addWidget(header);
    column->addStretch(1);

    connect(&store_, &ChatStore::changed, this, &ChatPaneRegion::refresh);
    setOpenChannelsAction({});
    setMembersAction({});
    refresh();
}

void ChatPaneRegion::setCompact(bool compact) { compact_ = compact; }

void ChatPaneRegion::setOpenChannelsAction(std::function<void()> action) {
    openChannels_ = std::move(action);
    channelsButton_->setVisible(static_cast<bool>(openChannels_));
}

void ChatPaneRegion::setMembersAction(std::function<void()> action) {
    members_ = std::move(action);
    membersButton_->setVisible(static_cast<bool>(members_));
}

void ChatPaneRegion::refresh() {
    const std::optional<ServerSummary> server =
        store_.current ? std::optional<ServerSummary>(store_.current->summary) : std::nullopt;
    QString mark;
    QString title;
    QRgb colour = palette::text;
    if (store_.showingDms && !(server && server->isDm)) {
        // The DM view with no conversation open: no channel, no server.
        title = QStringLiteral("velmarth");
    } else if (server && server->isDm) {
        mark = QStringLiteral("@");
        title = server->dmWith.value_or(QStringLiteral("someone"));
        colour = AppColors::userColor(server->dmWithId.value_or(QString())).rgba();
    } else if (store_.channel) {
        mark = QStringLiteral("#");
        title = store_.channel->name;
    } else {
        title = server ? server->name : QStringLiteral("velmarth");
    }
    mark_->setVisible(!mark.isEmpty());
    if (mark_->text() != mark) mark_->setText(mark);
    if (title_->text() != title) {
        title_->setText(title);
        title_->setAccessibleName(mark + title);
    }
    restyle(title_, labelStyle(colour, true));
    const QString members = QStringLiteral("members ") + QString::number(store_.members.size());
    if (membersButton_->text() != members) {
        membersButton_->setText(members);
        membersButton_->setAccessibleName(members);
    }
}

}  // namespace velmarth::screens
