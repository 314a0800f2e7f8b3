#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

// How many times the global operator new has run in this process so far.
std::uint64_t allocations_so_far();

// How many times the global operator new has run on the calling thread so
// far. Unlike the process-wide count, work done meanwhile on other threads
// (a publisher, a server, a second producer) does not show in it.
std::uint64_t thread_allocations_so_far();

// Runs body once per iteration and reports the heap allocations it made per
// iteration as the counter allocs_per_op.
template <class F>
void count_allocations(benchmark::State& state, F&& body) {
  const std::uint64_t before = allocations_so_far();
  for (auto _ : state) body();
  const std::uint64_t made = allocations_so_far() - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}
