// The metrics' cost on the hot paths (one frame, one answer) and per scrape.
#include <benchmark/benchmark.h>

#include <thread>

#include "internal/metrics/counters.hpp"
#include "internal/metrics/exporter.hpp"
#include "tests/testdata/testdata.hpp"

namespace {

using namespace morvane;

// What the receive task adds per datagram when metrics are on.
void BM_FrameRead(benchmark::State& state) {
  metrics::ReceiverCounters counters;
  std::size_t length = 68;
  for (auto _ : state) {
    benchmark::DoNotOptimize(length);
    counters.FrameRead(length <=> tcms::kFrameSize);
  }
  benchmark::DoNotOptimize(counters.framesReceived.load());
}
BENCHMARK(BM_FrameRead);

// What it adds when metrics are off: the test of a null pointer.
void BM_FrameReadOff(benchmark::State& state) {
  metrics::ReceiverCounters* counters = nullptr;
  std::size_t length = 68;
  for (auto _ : state) {
    benchmark::DoNotOptimize(counters);
    benchmark::DoNotOptimize(length);
    if (counters != nullptr) counters->FrameRead(length <=> tcms::kFrameSize);
  }
}
BENCHMARK(BM_FrameReadOff);

// One answer counted by status code; with two threads, both on the same counter, as
// the server's threads are under load.
void BM_Answered(benchmark::State& state) {
  static metrics::ServerCounters counters;
  int status = 200;
  for (auto _ : state) {
    benchmark::DoNotOptimize(status);
    counters.Answered(status);
  }
}
BENCHMARK(BM_Answered)->Threads(1)->Threads(2);

// A whole scrape: the counters mirrored, /proc read, 34 record gauges, serialised.
void BM_Render(benchmark::State& state) {
  metrics::ReceiverCounters receiver;
  metrics::ServerCounters http;
  for (int status : {200, 404, 405}) http.Answered(status);
  metrics::Exporter exporter({receiver, http, [] { return std::uint64_t{0}; }});
  const tcms::SensorbusStsM record = tcms::testdata::DistinctFieldsRecord();
  std::size_t bytes = 0;
  for (auto _ : state) {
    receiver.FrameRead(std::strong_ordering::equal);
    bytes = exporter.Render(record).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render);

}  // namespace
