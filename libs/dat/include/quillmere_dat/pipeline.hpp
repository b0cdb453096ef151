#pragma once
// The ordered pipeline of whole-container work (pack, unpack, verify, hash, diff): items are
// produced one at a time in entry order, worked on by up to `jobs` threads at once (read,
// decompress, compress, hash), and consumed one at a time in the order they were produced
// (write, print). So the output, and the first error reported, are the same for any number of
// jobs. With one job, or no thread to be had, everything runs on the calling thread in a plain loop.
//
// Memory: the items in flight hold at most `byte_budget` bytes by their cost, except that one
// item costing more is let through alone; and at most 4 x jobs items are in flight.
//
// The callables run as follows: produce and consume never concurrently with themselves; work
// concurrently with everything, for different items. Anything they share beyond their item must
// be safe for that.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <optional>

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "quillmere_dat/error_chain.hpp"

// oneTBB hands items between threads through its own atomics, which ThreadSanitizer cannot see
// in Debian's uninstrumented library; under it, each hand-off is announced explicitly.
#if defined(__SANITIZE_THREAD__)
#define QM_ANNOTATE_HANDOFFS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_ANNOTATE_HANDOFFS 1
#endif
#endif
#ifdef QM_ANNOTATE_HANDOFFS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace quillmere_dat {

namespace detail {
// The caller's hand-off to the stages: global, since a stage reads its own closure (which the
// caller wrote) before anything else, so the tag must be reachable without it.
inline char pipeline_start;
// What one thread did before handing_off(tag) happens before what another does after took_over(tag).
inline void handing_off([[maybe_unused]] void* tag) {
#ifdef QM_ANNOTATE_HANDOFFS
  __tsan_release(tag);
#endif
}
inline void took_over([[maybe_unused]] void* tag) {
#ifdef QM_ANNOTATE_HANDOFFS
  __tsan_acquire(tag);
#endif
}
}  // namespace detail

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned default_jobs();

// Whether a thread can be started now. oneTBB fails a whole algorithm when it cannot start its
// workers (a process limit, no memory for a stack); the pipeline runs on the caller instead.
bool can_start_thread();

// std::async on a thread of its own, or run by the first wait should no thread be had (no memory
// for its stack): the result is the same either way, only later.
template <class F, class... Args>
auto async_or_deferred(F&& f, Args&&... args) {
  try {
    return std::async(std::launch::async, f, args...);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<F>(f), std::forward<Args>(args)...);
  }
}

struct PipelineLimits {
  unsigned jobs = 1;
  std::uint64_t byte_budget = std::uint64_t{64} << 20;
};

// produce() -> std::expected<std::optional<Item>, E>: the next item, nullopt at the end, or an
//   error that ends the run once every item produced before it was consumed.
// cost(const Item&) -> std::uint64_t: the bytes the item holds while in flight.
// work(Item&): the parallel part; failures are recorded in the item for consume to report.
// consume(Item&) -> std::expected<void, E>: an error ends the run; no later item is consumed.
template <class Item, class Produce, class Cost, class Work, class Consume,
          class E = typename std::invoke_result_t<Produce&>::error_type>
std::expected<void, E> run_ordered(const PipelineLimits& limits, Produce&& produce, Cost&& cost, Work&& work,
                                   Consume&& consume) {
  if (limits.jobs <= 1 || !can_start_thread()) {
    for (;;) {
      auto next = produce();
      if (!next) return std::unexpected(std::move(next).error());
      if (!*next) return {};
      work(**next);
      if (auto r = consume(**next); !r) return r;
    }
  }

  struct Slot {
    Item item;
    std::uint64_t cost;
  };
  std::mutex mutex;
  std::condition_variable room;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t items_in_flight = 0;
  bool stopped = false;  // set by consume on an error: produce ends the input
  std::optional<E> produce_error, consume_error;

  auto release = [&](std::uint64_t c) {
    {
      std::lock_guard lock(mutex);
      bytes_in_flight -= c;
      --items_in_flight;
    }
    room.notify_one();
  };

  // Hand-offs: the caller to every stage (pipeline_start), a stage to the next one for an item (the slot),
  // a serial stage to its next call (produced, consumed), every stage back to the caller (done).
  using detail::handing_off;
  using detail::took_over;
  char produced = 0, consumed = 0, done = 0;
  auto is_stopped = [&] {
    std::lock_guard lock(mutex);
    return stopped;
  };

  auto produce_stage = [&](tbb::flow_control& fc) -> Slot* {
    took_over(&detail::pipeline_start);
    took_over(&produced);
    struct Leave {
      char* tags[2];
      ~Leave() {
        for (char* t : tags) handing_off(t);
      }
    } leave{{&produced, &done}};
    if (is_stopped()) {
      fc.stop();
      return nullptr;
    }
    auto next = produce();
    if (!next || !*next) {
      if (!next) produce_error = std::move(next).error();
      fc.stop();
      return nullptr;
    }
    const std::uint64_t c = cost(**next);
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return items_in_flight == 0 || bytes_in_flight + c <= limits.byte_budget; });
      bytes_in_flight += c;
      ++items_in_flight;
    }
    auto* slot = new Slot{std::move(**next), c};
    handing_off(slot);
    return slot;
  };
  auto work_stage = [&](Slot* slot) {
    took_over(&detail::pipeline_start);
    took_over(slot);
    if (!is_stopped()) work(slot->item);
    handing_off(slot);
    handing_off(&done);
    return slot;
  };
  auto consume_stage = [&](Slot* slot) {
    took_over(&detail::pipeline_start);
    took_over(&consumed);
    took_over(slot);
    if (!is_stopped()) {
      if (auto r = consume(slot->item); !r) {
        consume_error = std::move(r).error();
        std::lock_guard lock(mutex);
        stopped = true;
      }
    }
    const std::uint64_t c = slot->cost;
    delete slot;
    release(c);
    handing_off(&consumed);
    handing_off(&done);
  };
  // Built before the hand-off to the stages, which read it.
  const auto stages = tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order, produce_stage) &
                      tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, work_stage) &
                      tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, consume_stage);

  const auto tokens = static_cast<std::size_t>(limits.jobs) * 4;
  // More threads than CPUs is allowed when asked for: the results are the same either way.
  auto threads =
      std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, limits.jobs);
  // Set up before use, and given up when that fails (an allocation did): oneTBB's teardown of a
  // half-made arena, and of the thread limit beside it, waits forever for workers that never came.
  auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(limits.jobs));
  try {
    arena->initialize();
  } catch (...) {
    (void)arena.release();
    (void)threads.release();
    throw;
  }
  handing_off(&detail::pipeline_start);
  arena->execute([&] { tbb::parallel_pipeline(tokens, stages); });
  took_over(&done);
  if (consume_error) return std::unexpected(std::move(*consume_error));
  if (produce_error) return std::unexpected(std::move(*produce_error));
  return {};
}

}  // namespace quillmere_dat
