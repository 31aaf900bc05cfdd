#include "screens/manage/manage_flows.h"

namespace velmarth::screens {

QCoro::Task<void> renameChannelFlow(QWidget*, ChatStore&, Channel) { co_return; }
QCoro::Task<void> retentionFlow(QWidget*, ChatStore&, Channel) { co_return; }
QCoro::Task<void> protectFlow(QWidget*, ChatStore&, Channel) { co_return; }
QCoro::Task<void> deleteChannelFlow(QWidget*, ChatStore&, Channel) { co_return; }
QCoro::Task<void> renameCategoryFlow(QWidget*, ChatStore&, Category) { co_return; }
QCoro::Task<void> deleteCategoryFlow(QWidget*, ChatStore&, Category) { co_return; }

}  // namespace velmarth::screens
