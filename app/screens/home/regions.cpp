/*
 * Makes the home screen's region frames. One is an empty, borderless frame in a single colour. The
 * other is the sidebar, which stacks the channel and DM lists and shows only one of them, as the
 * store's showingDms flag says. The sidebar re-reads that flag on each store change.
 */
#include "home/regions.h"

#include "channels/channel_sidebar.h"
#include "common/theme.h"
#include "dms/dm_sidebar.h"
#include "home/bar_style.h"
#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarth::screens {

QFrame* emptyRegion(const QString& objectName, QRgb background, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    // Lets the style sheet paint a plain QFrame's background; the rule is keyed on the object
    // name, so children with other names keep their own look.
    frame->setAttribute(Qt::WA_StyledBackground);
    restyle(frame, QStringLiteral("QFrame#%1 { background: %2; border: none; }").arg(objectName, css(background)));
    return frame;
}

HomeSidebar::HomeSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), store_(store)
{
    setObjectName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    channels_ = new ChannelSidebar(store_, this);
    dms_ = new DmSidebar(store_, this);
    layout->addWidget(channels_);
    layout->addWidget(dms_);
    connect(&store_, &ChatStore::changed, this, &HomeSidebar::refresh);
    // Run once here so the right list shows before the first change arrives.
    refresh();
}

QWidget* HomeSidebar::rows() const { return store_.showingDms ? dms_->rows() : channels_->rows(); }

void HomeSidebar::refresh()
{
    dms_->setVisible(store_.showingDms);
    channels_->setVisible(!store_.showingDms);
}

}  // namespace velmarth::screens
