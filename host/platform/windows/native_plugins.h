#pragma once

#include "engine/engine.h"

namespace velmarth::win32 {

// Registers the engine's six native plug-ins, always in the same order.
void RegisterNativePlugins(engine::Engine* engine);

}  // namespace velmarth::win32
