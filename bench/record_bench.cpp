// Decoding one frame and writing the record's text form: the per-frame work of the
// receive task before the log line is written.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "internal/tcms/record.hpp"
#include "base/number.hpp"
#include "tests/testdata/testdata.hpp"

namespace {

using morvane::tcms::SensorbusStsM;
namespace testdata = morvane::tcms::testdata;

// The distinct-fields frame at the start of a receive buffer, as the receive task passes it.
std::array<std::uint8_t, 2048> receiveBuffer() {
  std::array<std::uint8_t, 2048> buffer{};
  std::copy(testdata::kDistinctFieldsFrame.begin(), testdata::kDistinctFieldsFrame.end(), buffer.begin());
  return buffer;
}

void BM_UnpackSensorbusStsM(benchmark::State& state) {
  const auto buffer = receiveBuffer();
  for (auto _ : state) {
    auto record = morvane::tcms::UnpackSensorbusStsM(buffer);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_UnpackSensorbusStsM);

void BM_FormatSensorbusStsMBuffer(benchmark::State& state) {
  const SensorbusStsM record = testdata::DistinctFieldsRecord();
  char out[morvane::tcms::kMaxFormattedSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::tcms::FormatSensorbusStsM(record, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatSensorbusStsMBuffer);

void BM_FormatSensorbusStsMString(benchmark::State& state) {
  const SensorbusStsM record = testdata::DistinctFieldsRecord();
  for (auto _ : state) {
    std::string text = morvane::tcms::FormatSensorbusStsM(record);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatSensorbusStsMString);

// The receive path's per-frame work: decode, then the text form into a fixed buffer.
void BM_UnpackAndFormat(benchmark::State& state) {
  const auto buffer = receiveBuffer();
  char out[morvane::tcms::kMaxFormattedSize];
  for (auto _ : state) {
    auto record = morvane::tcms::UnpackSensorbusStsM(buffer);
    benchmark::DoNotOptimize(morvane::tcms::FormatSensorbusStsM(*record, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UnpackAndFormat);

// One float field's text, over random finite bit patterns.
void BM_FormatFloat(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<float> values;
  while (values.size() < 1024) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(value)) values.push_back(value);
  }
  char out[morvane::text::MaxFloatTextSize(morvane::text::kRecordFloat)];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::text::FormatFloat(values[i++ & 1023], morvane::text::kRecordFloat, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
