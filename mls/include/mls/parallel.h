#pragma once
// The engine's worker threads. Some operations check or seal many
// independent things (key packages of an Add, leaves of a tree, signatures
// of a page of messages); they spread that work here. All of it ends before
// parallel_for returns, so nothing of an operation outlives its call.
#include <cstddef>
#include <functional>

namespace mls::detail {

// Runs body(i) for every i below n, on the caller's thread and the pool's,
// and returns when all have run. A failure of any body is rethrown after the
// rest have run: the one of the lowest index. When the pool is busy with
// another caller, or from inside a body, the work runs on the caller alone.
void parallel_for(size_t n, const std::function<void(size_t)>& body);

// Threads that can work at once for this process: the CPUs it may run on.
size_t parallel_width();

}  // namespace mls::detail
