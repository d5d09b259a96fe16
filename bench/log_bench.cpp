// Cost of one log line: rendering a line with a field in the plain form and writing it
// to /dev/null, the dropped debug call, and rendering alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "log/log.hpp"
#include "log/logger.hpp"
#include "log/render.hpp"

namespace {

using morvane::log::Field;
using morvane::log::Level;

const Field kFields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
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
  std::string line;
  morvane::log::detail::RenderPlain(line, Level::Error, std::time(nullptr), kMessage, kFields);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  close(fd);
}
BENCHMARK(BM_WriteLineToDevNull);

void BM_RenderPlainLineWithField(benchmark::State& state) {
  std::string buffer;
  const std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    buffer.clear();
    morvane::log::detail::RenderPlain(buffer, Level::Error, now, kMessage, kFields);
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

// The receive task's once-a-second debug line: only the level test.
void BM_DroppedDebugWithError(benchmark::State& state) {
  const morvane::Error error("read udp 0.0.0.0:12068: i/o timeout");
  for (auto _ : state) morvane::log::WithError(Level::Debug, "failed to read from udp socket", error);
}
BENCHMARK(BM_DroppedDebugWithError);

}  // namespace
