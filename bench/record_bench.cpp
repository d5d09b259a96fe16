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

namespace {

using morvane::tcms::SensorbusStsM;

// A frame with every field set (worked example values) at the start of a receive
// buffer, as the receive task passes it.
std::array<std::uint8_t, 2048> receiveBuffer() {
  constexpr std::uint8_t kFrame[] = {
      0x2A, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x00, 0x00, 0x00, 0x12, 0x67, 0x65, 0x53,
      0xF1, 0x00, 0x80, 0x00, 0x34, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0x65, 0x53, 0xF0, 0xFF,
      0x40, 0x00, 0x09, 0x0C, 0x41, 0x48, 0x00, 0x00, 0x01, 0x0E, 0x00, 0x03, 0x80, 0x00,
      0x00, 0x01, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02,
      0x00, 0x03, 0x00, 0x04, 0x42, 0x51, 0x78, 0x6C, 0x40, 0x9C, 0xEE, 0x63,
  };
  std::array<std::uint8_t, 2048> buffer{};
  std::copy(std::begin(kFrame), std::end(kFrame), buffer.begin());
  return buffer;
}

SensorbusStsM exampleRecord() {
  const auto buffer = receiveBuffer();
  return *morvane::tcms::UnpackSensorbusStsM(buffer);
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
  const SensorbusStsM record = exampleRecord();
  char out[morvane::tcms::kMaxFormattedSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::tcms::FormatSensorbusStsM(record, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatSensorbusStsMBuffer);

void BM_FormatSensorbusStsMString(benchmark::State& state) {
  const SensorbusStsM record = exampleRecord();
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
  char out[morvane::tcms::kMaxFloatTextSize];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvane::tcms::FormatFloat(values[i++ & 1023], out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
