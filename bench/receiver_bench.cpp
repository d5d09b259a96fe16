// CPU time of the receive task per frame: read, decode, text form, log line, store.
// The task runs for real on a loopback UDP socket (unicast, so no group is joined)
// with the service's 2048-byte socket buffer; the time reported is the receive
// thread's own CPU time, not the sender's. Log lines go to /dev/null.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/sync.hpp"
#include "internal/tcms/receiver/receiver.hpp"
#include "internal/tcms/store.hpp"
#include "tests/testdata/testdata.hpp"

namespace {

using namespace morvane;

// The kernel thread id of the receive task, found by the name it gives itself.
pid_t receiveThread() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "udp-receiver") {
        pid_t tid = static_cast<pid_t>(std::stoi(e->d_name));
        closedir(dir);
        return tid;
      }
    }
    closedir(dir);
    usleep(10'000);
  }
  return -1;
}

// Linux's CPU-time clock of one thread (what pthread_getcpuclockid gives, built from
// the kernel thread id because the task's thread is not ours to ask).
double threadCPUSeconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ReceiveFrame(benchmark::State& state) {
  const int savedStderr = dup(2);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, 2);

  int conn = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(conn, reinterpret_cast<sockaddr*>(&to), sizeof to);
  socklen_t len = sizeof to;
  getsockname(conn, reinterpret_cast<sockaddr*>(&to), &len);
  int rcvbuf = 2048;
  setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  auto store = tcms::NewStore();
  sync::StopContext stop;
  sync::WaitGroup wg;
  tcms::UDPConn owned(conn);
  if (!tcms::SetReadTimeout(owned)) state.SkipWithError("cannot set the read time-out");
  tcms::Receiver receiver(*store, std::move(owned));
  receiver.Start(stop, wg);
  const pid_t tid = receiveThread();
  if (tid < 0) state.SkipWithError("receive thread not found");

  std::uint8_t frame[morvane::tcms::kFrameSize];
  std::copy(tcms::testdata::kDistinctFieldsFrame.begin(), tcms::testdata::kDistinctFieldsFrame.end(), frame);
  std::uint8_t life = 0;
  std::int64_t lost = 0;
  // Each iteration is charged from the end of the previous one, so that the work the
  // task does after storing a frame (the next read's wait) is counted too.
  double last = threadCPUSeconds(tid);
  for (auto _ : state) {
    frame[0] = ++life;
    sendto(sender, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Wait (bounded) until the task has stored this frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (store->Get().LifeB != life) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++lost;
        break;
      }
      sched_yield();
    }
    const double now = threadCPUSeconds(tid);
    state.SetIterationTime(now - last);
    last = now;
  }
  state.counters["lost"] = static_cast<double>(lost);

  stop.Cancel();
  wg.Wait();
  close(sender);
  dup2(savedStderr, 2);
  close(savedStderr);
  close(devNull);
}
BENCHMARK(BM_ReceiveFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
