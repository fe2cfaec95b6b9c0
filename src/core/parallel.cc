/*
 * Shares indexed tasks between the calling thread and helpers through one atomic counter, and
 * turns an exception from a poll into a stop that other threads see at their next check.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tulmo {

unsigned resolve_thread_count(unsigned threads) {
  if (threads > 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count, const std::function<void()>& body) {
  std::size_t started = 0;
  for (; started < count; ++started) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the callers' own threads do the work
    }
  }
  return started;
}

void run_tasks(std::size_t tasks, unsigned threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < tasks; i = next.fetch_add(1)) task(i);
  };
  // The inner max keeps the upper bound at 1 or more, as clamp requires. 8 threads for 3 tasks
  // give 3 workers, 2 of them helpers.
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(tasks, 1));
  const std::size_t helpers = workers - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  start_threads(pool, helpers, work);
  work();
  // The helpers use `next` and `task` by reference, so they must end before this frame does.
  for (std::thread& thread : pool) thread.join();
}

void InterruptCheck::operator()() {
  if (interrupted_.load(std::memory_order_acquire)) throw std::runtime_error("operation interrupted");
  if (!poll_ || std::this_thread::get_id() != owner_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return;
  next_poll_ = now + interval_;
  try {
    poll_(bytes_done_.load(std::memory_order_relaxed));
  } catch (...) {
    // Stored before the release store, so a thread that sees the flag set also sees the exception.
    interruption_ = std::current_exception();
    interrupted_.store(true, std::memory_order_release);
    throw;
  }
}

}  // namespace tulmo
