#include "screens/stream/share_dialog.h"

namespace velmarth::screens {

// Not written yet: nothing is chosen.
QCoro::Task<std::optional<ScreenShareChoice>> showShareDialog(QWidget*, ChatStore&) { co_return std::nullopt; }

}  // namespace velmarth::screens
