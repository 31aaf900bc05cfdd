#include "screens/images/image_view.h"

namespace velmarth::screens {

QCoro::Task<void> showImageView(QWidget*, ChatStore&, MessageImage, bool) { co_return; }

}  // namespace velmarth::screens
