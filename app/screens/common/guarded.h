#pragma once
// Views can die while a task waits: every coroutine in a widget resumes
// through alive() before it touches the widget again.

#include <QPointer>

namespace velmarth::screens {

template <typename W>
bool alive(const QPointer<W>& widget)
{
    return !widget.isNull();
}

}  // namespace velmarth::screens
