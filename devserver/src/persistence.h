#pragma once
// The --state file: the whole State as JSON, replaced atomically (temporary
// file, flush, rename) so that a crash leaves the old or the new state.
#include "model.h"

#include <optional>
#include <string>

namespace velmarth::devserver {

// None when the file does not exist; throws std::runtime_error when it
// exists but cannot be read as a state.
std::optional<State> loadState(const std::string& path);
// Throws std::runtime_error when the file cannot be written.
void saveState(const std::string& path, const State& state);

}  // namespace velmarth::devserver
