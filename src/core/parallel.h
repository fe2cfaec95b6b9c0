// Runs independent tasks on a few threads started for the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace tulmo {

// The number of threads a `threads` option asks for: 0 means one per available core.
unsigned resolve_thread_count(unsigned threads);

// Starts up to `count` threads running `body`, appended to `threads`, and returns how many started.
// A thread that the system refuses (std::system_error) ends the starting quietly: every caller
// shares its work out among the threads that run, its own included, so fewer threads only take
// longer.
std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count, const std::function<void()>& body);

// Calls task(i) once for every i below `tasks`, on up to `threads` threads (the calling thread
// among them), and returns when all are done. Tasks are taken in order of i. Exceptions must not
// leave a task: catch them inside and report them through the task's own result.
void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task);

// Lets a long operation stop when its caller asks (Ctrl-C in Python). The poll runs only on the
// thread that made the check, at most every `interval`, and throws to stop; once it has thrown,
// every thread's next check throws too, and interruption() gives the poll's exception.
class InterruptCheck {
 public:
  explicit InterruptCheck(std::function<void()> poll,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : poll_(std::move(poll)), interval_(interval), owner_(std::this_thread::get_id()),
        next_poll_(std::chrono::steady_clock::now() + interval) {}

  // Cheap enough to call every few thousand records.
  void operator()();
  std::exception_ptr interruption() const { return interrupted_.load() ? interruption_ : nullptr; }

 private:
  std::function<void()> poll_;
  std::chrono::milliseconds interval_;
  std::thread::id owner_;
  std::chrono::steady_clock::time_point next_poll_;
  std::exception_ptr interruption_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tulmo
