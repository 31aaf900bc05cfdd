/*
 * Turns the app's setProtected call into a display affinity, records the request, and lets the
 * platform's applyDisplayAffinity decide between an empty reply and a thrown failure.
 */
#include "screen_guard_channel.h"

#include "method_channel.h"
#include "guard/screen_guard.h"

#include <QMetaType>

namespace velmarth::host {

DisplayAffinity displayAffinityFor(const QVariant& argument)
{
    // Checking the type first means QVariant(1) or the text "true", which toBool would accept, map
    // to None.
    const bool protect = argument.typeId() == QMetaType::Bool && argument.toBool();
    return protect ? DisplayAffinity::Monitor : DisplayAffinity::None;
}

QVariant ScreenGuardChannel::handle(const QString& method, const QVariant& argument)
{
    if (method != QLatin1String(screens::kSetProtectedMethod))
        throw MethodCallFailure(MethodCallFailure::Kind::NotImplemented, QStringLiteral("not implemented"));
    const DisplayAffinity affinity = displayAffinityFor(argument);
    // Set before applying, so a refused request still counts as requested.
    requested_ = affinity == DisplayAffinity::Monitor;
    if (const std::optional<QString> refusal = applyDisplayAffinity(affinity))
        throw MethodCallFailure(MethodCallFailure::Kind::PlatformError, *refusal);
    return {};
}

}  // namespace velmarth::host
