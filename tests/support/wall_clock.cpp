// Preloaded into the service by tests (LD_PRELOAD): moves its wall clock so that the
// first reading in the process is MORVANE_TEST_WALL_CLOCK (Unix seconds); the clock
// runs on from there. Only the 64-bit clock_gettime is replaced (with _TIME_BITS=64 on
// a 32-bit target, glibc's header already names it __clock_gettime64): a program that
// reads the wall clock in any other way keeps today's date, and the test sees it.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr char kRealName[] = "__clock_gettime64";
#else
constexpr char kRealName[] = "clock_gettime";
#endif

using ClockGettime = int (*)(clockid_t, timespec*);

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* now) noexcept {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, kRealName));
  const int result = real(id, now);
  if (result != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return result;
  static const std::int64_t shift = [now] {
    const char* start = std::getenv("MORVANE_TEST_WALL_CLOCK");
    return start == nullptr ? 0 : std::strtoll(start, nullptr, 10) - static_cast<std::int64_t>(now->tv_sec);
  }();
  now->tv_sec += shift;
  return 0;
}
