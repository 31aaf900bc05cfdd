#include "screen_guard_channel.h"

namespace velmarth::host {

// Neither X11 nor Wayland lets a window opt out of screen captures; the
// cover over a protected channel while the window is behind still works.
std::optional<QString> applyDisplayAffinity(DisplayAffinity affinity)
{
    if (affinity == DisplayAffinity::None) return std::nullopt;
    return QStringLiteral("keeping a window out of screen captures is not supported on Linux");
}

}  // namespace velmarth::host
