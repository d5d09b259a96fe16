// Recordings of the train's traffic, made here with the real tcpdump (pcap) and
// dumpcap (pcapng) while morvane-send publishes frames on loopback, then replayed into
// a running service with morvane-send --replay and read back with --decode. Loopback
// gets an MTU of 1500, so that a long datagram is recorded as IPv4 fragments.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/json.hpp"
#include "internal/tcms/record.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/support.hpp"
#include "tests/testdata/testdata.hpp"
#include "tools/capture.hpp"

namespace morvane::testing {
namespace {

using tcms::testdata::ReceivedLine;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// A program run in the background (a recorder), its standard error in a file.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& errPath) : errPath(errPath) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Background() { Stop(); }

  std::string Err() const {
    std::ifstream f(errPath);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool WaitForErr(const std::string& needle) {
    for (int i = 0; i < 200; ++i) {
      if (Err().find(needle) != std::string::npos) return true;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // True when it ends by itself with status 0 within 5 s; otherwise SIGINT, which
  // makes a recorder write what it holds and end, and false.
  bool WaitForEnd() { return Stop(false); }
  // The exit status once it has ended (128 + the signal's number for a signal).
  int ExitStatus() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
  bool Stop(bool interrupt = true) {
    if (pid <= 0) return false;
    if (interrupt) kill(pid, SIGINT);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!interrupt) return Stop();
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return false;
  }

 private:
  std::string errPath;
  pid_t pid = -1;
  int status = 0;
};

CommandRun runTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
  std::vector<std::string> all{BinaryPath("morvane-send")};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(all, timeout);
}

// morvane-send with its standard error on a terminal (a pty in raw mode): what it
// wrote there, and its exit status.
CommandRun runOnTerminal(const std::vector<std::string>& args) {
  CommandRun run;
  int master = -1;
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return run;
  std::vector<std::string> all{BinaryPath("morvane-send")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  const auto deadline = Clock::now() + 30s;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    run.err.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The record the service makes of a datagram, and its two texts.
tcms::SensorbusStsM recordOf(const Bytes& payload) {
  std::array<std::uint8_t, tcms::kFrameSize> frame{};
  std::copy_n(payload.begin(), std::min(payload.size(), frame.size()), frame.begin());
  return *tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(frame));
}
std::string jsonOf(const Bytes& payload) {
  std::string json;
  EXPECT_TRUE(api::EncodeStatusBits(recordOf(payload), json));
  json.pop_back();
  return json;
}

std::vector<std::string> receivedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.starts_with("level=info msg=\"Received SensorbusStsM packet: ")) out.push_back(l);
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A socket of the test's own in the service's group, beside the service's: what
// arrives, and when (the kernel's time of arrival, so it may be read later).
class GroupListener {
 public:
  explicit GroupListener(int port) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timestamps = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  }
  ~GroupListener() { close(fd); }

  // Whether the kernel stamps each arrival; qemu-user for armhf does not pass the
  // 64-bit-time form of the option on.
  bool Timestamps() const { return timestamps; }

  struct Arrival {
    double at;  // seconds
    Bytes payload;
  };
  // Datagrams until `count` have come or nothing has for `quiet`.
  std::vector<Arrival> Receive(std::size_t count, std::chrono::milliseconds quiet) {
    std::vector<Arrival> got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      iovec data{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_iov = &data;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &m, 0);
      if (n < 0) break;
      double at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        }
      }
      EXPECT_NE(at, 0) << "no time of arrival";
      got.push_back({at, Bytes(buf.begin(), buf.begin() + n)});
    }
    return got;
  }

 private:
  int fd = -1;
  bool timestamps = false;
};

// The service, and a recording of frames sent to it made by tcpdump and dumpcap at once.
class CaptureTest : public StartedService {
 protected:
  void SetUp() override {
    StartedService::SetUp();
    ASSERT_TRUE(service.WaitForStderr("Listening for TCMS packets on")) << service.Stderr();
    char dir[] = "/tmp/capture_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch = dir;
    pcap = scratch + "/train.pcap";
    pcapng = scratch + "/train.pcapng";
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  void send(const std::vector<std::string>& args, const std::string& address = "") {
    std::vector<std::string> all{"--ttl", "0", "--address", address.empty() ? service.UDPAddress() : address};
    all.insert(all.end(), args.begin(), args.end());
    CommandRun run = runTool(all);
    ASSERT_EQ(run.status, 0) << run.err;
    std::this_thread::sleep_for(gap);
  }

  // `first` life-counter frames, a short, a long (fragmented) and an empty datagram,
  // `second` more frames, and one datagram to another group that a replay leaves out
  // by default; every gap `gap` or a little more.
  void record(std::chrono::milliseconds recordGap, int first, int second) {
    gap = recordGap;
    packets = std::to_string(first + second + 6);
    CommandRun mtu = RunCommand({"/bin/sh", "-c", "ip link set lo mtu 1500"});
    ASSERT_EQ(mtu.status, 0) << mtu.err;
    // Each ends by itself after the packets sent below (the long datagram in three
    // fragments): stopped early, dumpcap may lose the last packets it has seen.
    Background tcpdump({"tcpdump", "-i", "lo", "-c", packets, "-U", "--immediate-mode", "-Z", "root", "-w", pcap, "udp"},
                       scratch + "/tcpdump.err");
    Background dumpcap({"dumpcap", "-i", "lo", "-c", packets, "-f", "udp", "-w", pcapng}, scratch + "/dumpcap.err");
    ASSERT_TRUE(tcpdump.WaitForErr("listening on lo")) << "tcpdump (from Debian's tcpdump) did not start: "
                                                       << tcpdump.Err();
    ASSERT_TRUE(dumpcap.WaitForErr("Capturing on")) << "dumpcap (from Debian's wireshark-common) did not start: "
                                                    << dumpcap.Err();
    // They say so a moment before they see every packet.
    std::this_thread::sleep_for(300ms);
    std::string longFile = scratch + "/long.bin";
    Bytes longDatagram(3000, 0xEE);
    longDatagram[0] = 0x77;
    std::ofstream(longFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(longDatagram.data()), static_cast<std::streamsize>(longDatagram.size()));

    const std::string interval = std::to_string(gap.count()) + "ms";
    for (int n = 1; n <= first; ++n) {
      Bytes frame(tcms::kFrameSize, 0);
      frame[0] = static_cast<std::uint8_t>(n);
      sent.push_back(frame);
    }
    ASSERT_NO_FATAL_FAILURE(
        send({"--set", "life_b=1", "--life-counter", "--count", std::to_string(first), "--interval", interval}));
    sent.push_back({0x2A, 0x01, 0x02});
    ASSERT_NO_FATAL_FAILURE(send({"--hex", "2A 01 02"}));
    sent.push_back(longDatagram);
    ASSERT_NO_FATAL_FAILURE(send({"--file", longFile}));
    sent.push_back({});
    ASSERT_NO_FATAL_FAILURE(send({"--file", "/dev/null"}));
    otherAddress = "239.1.1.1:" + std::to_string(service.UDPPort() + 1);
    ASSERT_NO_FATAL_FAILURE(send({"--hex", "FF"}, otherAddress));
    for (int n = 100; n < 100 + second; ++n) {
      Bytes frame(tcms::kFrameSize, 0);
      frame[0] = static_cast<std::uint8_t>(n);
      sent.push_back(frame);
    }
    ASSERT_NO_FATAL_FAILURE(
        send({"--set", "life_b=100", "--life-counter", "--count", std::to_string(second), "--interval", interval}));
    ASSERT_TRUE(tcpdump.WaitForEnd()) << "tcpdump did not record the " << packets << " packets sent: " << tcpdump.Err();
    ASSERT_TRUE(dumpcap.WaitForEnd()) << "dumpcap did not record the " << packets << " packets sent: " << dumpcap.Err();
    for (const Bytes& p : sent) bytes += p.size();
    for (const std::string& file : {pcap, pcapng}) {
      auto survey = tools::SurveyCapture(file, "");
      ASSERT_TRUE(survey.has_value()) << survey.error().Text();
      ASSERT_EQ(survey->datagrams, sent.size() + 1) << file << " is missing datagrams";
      ASSERT_GT(survey->packets, survey->datagrams) << "the long datagram was not recorded in fragments";
    }
    recordedLines = receivedLines(service.Lines()).size();
  }

  // The service's lines of received frames, from `from` on, once `count` have come
  // (or 5 s have passed).
  std::vector<std::string> logged(std::size_t from, std::size_t count) {
    std::vector<std::string> got;
    for (int i = 0; i < 250; ++i) {
      got = receivedLines(service.Lines());
      if (got.size() >= from + count) break;
      std::this_thread::sleep_for(20ms);
    }
    return std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())), got.end());
  }

  std::vector<std::string> expectedLines(int rounds = 1) {
    std::vector<std::string> want;
    for (int r = 0; r < rounds; ++r) {
      for (const Bytes& p : sent) want.push_back(ReceivedLine(tcms::FormatSensorbusStsM(recordOf(p))));
    }
    return want;
  }

  // The datagrams to the service in a recording, with their capture times in seconds.
  std::vector<std::pair<double, Bytes>> recorded(const std::string& file) {
    std::vector<std::pair<double, Bytes>> out;
    auto capture = tools::Capture::Open(file, "");
    EXPECT_TRUE(capture.has_value());
    if (!capture) return out;
    for (auto next = capture->Next(); next && *next; next = capture->Next()) {
      if ((*next)->destination.String() != service.UDPAddress()) continue;
      out.emplace_back(static_cast<double>((*next)->time) / 1e9, (*next)->payload);
    }
    return out;
  }

  std::string scratch;
  std::string pcap;
  std::string pcapng;
  std::string otherAddress;
  std::vector<Bytes> sent;  // to the service, in order
  std::size_t bytes = 0;    // their payloads'
  std::chrono::milliseconds gap{};
  std::string packets;      // recorded
  std::size_t recordedLines = 0;
};

TEST_F(CaptureTest, ReplayKeepsOrderAndGaps) {
  // Gaps of 400 ms, so that the scheduling delays of a busy machine, in the recording
  // or in the replay, stay inside 20 % of them.
  ASSERT_NO_FATAL_FAILURE(record(400ms, 3, 2));
  // On a busy machine a process may wait many milliseconds for a core after its
  // timer: the replay runs at a real-time priority where the system allows it, so
  // that the gaps measure the tool rather than the machine's load.
  std::vector<std::string> command{BinaryPath("morvane-send")};
  if (RunCommand({"/usr/bin/chrt", "-f", "10", "/bin/true"}).status == 0) {
    command.insert(command.begin(), {"/usr/bin/chrt", "-f", "10"});
  }
  // The replay is recorded as the original was, by tcpdump at the moment each
  // datagram is handed to loopback: a receiving socket would add the delay of the
  // system's packet processing, which a busy machine defers to a thread of its own.
  // Even so, a core may now and then be taken for tens of milliseconds: a replay
  // whose gaps miss is tried again, at most three times in all.
  std::size_t from = recordedLines;
  double worst = 0;
  for (const std::string& file : {pcap, pcapng}) {
    SCOPED_TRACE(file);
    auto original = recorded(file);
    ASSERT_EQ(original.size(), sent.size());
    std::string misses;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::string again = scratch + "/replay.pcap";
      std::string replayPackets = std::to_string(sent.size() + 2);  // the long datagram in three
      Background tcpdump({"tcpdump", "-i", "lo", "-c", replayPackets, "-U", "--immediate-mode", "-Z", "root", "-w", again,
                          "udp and dst host " + std::string(kGroup)},
                         scratch + "/replay.err");
      ASSERT_TRUE(tcpdump.WaitForErr("listening on lo")) << tcpdump.Err();
      // It says so a moment before it sees every packet.
      std::this_thread::sleep_for(300ms);
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--replay", file, "--ttl", "0", "--address", service.UDPAddress()});
      CommandRun run = RunCommand(args, 30s);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err.find('\r'), std::string::npos) << "a progress line off a terminal";
      EXPECT_THAT(run.err, HasSubstr(file + ": " + std::to_string(sent.size()) + " datagrams to " + service.UDPAddress() +
                                     ", the most frequent multicast destination (1 other UDP datagram left out; "
                                     "--filter picks others)\n"));
      EXPECT_THAT(run.err, HasSubstr("morvane-send: sent " + std::to_string(sent.size()) + " datagrams (" +
                                     std::to_string(bytes) + " bytes) from " + file + " to " +
                                     service.UDPAddress() + " in "));
      ASSERT_TRUE(tcpdump.WaitForEnd()) << "tcpdump did not record the replay's packets: " << tcpdump.Err();

      auto replayed = recorded(again);
      ASSERT_EQ(replayed.size(), sent.size()) << runTool({"--decode", again}).out;
      double attemptWorst = 0;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(replayed[i].second, sent[i]) << "datagram " << i;
        if (i == 0) continue;
        double gap = replayed[i].first - replayed[i - 1].first;
        double want = original[i].first - original[i - 1].first;
        double error = std::abs(gap - want) / want;
        attemptWorst = std::max(attemptWorst, error);
        if (error > 0.2) {
          misses += "attempt " + std::to_string(attempt) + ", gap before datagram " + std::to_string(i) + ": " +
                    std::to_string(gap) + " s, recorded " + std::to_string(want) + " s\n";
        }
      }
      // Every datagram of every attempt is logged, in order.
      EXPECT_EQ(logged(from, sent.size()), expectedLines()) << service.Stderr();
      from += sent.size();
      std::printf("%s, attempt %d: worst relative gap error %.2f %%\n", file.c_str(), attempt, attemptWorst * 100);
      if (attemptWorst <= 0.2) {
        worst = std::max(worst, attemptWorst);
        misses.clear();
        break;
      }
    }
    EXPECT_EQ(misses, "") << "gaps more than 20 % off the recorded ones in three replays";
  }
  RecordProperty("worst_gap_error_percent", std::to_string(worst * 100));
  std::printf("worst relative gap error at --speed 1: %.2f %%\n", worst * 100);
}

TEST_F(CaptureTest, ReplayAsFastAsPossibleKeepsOrder) {
  ASSERT_NO_FATAL_FAILURE(record(50ms, 8, 4));
  GroupListener listener(service.UDPPort());
  if (!listener.Timestamps()) GTEST_SKIP() << "SO_TIMESTAMPNS is refused here (qemu-user for armhf)";
  // On a terminal: the progress line, at its last count, wiped before the summary.
  CommandRun run = runOnTerminal({"--replay", pcap, "--speed", "0", "--loop", "2", "--ttl", "0", "--address",
                                  service.UDPAddress()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\rsent 30, left 0, elapsed "));
  EXPECT_THAT(run.err, HasSubstr(" s\033[K\r\033[Kmorvane-send: sent 30 datagrams (" + std::to_string(2 * bytes) +
                                 " bytes) from " + pcap + " to " +
                                 service.UDPAddress() + " in "));
  EXPECT_THAT(run.err, HasSubstr(", 2 rounds\n"));

  auto arrivals = listener.Receive(2 * sent.size(), 2s);
  ASSERT_EQ(arrivals.size(), 2 * sent.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].payload, sent[i % sent.size()]) << "datagram " << i;
  }
  // Both rounds in far less time than one took to record (about 1.5 s).
  EXPECT_LT(arrivals.back().at - arrivals.front().at, 0.3);

  // The service's small receive buffer may drop some of such a burst; what it logs
  // comes in the order sent.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> got = logged(recordedLines, 0);
  ASSERT_FALSE(got.empty());
  std::vector<std::string> want = expectedLines(2);
  auto next = want.begin();
  for (const std::string& line : got) {
    next = std::find(next, want.end(), line);
    ASSERT_NE(next, want.end()) << "out of order or never sent: " << line;
    ++next;
  }
}

TEST_F(CaptureTest, DecodeShowsWhatWasSent) {
  ASSERT_NO_FATAL_FAILURE(record(50ms, 8, 4));
  // JSON from the pcap file, one object per datagram to the service.
  CommandRun json = runTool({"--decode", pcap, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> objects = linesOf(json.out);
  ASSERT_EQ(objects.size(), sent.size()) << json.out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    ASSERT_TRUE(HasShape(objects[i].substr(0, 40), "{\"time\":\"9999-99-99T99:99:99.999999999Z\""));
    std::string tail = "\"destination\":\"" + service.UDPAddress() + "\",\"length\":" +
                       std::to_string(sent[i].size()) + ",\"record\":" + jsonOf(sent[i]) + "}";
    EXPECT_TRUE(objects[i].ends_with(tail));
    EXPECT_THAT(objects[i], HasSubstr(",\"source\":\"0.0.0.0:"));
  }

  // The text form from the pcapng file: the same datagrams.
  CommandRun text = runTool({"--decode", pcapng});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> lines = linesOf(text.out);
  ASSERT_EQ(lines.size(), sent.size()) << text.out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(HasShape(lines[i].substr(0, 31), "9999-99-99T99:99:99.999999999Z "));
    EXPECT_TRUE(lines[i].ends_with(" > " + service.UDPAddress() + " " + std::to_string(sent[i].size()) + " " +
                                   tcms::FormatSensorbusStsM(recordOf(sent[i]))));
  }

  // A filter picks the other group's datagram instead.
  CommandRun other = runTool({"--decode", pcap, "--filter", "dst host 239.1.1.1"});
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_EQ(linesOf(other.out).size(), 1u);
  EXPECT_THAT(other.out, HasSubstr(" > " + otherAddress + " 1 &{LifeB:255 ModeB:0 "));

  // The recording broken off in its last packet: reported, the ones before it used.
  CommandRun whole = runTool({"--decode", pcap});
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<std::string> pcapLines = linesOf(whole.out);
  ASSERT_EQ(pcapLines.size(), sent.size());
  std::string cut = scratch + "/cut.pcap";
  std::filesystem::copy_file(pcap, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 10);
  CommandRun broken = runTool({"--decode", cut});
  EXPECT_EQ(broken.status, 2);
  EXPECT_THAT(broken.err, HasSubstr("morvane-send: " + cut + ": the recording breaks off after "));
  EXPECT_THAT(broken.err, HasSubstr("(truncated dump file; tried to read 110 captured bytes, only got 100); the "
                                    "datagrams before are used\n"));
  EXPECT_EQ(linesOf(broken.out), std::vector<std::string>(pcapLines.begin(), pcapLines.end() - 1));
}

TEST(CaptureInput, BadInputEndsWithStatus2) {
  ASSERT_TRUE(InPrivateNetworkNamespace());
  char dir[] = "/tmp/capture_e2e.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string scratch = dir;
  std::string notes = scratch + "/notes.txt";
  std::ofstream(notes) << "frames seen on the train on Tuesday\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--replay", notes}, "morvane-send: " + notes + ": not a pcap or pcapng capture (unknown file format)\n"},
      {{"--decode", notes, "--json"}, "morvane-send: " + notes + ": not a pcap or pcapng capture (unknown file format)\n"},
      {{"--replay", scratch + "/none.pcap"},
       "morvane-send: cannot open " + scratch + "/none.pcap: no such file or directory\n"},
      {{"--replay", notes, "--speed", "-1"}, "morvane-send: --speed wants a number from 0 to 1000000, such as 0.5, 1 or 10, got \"-1\"\n"},
      {{"--replay", notes, "--loop", "0"}, "morvane-send: --loop wants a number from 1 to 1000000, got \"0\"\n"},
      {{"--replay", notes, "--count", "2"}, "morvane-send: --count builds a frame; a recording brings its own datagrams\n"},
      {{"--speed", "2"}, "morvane-send: --speed goes with --replay\n"},
      {{"--json", "--decode"}, "morvane-send: --json goes with --decode FILE\n"},
      {{"--filter", "udp"}, "morvane-send: --filter goes with --replay or --decode FILE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CommandRun run = runTool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  std::filesystem::remove_all(scratch);
}

// Recordings that lie or are cut, written byte by byte: a clear message from the
// tool in its own words, the exit status, and nothing sent on a usage error.
class Crafted {
 public:
  static void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  // Little-endian, as both formats are written on x86.
  static void Le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void Le32(Bytes& b, std::uint32_t v) {
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
  }

  // An Ethernet frame with one UDP datagram from 10.0.1.5:40000 to 239.34.0.68:12068.
  static Bytes Frame(std::uint8_t lifeB) {
    Bytes payload(tcms::kFrameSize, 0);
    payload[0] = lifeB;
    Bytes b = {0x01, 0x00, 0x5E, 0x22, 0x00, 0x44, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    const std::size_t total = 20 + 8 + payload.size();
    const Bytes ip = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 1, 0, 0,
                      1, 17, 0, 0, 10, 0, 1, 5, 239, 34, 0, 68};
    b.insert(b.end(), ip.begin(), ip.end());
    Put16(b, 40000);
    Put16(b, 12068);
    Put16(b, static_cast<std::uint32_t>(8 + payload.size()));
    Put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  // pcapng: one Ethernet interface in microseconds, one packet per time.
  static Bytes Pcapng(const std::vector<std::uint64_t>& micros) {
    Bytes b;
    const Bytes shb = {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 28, 0, 0, 0};
    b.insert(b.end(), shb.begin(), shb.end());
    Le32(b, 1);   // interface description
    Le32(b, 20);
    Le16(b, 1);   // Ethernet
    Le16(b, 0);
    Le32(b, 262144);
    Le32(b, 20);
    std::uint8_t lifeB = 1;
    for (const std::uint64_t t : micros) {
      const Bytes frame = Frame(lifeB++);
      const std::size_t padded = (frame.size() + 3) / 4 * 4;
      const auto length = static_cast<std::uint32_t>(32 + padded);
      Le32(b, 6);  // enhanced packet
      Le32(b, length);
      Le32(b, 0);
      Le32(b, static_cast<std::uint32_t>(t >> 32));
      Le32(b, static_cast<std::uint32_t>(t));
      Le32(b, static_cast<std::uint32_t>(frame.size()));
      Le32(b, static_cast<std::uint32_t>(frame.size()));
      b.insert(b.end(), frame.begin(), frame.end());
      b.insert(b.end(), padded - frame.size(), 0);
      Le32(b, length);
    }
    return b;
  }

  // pcap in microseconds with `count` frames one second apart from `first`, each
  // cut to `snap`.
  static Bytes Pcap(int count, std::uint32_t snap, std::uint32_t first = 1797404400) {
    Bytes b;
    Le32(b, 0xA1B2C3D4);
    Le16(b, 2);
    Le16(b, 4);
    Le32(b, 0);
    Le32(b, 0);
    Le32(b, snap);
    Le32(b, 1);
    for (int i = 0; i < count; ++i) {
      const Bytes frame = Frame(static_cast<std::uint8_t>(i + 1));
      const std::size_t kept = std::min<std::size_t>(frame.size(), snap);
      Le32(b, first + static_cast<std::uint32_t>(i));
      Le32(b, 0);
      Le32(b, static_cast<std::uint32_t>(kept));
      Le32(b, static_cast<std::uint32_t>(frame.size()));
      b.insert(b.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    return b;
  }
};

TEST(CaptureInput, CraftedRecordings) {
  ASSERT_TRUE(InPrivateNetworkNamespace());
  char dir[] = "/tmp/capture_crafted.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string scratch = dir;
  auto file = [&](const std::string& name, const Bytes& bytes) {
    const std::string path = scratch + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  constexpr std::uint64_t kSecond = 1'000'000;
  constexpr std::uint64_t k2026 = 1797404400 * kSecond;
  // 2286: past the last nanosecond that 64 bits count (2262-04-11).
  const std::string future = file("future.pcapng", Crafted::Pcapng({k2026, 10'000'000'000ULL * kSecond}));
  // Two frames 68 years apart.
  const std::string gap = file("gap.pcapng", Crafted::Pcapng({k2026, k2026 + 2'145'916'800ULL * kSecond}));
  const std::string cut = file("cut.pcap", Crafted::Pcap(6, 40));
  const std::string good = file("good.pcap", Crafted::Pcap(2, 262144));
  const std::string empty = file("empty.pcap", {});
  // The format's seconds are unsigned: 0x90000000 is in 2046.
  const std::string y2046 = file("2046.pcap", Crafted::Pcap(1, 262144, 0x90000000));
  const std::string frame1 = "2026-12-16T07:00:00.000000000Z 10.0.1.5:40000 > 239.34.0.68:12068 68 &{LifeB:1 ";
  const std::string pick = "datagrams to 239.34.0.68:12068, the most frequent multicast destination\n";
  const std::string to = "239.34.0.68:1";  // nothing listens: only whether it is sent matters
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // each in standard error
    std::string out;               // standard output begins with it
  } cases[] = {
      {"a time past 2262, decoded", {"--decode", future}, 2,
       {"morvane-send: " + future + ": packet 2: its capture time (10000000000 s after 1970) lies past "
        "2262-04-11T23:47:16Z, the last time that this tool counts in nanoseconds; the datagrams before it are used\n"},
       frame1},
      {"a time past 2262, replayed", {"--replay", future, "--ttl", "0", "--address", to}, 2,
       {"packet 2: its capture time", "morvane-send: sent 1 datagram (68 bytes) from " + future}, ""},
      {"68 years between two datagrams, shortened",
       {"--replay", gap, "--ttl", "0", "--address", to, "--max-gap", "10ms"}, 0,
       {"morvane-send: sent 2 datagrams (136 bytes) from " + gap}, ""},
      {"the least speed, waits cut to nothing",
       {"--replay", good, "--ttl", "0", "--address", to, "--speed", "1e-6", "--max-gap", "0"}, 0,
       {"morvane-send: sent 2 datagrams"}, ""},
      {"a pcap time after 2038", {"--decode", y2046}, 0, {}, "2046-07-23T00:38:24.000000000Z 10.0.1.5:40000 > "},
      {"every datagram cut by the snapshot length", {"--decode", cut}, 2,
       {"morvane-send: " + cut + ": 6 datagrams cut short by the capture's snapshot length left out\n",
        "morvane-send: " + cut + ": every UDP datagram in it is cut short by its snapshot length of 40 bytes; "
        "record with tcpdump -s 0\n"},
       ""},
      {"an empty file", {"--replay", empty}, 2, {"morvane-send: " + empty + ": empty, not a pcap or pcapng capture\n"},
       ""},
      {"port 0", {"--replay", good, "--address", "239.34.0.68:0"}, 2,
       {"morvane-send: address 239.34.0.68:0: port 0 is no port to send to\n"}, ""},
      {"port 0, a frame", {"--address", "239.34.0.68:0"}, 2,
       {"morvane-send: address 239.34.0.68:0: port 0 is no port to send to\n"}, ""},
      {"a bad --max-gap", {"--replay", good, "--max-gap", "2h"}, 2,
       {"morvane-send: --max-gap wants a duration from 0 to 1h, such as 500ms, 5s or 1m, got \"2h\"\n"}, ""},
      {"--max-gap without a replay", {"--max-gap", "1s"}, 2, {"morvane-send: --max-gap goes with --replay\n"}, ""},
      // qemu-user, on which the ARM builds are tested, refuses the option itself.
      {"an interface address of no interface", {"--replay", good, "--interface", "192.0.2.99", "--address", to}, 2,
       {ProcStatIsEmulated() ? "morvane-send: --interface 192.0.2.99: "
                             : "morvane-send: --interface 192.0.2.99: cannot assign requested address\n"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
#if defined(__arm__)
    // Debian 12's armhf libpcap hands capture times over in a 32-bit time_t: a time
    // after 2106 reaches the tool already wrapped, as its manual says.
    if (std::string_view(c.label).starts_with("a time past 2262")) continue;
#endif
    const auto started = Clock::now();
    CommandRun run = runTool(c.args, 10s);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& part : c.err) EXPECT_THAT(run.err, HasSubstr(part));
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
    if (c.status == 2 && c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  }

  // A recording from a pipe is read once: counted, then decoded.
  CommandRun piped = RunCommand({"/bin/sh", "-c", BinaryPath("morvane-send") + " --decode /dev/stdin < " + good});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "morvane-send: /dev/stdin: 2 " + pick);
  EXPECT_EQ(linesOf(piped.out).size(), 2u) << piped.out;

  // 68 years as recorded: announced, then Ctrl-C ends the replay with its summary.
  Background waiting({BinaryPath("morvane-send"), "--replay", gap, "--ttl", "0", "--address", to},
                     scratch + "/waiting.err");
  ASSERT_TRUE(waiting.WaitForErr("for the next datagram")) << waiting.Err();
  waiting.Stop();
  EXPECT_EQ(waiting.ExitStatus(), 130);
  EXPECT_THAT(waiting.Err(), HasSubstr("morvane-send: waiting 68.0 years for the next datagram, as recorded "
                                       "(--max-gap shortens such waits)\n"));
  EXPECT_THAT(waiting.Err(), HasSubstr("morvane-send: interrupted: sent 1 datagram (68 bytes) from " + gap));
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace morvane::testing
