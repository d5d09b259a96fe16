// morvane-send: publishes SensorbusStsM frames to a multicast group, or prints how
// the service would show a frame.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/json.hpp"
#include "internal/tcms/record.hpp"
#include "internal/tcms/udpaddr.hpp"
#include "internal/text/text.hpp"
#include "tools/frame.hpp"

namespace {

using morvane::Error;
namespace tools = morvane::tools;
namespace tcms = morvane::tcms;
namespace text = morvane::text;

constexpr std::string_view kDefaultAddress = "239.34.0.68:12068";
constexpr std::size_t kMaxDatagram = 65507;  // largest UDP payload over IPv4
constexpr std::uint64_t kMaxCount = 1'000'000'000;
constexpr long long kMaxIntervalNanos = 3600LL * 1'000'000'000;

void printHelp() {
  std::string keys = " ";
  std::size_t column = 1;
  for (const auto& f : tools::Fields()) {
    if (column + f.key.size() + 1 > 78) {
      keys += "\n ";
      column = 1;
    }
    keys += ' ';
    keys += f.key;
    column += f.key.size() + 1;
  }
  std::printf(
      "Usage: morvane-send [OPTIONS]\n"
      "\n"
      "Sends SensorbusStsM frames (68 bytes, big-endian) in UDP datagrams to a multicast\n"
      "group, as the TCMS does, or prints how the service would show a frame.\n"
      "\n"
      "The frame starts as 68 zero bytes, or as the bytes of --hex or --file (any length:\n"
      "the service reads the first 68 bytes and takes missing ones as zero), then each\n"
      "--set is applied in order.\n"
      "\n"
      "Options:\n"
      "  --address HOST:PORT  destination group and port (default %s)\n"
      "  --set KEY=VALUE      set one field; repeatable. Unsigned fields take decimal or\n"
      "                       0x hex within their width; float fields take a decimal\n"
      "                       number, NaN, Inf, +Inf, -Inf, or their bit pattern as 0x\n"
      "                       and up to 8 hex digits\n"
      "  --hex HEX            the frame's bytes in hex (blanks, ':' and '-' ignored)\n"
      "  --file PATH          the frame's bytes from a file ('-' for standard input)\n"
      "  --count N            frames to send (default 1, at most %llu)\n"
      "  --interval DURATION  time between frames, e.g. 20us, 10ms, 1s, 1.5s (default 1s)\n"
      "  --life-counter       increase life_b by one with every frame (255 wraps to 0),\n"
      "                       starting from the frame's own life_b\n"
      "  --ttl N              multicast time-to-live, 0 to 255 (default 1); 0 keeps\n"
      "                       the frames on this host\n"
      "  --interface IF       outgoing interface, by name (lo, eth0) or IPv4 address\n"
      "  --decode             send nothing: print the frame as the service would log it\n"
      "                       (the record's text form) and serve it (one JSON line)\n"
      "  --help               this text\n"
      "\n"
      "Keys (those of the JSON document, in frame order):\n"
      "%s\n"
      "\n"
      "Exit status: 0 done, 1 sending failed or no JSON form, 2 bad arguments or input.\n",
      std::string(kDefaultAddress).c_str(), static_cast<unsigned long long>(kMaxCount), keys.c_str());
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "morvane-send: %s\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void failure(const std::string& message) {
  std::fprintf(stderr, "morvane-send: %s\n", message.c_str());
  std::exit(1);
}

std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// "0", or a decimal number with the unit ns, us, ms, s or m.
std::optional<long long> parseInterval(std::string_view text) {
  if (text == "0") return 0;
  struct Unit {
    std::string_view suffix;
    double nanos;
  };
  const Unit units[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}};
  for (const Unit& u : units) {
    if (text.size() <= u.suffix.size() || !text.ends_with(u.suffix)) continue;
    std::string_view number = text.substr(0, text.size() - u.suffix.size());
    if (number.back() < '0' || number.back() > '9' || number.front() < '0' || number.front() > '9') continue;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    double nanos = value * u.nanos;
    if (nanos > static_cast<double>(kMaxIntervalNanos)) return std::nullopt;
    return static_cast<long long>(nanos);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) usageError("cannot open " + path + ": " + text::SystemErrorText(errno));
  std::uint8_t buf[4096];
  for (;;) {  // bounded: stops past the largest datagram
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kMaxDatagram) {
      usageError(path + " holds more than " + std::to_string(kMaxDatagram) + " bytes, the largest UDP datagram");
    }
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) usageError("cannot read " + path + ": " + text::SystemErrorText(errno));
  if (f != stdin) std::fclose(f);
  return bytes;
}

// What the service would log and serve for these bytes.
int decode(const std::vector<std::uint8_t>& bytes) {
  // The service decodes its zero-filled receive buffer, so short input reads as zeros.
  std::vector<std::uint8_t> buffer(bytes);
  if (buffer.size() < tcms::kFrameSize) buffer.resize(tcms::kFrameSize, 0);
  auto record = tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(buffer));
  if (!record) failure("cannot decode: " + record.error().Text());
  std::printf("%s\n", tcms::FormatSensorbusStsM(*record).c_str());
  std::string json;
  auto encoded = morvane::api::EncodeStatusBits(*record, json);
  if (!encoded) {
    std::fflush(stdout);
    failure("no JSON form (the service answers 500): " + encoded.error().Text());
  }
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

struct Options {
  std::string address{kDefaultAddress};
  std::vector<std::string> sets;
  std::optional<std::string> hex;
  std::optional<std::string> file;
  std::uint64_t count = 1;
  long long intervalNanos = 1'000'000'000;
  bool lifeCounter = false;
  int ttl = 1;
  std::optional<std::string> interface;
  bool decode = false;
};

Options parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--")) {
      std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = std::string(arg.substr(eq + 1));
      }
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) usageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    auto noValue = [&] {
      if (inlineValue) usageError(std::string(name) + " takes no value");
    };

    if (name == "--help" || name == "-h") {
      noValue();
      printHelp();
      std::exit(0);
    } else if (name == "--address") {
      o.address = value();
    } else if (name == "--set") {
      o.sets.push_back(value());
    } else if (name == "--hex") {
      o.hex = value();
    } else if (name == "--file") {
      o.file = value();
    } else if (name == "--count") {
      std::string v = value();
      auto n = parseCount(v, kMaxCount);
      if (!n || *n == 0) usageError("--count wants a number from 1 to " + std::to_string(kMaxCount) + ", got \"" + v + "\"");
      o.count = *n;
    } else if (name == "--interval") {
      std::string v = value();
      auto n = parseInterval(v);
      if (!n) usageError("--interval wants a duration such as 20us, 10ms, 1s (at most 1h), got \"" + v + "\"");
      o.intervalNanos = *n;
    } else if (name == "--life-counter") {
      noValue();
      o.lifeCounter = true;
    } else if (name == "--ttl") {
      std::string v = value();
      auto n = parseCount(v, 255);
      if (!n) usageError("--ttl wants a number from 0 to 255, got \"" + v + "\"");
      o.ttl = static_cast<int>(*n);
    } else if (name == "--interface") {
      o.interface = value();
    } else if (name == "--decode") {
      noValue();
      o.decode = true;
    } else if (arg.starts_with("-")) {
      usageError("unknown option " + std::string(name) + " (see --help)");
    } else {
      usageError("unexpected argument \"" + std::string(arg) + "\" (see --help)");
    }
  }
  if (o.hex && o.file) usageError("--hex and --file both give the frame; use one");
  return o;
}

std::vector<std::uint8_t> buildFrame(const Options& o) {
  std::vector<std::uint8_t> bytes(tcms::kFrameSize, 0);
  std::string source;
  if (o.hex) {
    auto parsed = tools::ParseHex(*o.hex);
    if (!parsed) usageError(parsed.error().Text());
    bytes = std::move(*parsed);
    source = "--hex";
  } else if (o.file) {
    bytes = readFile(*o.file);
    source = *o.file;
  }
  if (bytes.size() > kMaxDatagram) {
    usageError("the frame has " + std::to_string(bytes.size()) + " bytes, more than the largest UDP datagram (" +
               std::to_string(kMaxDatagram) + ")");
  }
  if (!o.sets.empty() && bytes.size() < tcms::kFrameSize) {
    usageError("--set needs a frame of at least " + std::to_string(tcms::kFrameSize) + " bytes; " + source + " gave " + std::to_string(bytes.size()));
  }
  for (const std::string& s : o.sets) {
    auto done = tools::SetField(std::span<std::uint8_t, tcms::kFrameSize>(bytes.data(), tcms::kFrameSize), s);
    if (!done) usageError(done.error().Text());
  }
  if (o.lifeCounter && bytes.empty()) usageError("--life-counter needs a frame of at least 1 byte");
  return bytes;
}

int openSender(const Options& o) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure("socket: " + text::SystemErrorText(errno));
  int ttl = o.ttl;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    failure("setsockopt IP_MULTICAST_TTL: " + text::SystemErrorText(errno));
  }
  // Receivers on this host (the service on a test bench) get their copy too.
  int loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    failure("setsockopt IP_MULTICAST_LOOP: " + text::SystemErrorText(errno));
  }
  if (o.interface) {
    ip_mreqn via{};
    if (inet_pton(AF_INET, o.interface->c_str(), &via.imr_address) != 1) {
      unsigned index = if_nametoindex(o.interface->c_str());
      if (index == 0) usageError("unknown interface \"" + *o.interface + "\"");
      via.imr_ifindex = static_cast<int>(index);
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      failure("interface " + *o.interface + ": " + text::SystemErrorText(errno));
    }
  }
  return fd;
}

void addNanos(timespec& t, long long nanos) {
  long long total = t.tv_nsec + nanos % 1'000'000'000;
  t.tv_sec += static_cast<time_t>(nanos / 1'000'000'000 + total / 1'000'000'000);
  t.tv_nsec = static_cast<long>(total % 1'000'000'000);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArguments(argc, argv);
  std::vector<std::uint8_t> frame = buildFrame(o);
  if (o.decode) return decode(frame);

  auto to = tcms::ResolveUDPAddr(o.address);
  if (!to) usageError(to.error().Text());
  if (!to->hasHost) usageError("address " + o.address + ": missing host");
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr = to->host;
  dest.sin_port = htons(to->port);

  int fd = openSender(o);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t i = 0; i < o.count; ++i) {
    if (i > 0 && o.intervalNanos > 0) {
      // Paced from the start, not from the last send, so the rate holds.
      addNanos(next, o.intervalNanos);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    if (o.lifeCounter && i > 0) ++frame[0];
    if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
      failure("send to " + to->String() + ": " + text::SystemErrorText(errno));
    }
  }
  close(fd);
  std::printf("sent %llu frame%s of %zu bytes to %s\n", static_cast<unsigned long long>(o.count),
              o.count == 1 ? "" : "s", frame.size(), to->String().c_str());
  return 0;
}
