// Cost of one log line: rendering a line with a field in the plain form and writing it
// to /dev/null, the dropped debug call, and rendering alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "log/log.hpp"
#include "log/logger.hpp"

namespace {

using morvane::log::KeyValue;
using morvane::log::Level;

const KeyValue kFields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
constexpr const char* kMessage = "http server stopped unexpectedly";

// Whole call: time, pool, lock, render, one write(2).
void BM_LogPlainLineWithField(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  morvane::log::detail::Logger logger(fd);
  for (auto _ : state) logger.Log(Level::Error, kMessage, kFields);
  close(fd);
}
BENCHMARK(BM_LogPlainLineWithField);

// The floor under the whole call: the one write(2) of such a line.
void BM_WriteLineToDevNull(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::string line, timeText;
  morvane::log::detail::AppendTimeText(timeText, std::time(nullptr));
  morvane::log::detail::RenderPlain(line, Level::Error, timeText, kMessage, kFields);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  close(fd);
}
BENCHMARK(BM_WriteLineToDevNull);

void BM_RenderPlainLineWithField(benchmark::State& state) {
  std::string buffer, timeText;
  const std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    buffer.clear();
    timeText.clear();
    morvane::log::detail::AppendTimeText(timeText, now);
    morvane::log::detail::RenderPlain(buffer, Level::Error, timeText, kMessage, kFields);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_RenderPlainLineWithField);

void BM_RenderTerminalLineWithField(benchmark::State& state) {
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    morvane::log::detail::RenderTerminal(buffer, Level::Error, 125, kMessage, kFields);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_RenderTerminalLineWithField);

// The two lines the service writes for its traffic: one per request, one per frame.
// Both messages hold blanks, so both are quoted.
constexpr const char* kRequestMessage = "Handling GET /v1/status-bits from 127.0.0.1:41234";
constexpr const char* kFrameMessage =
    "Received SensorbusStsM packet: &{LifeB:42 ModeB:1 StationCode1:10 StationCode2:20 "
    "StationCode3:30 StationCode4:40 StationCode5:50 Padding1:0 ServiceNumber:4711 "
    "TimeDateSeconds:1700000000 TimeDateFractions:32768 GpsLatitude:52 GpsLongitude:4 "
    "GpsLatitudeFd:4660 GpsLongitudeFd:43981 GpsUtcTimeDateSeconds:1699999999 "
    "GpsUtcTimeDateFractions:16384 GpsNumberOfSatellites:9 HDOP:12 GpsSpeedOverGround:12.5 "
    "GpsDirections:270 FailCcuEtdW:3 FailDispDW:2147483649 FailWifiApB:255 Padding2:0 "
    "FailSwitchW:256 SwVerObisBvar1:258 SwVerObisBvar2:772 SwVerEtdA1var1:1 SwVerEtdA1var2:2 "
    "SwVerEtdA2var1:3 SwVerEtdA2var2:4 GpsLatitudeDD:52.3676 GpsLongitudeDD:4.9041}";

// As the logger renders them: with the time text of the current second kept.
void renderPlainMessage(benchmark::State& state, const char* message) {
  std::string buffer;
  std::string timeText;
  morvane::log::detail::AppendTimeText(timeText, std::time(nullptr));
  for (auto _ : state) {
    buffer.clear();
    morvane::log::detail::RenderPlain(buffer, Level::Info, timeText, message, {});
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_RenderRequestLine(benchmark::State& state) { renderPlainMessage(state, kRequestMessage); }
BENCHMARK(BM_RenderRequestLine);

void BM_RenderFrameLine(benchmark::State& state) { renderPlainMessage(state, kFrameMessage); }
BENCHMARK(BM_RenderFrameLine);

void BM_AppendTimeText(benchmark::State& state) {
  std::string buffer;
  const std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    buffer.clear();
    morvane::log::detail::AppendTimeText(buffer, now);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_AppendTimeText);

// The receive task's once-a-second debug line: only the level test.
void BM_DroppedDebugWithError(benchmark::State& state) {
  const morvane::Error error("read udp 0.0.0.0:12068: i/o timeout");
  for (auto _ : state) morvane::log::WithError(Level::Debug, "failed to read from udp socket", error);
}
BENCHMARK(BM_DroppedDebugWithError);

}  // namespace
