// benchkit: the load-side helpers of scripts/bench, for loopback and private network
// namespaces only.
//
//   benchkit start --port P --out FILE [--probe-cpu N] -- COMMAND ARGS...
//       Takes the time, forks a probe and execs COMMAND in this process (so the
//       caller's $! is the server's pid). The probe GETs /v1/status-bits on
//       127.0.0.1:P until an answer "200" arrives and writes "startup_us=N" to FILE.
//   benchkit hold --port P --conns N --seconds S [--ready FILE]
//       Opens N connections to 127.0.0.1:P, sends one keep-alive GET on each and
//       reads its answer, then keeps them all open and idle until S seconds have
//       passed or SIGTERM arrives. Writes "ready N" to FILE once all are idle.
//   benchkit send --count N --rate R [--address GROUP:PORT]
//       Sends N 68-byte frames to the group with TTL 0 and loop-back delivery, R per
//       second on a fixed schedule (R 0: as fast as the socket takes them). Prints
//       what was sent and how long it took.
//   benchkit get --port P --count N [--wait-seconds S] [--pause-us U]
//       Opens one connection to 127.0.0.1:P (retrying for up to S seconds, default
//       60, while the server starts) and sends N keep-alive GETs on it, one after the
//       other, each U microseconds (default 0) after the answer to the one before.
//       Fails unless every answer is "200". For servers under valgrind, which start
//       and answer slowly.
//   benchkit body
//       Prints the body the service serves before any frame (the all-zero record), for
//       the servers it is compared with.
//
// Every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "base/number.hpp"
#include "tests/testdata/testdata.hpp"

namespace {

using Nanos = std::int64_t;

Nanos now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "benchkit: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: benchkit start --port P --out FILE [--probe-cpu N] -- COMMAND...\n"
               "       benchkit hold --port P --conns N --seconds S [--ready FILE]\n"
               "       benchkit send --count N --rate R [--address GROUP:PORT]\n"
               "       benchkit get --port P --count N [--wait-seconds S] [--pause-us U]\n"
               "       benchkit body\n");
  std::exit(2);
}

long long number(const char* text) {
  const auto value = morvane::text::ParseDecimal<std::uint32_t>(text);
  if (!value) usage();
  return *value;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

constexpr std::string_view kRequest =
    "GET /v1/status-bits HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: benchkit\r\n\r\n";

// Reads one whole answer (head and Content-Length body) from a blocking socket with a
// receive time-out. Returns the status code, or 0 when the connection failed.
int readAnswer(int fd) {
  std::string in;
  char buf[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    if (const std::size_t at = in.find("Content-Length: "); at != std::string::npos && at < end)
      length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    if (in.size() < end + 4 + length) continue;
    if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(in.c_str() + 9);
  }
  return 0;
}

// One GET on a fresh connection; true when it was answered with 200.
bool probeOnce(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const sockaddr_in to = loopback(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size()))
    ok = readAnswer(fd) == 200;
  close(fd);
  return ok;
}

int start(int argc, char** argv) {
  int port = -1;
  int probeCPU = -1;
  const char* out = nullptr;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage();
    if (a == "--port") port = static_cast<int>(number(argv[++i]));
    else if (a == "--probe-cpu") probeCPU = static_cast<int>(number(argv[++i]));
    else if (a == "--out") out = argv[++i];
    else usage();
  }
  if (port < 0 || out == nullptr || i >= argc) usage();

  const Nanos started = now();
  const pid_t probe = fork();
  if (probe < 0) die("fork");
  if (probe > 0) {
    execvp(argv[i], argv + i);
    die("exec");
  }
  // The probe: pinned away from the server, polling every 100 us for at most 5 s.
  if (probeCPU >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(probeCPU, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  const Nanos deadline = started + 5'000'000'000;
  long long micros = -1;
  while (now() < deadline) {
    if (probeOnce(port)) {
      micros = (now() - started) / 1000;
      break;
    }
    timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
  FILE* f = std::fopen(out, "w");
  if (f == nullptr) die("open --out");
  std::fprintf(f, "startup_us=%lld\n", micros);
  std::fclose(f);
  _exit(micros < 0 ? 1 : 0);
}

volatile sig_atomic_t gStop = 0;

int hold(int argc, char** argv) {
  int port = -1;
  long long conns = -1;
  long long seconds = -1;
  const char* ready = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--port") port = static_cast<int>(number(argv[++i]));
    else if (a == "--conns") conns = number(argv[++i]);
    else if (a == "--seconds") seconds = number(argv[++i]);
    else if (a == "--ready") ready = argv[++i];
    else usage();
  }
  if (port < 0 || conns < 0 || seconds < 0 || conns > 60000) usage();

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  struct sigaction onTerm{};
  onTerm.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &onTerm, nullptr);
  sigaction(SIGINT, &onTerm, nullptr);

  const Nanos deadline = now() + seconds * 1'000'000'000;
  const sockaddr_in to = loopback(port);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(conns));
  // Connections are opened and served in batches, so the listen queue never overflows.
  constexpr long long kBatch = 200;
  long long answered = 0;
  while (answered < conns && now() < deadline && !gStop) {
    const long long batch = std::min(kBatch, conns - answered);
    std::vector<int> opening;
    for (long long k = 0; k < batch; ++k) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) die("socket");
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
      if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        die("send");
      opening.push_back(fd);
    }
    for (int fd : opening) {
      if (readAnswer(fd) != 200) {
        std::fprintf(stderr, "benchkit: connection %lld got no answer\n", answered);
        return 1;
      }
      fds.push_back(fd);
      ++answered;
    }
  }
  if (answered < conns) {
    std::fprintf(stderr, "benchkit: only %lld of %lld connections opened\n", answered, conns);
    return 1;
  }
  if (ready != nullptr) {
    FILE* f = std::fopen(ready, "w");
    if (f == nullptr) die("open --ready");
    std::fprintf(f, "ready %lld\n", answered);
    std::fclose(f);
  }
  while (!gStop && now() < deadline) {
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  for (int fd : fds) close(fd);
  return 0;
}

int get(int argc, char** argv) {
  int port = -1;
  long long count = -1;
  long long waitSeconds = 60;
  long long pauseMicros = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--port") port = static_cast<int>(number(argv[++i]));
    else if (a == "--count") count = number(argv[++i]);
    else if (a == "--wait-seconds") waitSeconds = number(argv[++i]);
    else if (a == "--pause-us") pauseMicros = number(argv[++i]);
    else usage();
  }
  if (port < 0 || count < 0 || count > 10'000'000 || waitSeconds > 600 || pauseMicros >= 1'000'000) usage();

  const sockaddr_in to = loopback(port);
  const Nanos deadline = now() + waitSeconds * 1'000'000'000;
  int fd = -1;
  while (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) break;
    close(fd);
    fd = -1;
    if (now() > deadline) {
      std::fprintf(stderr, "benchkit: no server on port %d\n", port);
      return 1;
    }
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  // Generous: a server under valgrind answers some fifty times slower.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (long long k = 0; k < count; ++k) {
    if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()) ||
        readAnswer(fd) != 200) {
      std::fprintf(stderr, "benchkit: request %lld of %lld got no 200 answer\n", k + 1, count);
      return 1;
    }
    if (pauseMicros > 0) {
      const timespec pause{0, static_cast<long>(pauseMicros * 1000)};
      nanosleep(&pause, nullptr);
    }
  }
  close(fd);
  std::printf("answered=%lld\n", count);
  return 0;
}

int send(int argc, char** argv) {
  long long count = -1;
  long long rate = -1;
  std::string address(morvane::config::kDefaultStatusBitsUDPAddress);
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--count") count = number(argv[++i]);
    else if (a == "--rate") rate = number(argv[++i]);
    else if (a == "--address") address = argv[++i];
    else usage();
  }
  if (count < 0 || rate < 0 || count > 100'000'000) usage();
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) usage();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(number(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) usage();
  if ((ntohl(to.sin_addr.s_addr) & 0xF0000000u) != 0xE0000000u) {
    std::fprintf(stderr, "benchkit: %s is not a multicast group\n", address.c_str());
    return 2;
  }

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Never beyond this host: TTL 0, and delivered back to local members.
  const unsigned char ttl = 0;
  const unsigned char loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) die("IP_MULTICAST_TTL");
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) die("IP_MULTICAST_LOOP");
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0) die("IP_MULTICAST_IF");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");

  std::uint8_t frame[morvane::tcms::kFrameSize];
  // The distinct-fields frame, its life counter changing.
  std::memcpy(frame, morvane::tcms::testdata::kDistinctFieldsFrame.data(), sizeof frame);
  const Nanos started = now();
  // A paced run lasts count/rate seconds; allow twice that, and 60 s at most, so that
  // a sender that falls behind still stops.
  const Nanos limit = rate == 0 ? 60'000'000'000
                                : std::min<Nanos>(60'000'000'000, 2 * count * 1'000'000'000 / rate + 1'000'000'000);
  long long sent = 0;
  long long failed = 0;
  for (long long i = 0; i < count; ++i) {
    if (rate > 0) {
      const Nanos due = started + i * 1'000'000'000 / rate;
      Nanos t = now();
      if (due - t > 200'000) {
        const timespec pause{0, static_cast<long>(due - t - 100'000)};
        nanosleep(&pause, nullptr);
      }
      while ((t = now()) < due) {
      }
    }
    if ((i & 1023) == 0 && now() - started > limit) break;
    frame[0] = static_cast<std::uint8_t>(i);
    frame[11] = static_cast<std::uint8_t>(i >> 8);
    if (::send(fd, frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame))
      ++sent;
    else
      ++failed;
  }
  const Nanos elapsed = now() - started;
  std::printf("sent=%lld failed=%lld seconds=%.3f rate=%.0f\n", sent, failed, elapsed / 1e9,
              elapsed > 0 ? sent * 1e9 / elapsed : 0.0);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view command = argv[1];
  if (command == "start") return start(argc, argv);
  if (command == "hold") return hold(argc, argv);
  if (command == "send") return send(argc, argv);
  if (command == "get") return get(argc, argv);
  if (command == "body" && argc == 2) return std::fputs(morvane::tcms::testdata::kZeroJSON, stdout) < 0;
  usage();
}
