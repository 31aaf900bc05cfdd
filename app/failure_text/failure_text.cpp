#include "failure_text.h"

#include "api.h"
#include "e2ee.h"
#include "image_standing.h"

namespace velmarth {

QString failureText(const std::exception& failure)
{
    if (const auto* e = dynamic_cast<const ApiException*>(&failure)) return e->message();
    if (const auto* e = dynamic_cast<const E2eeException*>(&failure)) return e->message();
    if (const auto* e = dynamic_cast<const ImageBlocked*>(&failure)) return e->message();
    // The native library's failures carry their shown text as what(), so the
    // views need not link its binding to tell them apart.
    return QString::fromUtf8(failure.what());
}

QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}

}  // namespace velmarth
