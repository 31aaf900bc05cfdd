#include "async.h"

#include <QDebug>

namespace velmarth::detail {

void logSwallowed(const char* what, std::exception_ptr failure) noexcept
{
    if (!what) return;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            qDebug().noquote() << what << "failed:" << e.what();
        } catch (...) {
            qDebug().noquote() << what << "failed";
        }
    } catch (...) {
        // Logging itself failed (out of memory); nothing more to do.
    }
}

}  // namespace velmarth::detail
