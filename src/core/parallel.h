// Runs independent tasks on a few threads started for the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace tulmo {

// The number of threads a `threads` option asks for: 0 means one per available core.
unsigned resolve_thread_count(unsigned threads);

// Calls task(i) once for every i below `tasks`, on up to `threads` threads (the calling thread
// among them), and returns when all are done. Tasks are taken in order of i. Exceptions must not
// leave a task: catch them inside and report them through the task's own result.
void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task);

// Lets a long operation stop when its caller asks (Ctrl-C in Python). The poll runs only on the
// thread that made the check, at most every `interval`, and throws to stop; once it has thrown,
// every thread's next check throws too, and interruption() gives the poll's exception.
//
// It also counts the bytes of input the operation has got through, from any thread (add_bytes), and
// hands the count to the poll, so that the caller can show progress at no cost of its own.
class InterruptCheck {
 public:
  explicit InterruptCheck(std::function<void(uint64_t bytes_done)> poll,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : poll_(std::move(poll)), interval_(interval), owner_(std::this_thread::get_id()),
        next_poll_(std::chrono::steady_clock::now() + interval) {}

  // Cheap enough to call every few thousand records.
  void operator()();
  void add_bytes(uint64_t bytes) { bytes_done_.fetch_add(bytes, std::memory_order_relaxed); }
  std::exception_ptr interruption() const { return interrupted_.load() ? interruption_ : nullptr; }

 private:
  std::function<void(uint64_t)> poll_;
  std::atomic<uint64_t> bytes_done_{0};
  std::chrono::milliseconds interval_;
  std::thread::id owner_;
  std::chrono::steady_clock::time_point next_poll_;
  std::exception_ptr interruption_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tulmo
