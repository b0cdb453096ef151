#pragma once
// The ordered pipeline of whole-container work (pack, unpack, verify, hash, diff): items are
// produced one at a time in entry order, worked on by up to `jobs` threads at once (read,
// decompress, compress, hash), and consumed one at a time in the order they were produced
// (write, print). So the output, and the first error reported, are the same for any number of
// jobs. With one job everything runs on the calling thread in a plain loop.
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
#include <mutex>
#include <type_traits>
#include <optional>

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "quillmere_dat/error_chain.hpp"

namespace quillmere_dat {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned default_jobs();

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
  if (limits.jobs <= 1) {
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

  const auto tokens = static_cast<std::size_t>(limits.jobs) * 4;
  // More threads than CPUs is allowed when asked for: the results are the same either way.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, limits.jobs);
  tbb::task_arena arena(static_cast<int>(limits.jobs));
  arena.execute([&] {
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& fc) -> Slot* {
                                        {
                                          std::lock_guard lock(mutex);
                                          if (stopped) {
                                            fc.stop();
                                            return nullptr;
                                          }
                                        }
                                        auto next = produce();
                                        if (!next || !*next) {
                                          if (!next) produce_error = std::move(next).error();
                                          fc.stop();
                                          return nullptr;
                                        }
                                        const std::uint64_t c = cost(**next);
                                        std::unique_lock lock(mutex);
                                        room.wait(lock, [&] {
                                          return items_in_flight == 0 || bytes_in_flight + c <= limits.byte_budget;
                                        });
                                        bytes_in_flight += c;
                                        ++items_in_flight;
                                        return new Slot{std::move(**next), c};
                                      }) &
            tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel,
                                           [&](Slot* slot) {
                                             bool skip;
                                             {
                                               std::lock_guard lock(mutex);
                                               skip = stopped;
                                             }
                                             if (!skip) work(slot->item);
                                             return slot;
                                           }) &
            tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, [&](Slot* slot) {
              bool skip;
              {
                std::lock_guard lock(mutex);
                skip = stopped;
              }
              if (!skip) {
                if (auto r = consume(slot->item); !r) {
                  consume_error = std::move(r).error();
                  std::lock_guard lock(mutex);
                  stopped = true;
                }
              }
              const std::uint64_t c = slot->cost;
              delete slot;
              release(c);
            }));
  });
  if (consume_error) return std::unexpected(std::move(*consume_error));
  if (produce_error) return std::unexpected(std::move(*produce_error));
  return {};
}

}  // namespace quillmere_dat
