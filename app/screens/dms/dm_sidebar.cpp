#include "screens/dms/dm_sidebar.h"

#include "screens/common/theme.h"

namespace velmarth::screens {

struct DmSidebar::State {};

DmSidebar::DmSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("dm-sidebar"));
}

DmSidebar::~DmSidebar() { delete state_; }

void DmSidebar::refresh() {}

}  // namespace velmarth::screens
