// Runs independent tasks on a few threads started for the call.
#pragma once

#include <cstddef>
#include <functional>

namespace tulmo {

// The number of threads a `threads` option asks for: 0 means one per available core.
unsigned resolve_thread_count(unsigned threads);

// Calls task(i) once for every i below `tasks`, on up to `threads` threads (the calling thread
// among them), and returns when all are done. Tasks are taken in order of i. Exceptions must not
// leave a task: catch them inside and report them through the task's own result.
void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace tulmo
