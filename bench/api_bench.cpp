// The request path of the status-bits API: target parsing, routing, the store copy,
// JSON encoding, the "Handling" log line and the one body write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "internal/api/handler.hpp"
#include "internal/api/json.hpp"
#include "internal/api/store.hpp"
#include "http/http.hpp"
#include "internal/tcms/store.hpp"
#include "tests/testdata/testdata.hpp"

namespace {

using morvane::tcms::SensorbusStsM;
using morvane::tcms::testdata::DistinctFieldsRecord;

// Every integer at its longest and floats with nine digits in both text forms.
SensorbusStsM worstRecord() {
  SensorbusStsM r = morvane::tcms::testdata::LargestIntegersRecord();
  r.GpsSpeedOverGround = -std::nextafter(1e21f, 0.0f);                  // -999999950000000000000
  r.GpsLatitudeDD = -std::numeric_limits<float>::min();                // -1.1754944e-38
  r.GpsLongitudeDD = -std::nextafter(1e-6f, 1.0f);                       // -0.0000010000001
  return r;
}

void encode(benchmark::State& state, const SensorbusStsM& record) {
  std::string out;
  out.reserve(morvane::api::kMaxStatusBitsJSONSize);
  for (auto _ : state) {
    out.clear();
    auto ok = morvane::api::EncodeStatusBits(record, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_EncodeStatusBits_Typical(benchmark::State& state) { encode(state, DistinctFieldsRecord()); }
BENCHMARK(BM_EncodeStatusBits_Typical);

void BM_EncodeStatusBits_WorstCase(benchmark::State& state) { encode(state, worstRecord()); }
BENCHMARK(BM_EncodeStatusBits_WorstCase);

void BM_ParseRequestURI(benchmark::State& state) {
  // Into one URL for every request, as the parser of a connection does.
  morvane::http::URL u;
  for (auto _ : state) {
    auto ok = morvane::http::ParseRequestURI("/v1/status-bits", u);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseRequestURI);

// Copies the body into a buffer it keeps, as the server's response buffer does.
class BufferWriter final : public morvane::http::ResponseWriter {
 public:
  morvane::http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  std::expected<std::size_t, morvane::Error> Write(std::string_view b, std::string_view) override {
    if (status == 0) status = 200;
    body.append(b);
    return b.size();
  }
  void Reset() {
    header.Clear();
    status = 0;
    body.clear();
  }

  morvane::http::Header header;
  int status = 0;
  std::string body;
};

// One whole request through the handler over the real store, with the "Handling" line
// written to /dev/null (one write per request, as in service).
void BM_ServeHTTP(benchmark::State& state) {
  auto store = morvane::tcms::NewStore();
  store->Set(DistinctFieldsRecord());
  morvane::api::StoreRef<morvane::tcms::Store> view(*store);
  auto handler = morvane::api::NewHandler(view);
  morvane::http::Request r;
  r.Method = "GET";
  (void)morvane::http::ParseRequestURI("/v1/status-bits", r.Url);
  r.RemoteAddr = "192.0.2.10:51234";
  BufferWriter w;
  w.body.reserve(2048);

  const int saved = dup(2);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 2);
  for (auto _ : state) {
    w.Reset();
    handler->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body.data());
  }
  dup2(saved, 2);
  close(devNull);
  close(saved);
  if (w.status != 200) state.SkipWithError("handler did not answer 200");
}
BENCHMARK(BM_ServeHTTP);

}  // namespace
