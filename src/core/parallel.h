// Runs independent tasks on a few threads started for the call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdint>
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

// The poll a long operation takes as its last argument: called on the calling thread every tenth of
// a second or so, it throws to stop the operation (empty: the operation runs to its end).
using InterruptPoll = std::function<void()>;

// The poll as InterruptCheck calls it, with a progress count that it does not take.
inline std::function<void(uint64_t)> without_progress(const InterruptPoll& poll) {
  if (!poll) return nullptr;
  return [poll](uint64_t) { poll(); };
}

// Lets a long operation stop when its caller asks (Ctrl-C in Python). The poll runs only on the
// thread that made the check, at most every `interval`, and throws to stop; once it has thrown,
// every thread's next check throws too, and interruption() gives the poll's exception.
//
// It also counts the bytes of input the operation has got through, from any thread (add_bytes), and
// hands the count to the poll, so that the caller can show progress at no cost of its own.
class InterruptCheck {
 public:
  // Without a poll nothing interrupts the operation.
  InterruptCheck() : InterruptCheck(std::function<void(uint64_t)>()) {}
  // A poll that takes no progress count.
  explicit InterruptCheck(const std::function<void()>& poll) : InterruptCheck(without_progress(poll)) {}
  explicit InterruptCheck(std::function<void(uint64_t bytes_done)> poll,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : poll_(std::move(poll)), interval_(interval), owner_(std::this_thread::get_id()),
        next_poll_(std::chrono::steady_clock::now() + interval) {}

  // Cheap enough to call every few thousand records.
  void operator()();
  void add_bytes(uint64_t bytes) { bytes_done_.fetch_add(bytes, std::memory_order_relaxed); }
  // Checks at row 0 and then once every kRowsPerCheck rows: cheap enough inside any per-row loop.
  void at_row(uint64_t row) {
    if ((row & (kRowsPerCheck - 1)) == 0) (*this)();
  }
  static constexpr uint64_t kRowsPerCheck = 16384;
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

// Calls f(begin, end) for consecutive blocks of rows covering [0, rows), checking before each block.
// Every block but the last holds kRowsPerCheck rows, so each begins at a multiple of 64.
// For loops that a check inside would keep from being vectorised.
template <typename F>
void for_row_blocks(uint64_t rows, InterruptCheck& check, F&& f) {
  for (uint64_t begin = 0; begin < rows; begin += InterruptCheck::kRowsPerCheck) {
    check();
    f(begin, std::min(rows, begin + InterruptCheck::kRowsPerCheck));
  }
}

}  // namespace tulmo
