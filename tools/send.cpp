// morvane-send: publishes SensorbusStsM frames to a multicast group, replays a
// recording of them, or prints how the service would show a frame.
#include <arpa/inet.h>
#include <net/if.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/json.hpp"
#include "internal/config/config.hpp"
#include "internal/tcms/record.hpp"
#include "internal/tcms/receiver/udpaddr.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "tools/capture.hpp"
#include "tools/frame.hpp"

namespace {

using morvane::Error;
using morvane::config::kDefaultStatusBitsUDPAddress;
namespace tools = morvane::tools;
namespace tcms = morvane::tcms;
namespace text = morvane::text;

// 65535 bytes of IPv4 total length, less 20 for the IP header and 8 for the UDP header.
constexpr std::size_t kMaxDatagram = 65507;  // largest UDP payload over IPv4
constexpr std::uint64_t kMaxCount = 1'000'000'000;
// One hour. parseInterval applies it, so it bounds --interval and --max-gap alike.
constexpr long long kMaxIntervalNanos = 3600LL * 1'000'000'000;
constexpr std::uint64_t kMaxLoops = 1'000'000;
// The help text and the --speed message spell this limit out as digits, so a change here has to be
// made there too.
constexpr double kMaxSpeed = 1e6;
// Waits between datagrams longer than this are announced on standard error.
constexpr long long kAnnouncedWaitNanos = 5'000'000'000;
// Exit status after Ctrl-C, as a shell reports a program ended by SIGINT.
constexpr int kInterruptedStatus = 130;

void printHelp() {
  // The key list is built from the field table, so a new field appears in the help by itself.
  std::string keys = " ";
  std::size_t column = 1;
  for (const auto& f : tools::Fields()) {
    // column counts the characters already on the line, and a key costs its length plus one blank.
    // Breaking before the sum passes 78 keeps the list within a terminal of 80 columns.
    if (column + f.key.size() + 1 > 78) {
      keys += "\n ";
      column = 1;
    }
    keys += ' ';
    keys += f.key;
    column += f.key.size() + 1;
  }
  // The four arguments at the end fill the placeholders in order: default address, count limit,
  // loop limit, key list. A placeholder added to the text needs its argument at the same place.
  std::printf(
      "Usage: morvane-send [OPTIONS]\n"
      "       morvane-send --replay FILE [--speed X] [--loop N] [--filter EXPR] [OPTIONS]\n"
      "       morvane-send --decode FILE [--json] [--filter EXPR]\n"
      "\n"
      "Sends SensorbusStsM frames (68 bytes, big-endian) in UDP datagrams to a multicast\n"
      "group, as the TCMS does, replays the datagrams of a recording (pcap or pcapng),\n"
      "or prints how the service would show a frame.\n"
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
      "\n"
      "Recordings (pcap or pcapng: Ethernet, VLAN tags, Linux cooked from tcpdump -i any;\n"
      "fragmented datagrams are put together). Without --filter the UDP datagrams to the\n"
      "recording's most frequent multicast destination are taken; it is named on stderr.\n"
      "FILE may be a pipe (/dev/stdin, <(...)): it is read once into memory (at most 1 GiB).\n"
      "  --replay FILE        send the datagrams' payloads, as recorded, to --address,\n"
      "                       keeping the recorded gaps between them\n"
      "  --speed X            scale the pace: 2 twice as fast, 0.5 half; 0 sends as fast\n"
      "                       as possible; from 0 to 1000000 (default 1)\n"
      "  --loop N             play the recording N times, 1 to %llu (default 1)\n"
      "  --max-gap DURATION   wait at most this long between two datagrams, 0 to 1h\n"
      "                       (default: as recorded); a wait over 5 s is announced\n"
      "                       on stderr. Ctrl-C ends a replay with its summary (status 130)\n"
      "  --filter EXPR        take the UDP datagrams that this capture filter (as tcpdump\n"
      "                       reads it) matches instead\n"
      "  --decode FILE        send nothing: one line per datagram with its capture time,\n"
      "                       source, destination and length, then the record's text form\n"
      "  --json               with --decode FILE: one JSON object per datagram instead,\n"
      "                       the record as the service serves it\n"
      "  --help               this text\n"
      "\n"
      "Keys (those of the JSON document, in frame order):\n"
      "%s\n"
      "\n"
      "Exit status: 0 done, 1 sending failed or no JSON form, 2 bad arguments or input\n"
      "(also a damaged recording, after the datagrams before the damage), 130 a replay\n"
      "ended by Ctrl-C.\n",
      std::string(kDefaultStatusBitsUDPAddress).c_str(), static_cast<unsigned long long>(kMaxCount),
      static_cast<unsigned long long>(kMaxLoops), keys.c_str());
}

// Ends the program with status 2, for bad arguments or input. As it does not return, callers use
// the checked value right after the test without an else branch.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "morvane-send: %s\n", message.c_str());
  std::exit(2);
}

// Status 1, for arguments that were fine but work that failed, such as a refused send or a record
// without a JSON form.
[[noreturn]] void failure(const std::string& message) {
  std::fprintf(stderr, "morvane-send: %s\n", message.c_str());
  std::exit(1);
}

// Junk and a number above max both give nullopt. Zero is accepted, so callers that need at least
// one test for it themselves.
std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max) {
  const auto value = text::ParseDecimal<std::uint64_t>(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

// "0", or a decimal number with the unit ns, us, ms, s or m.
std::optional<long long> parseInterval(std::string_view text) {
  // Zero is the one value that needs no unit.
  if (text == "0") return 0;
  struct Unit {
    std::string_view suffix;
    double nanos;
  };
  const Unit units[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}};
  for (const Unit& u : units) {
    // The length test leaves at least one character for number, which front() and back() below
    // rely on.
    if (text.size() <= u.suffix.size() || !text.ends_with(u.suffix)) continue;
    std::string_view number = text.substr(0, text.size() - u.suffix.size());
    // Wanting a digit at both ends is what keeps units apart: "10ms" also ends in "s", but "10m"
    // is then no number and the row is passed over. Signs, ".5s" and "5.s" are refused by the same
    // test.
    if (number.back() < '0' || number.back() > '9' || number.front() < '0' || number.front() > '9') continue;
    double value = 0;
    // The fixed format stops at an exponent, so "1e3s" leaves characters over and is refused.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    double nanos = value * u.nanos;
    // Checked before the cast, so the value is known to fit. 1.5s gives 1500000000; a fraction of
    // a nanosecond is cut off, so 0.5ns becomes 0.
    if (nanos > static_cast<double>(kMaxIntervalNanos)) return std::nullopt;
    return static_cast<long long>(nanos);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  // "-" selects standard input, which is left open at the end.
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) usageError("cannot open " + path + ": " + text::SystemErrorText(errno));
  std::uint8_t buf[4096];
  for (;;) {  // bounded: stops past the largest datagram
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.insert(bytes.end(), buf, buf + n);
    // Tested after each block, so an endless input ends the program once it passes the limit
    // instead of filling memory.
    if (bytes.size() > kMaxDatagram) {
      usageError(path + " holds more than " + std::to_string(kMaxDatagram) + " bytes, the largest UDP datagram");
    }
    // fread returns less than a full block only at the end of the input or on an error, also for a
    // pipe; ferror below tells the two apart.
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
  // Short input is filled up with zeros: 10 bytes get 58 more. Longer input is passed on whole.
  if (buffer.size() < tcms::kFrameSize) buffer.resize(tcms::kFrameSize, 0);
  auto record = tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(buffer));
  if (!record) failure("cannot decode: " + record.error().Text());
  // Printed before the JSON is tried, so a record that has no JSON form still shows its text.
  std::printf("%s\n", tcms::FormatSensorbusStsM(*record).c_str());
  std::string json;
  auto encoded = morvane::api::EncodeStatusBits(*record, json);
  if (!encoded) {
    // Puts the text form out before the message on standard error, which would otherwise overtake
    // it in the buffer.
    std::fflush(stdout);
    failure("no JSON form (the service answers 500): " + encoded.error().Text());
  }
  // No newline is added because the encoder ends its output with one.
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

// What parseArguments gathers and the rest of the program reads. The initial values are the
// documented defaults; an optional is used where "not given" has to differ from each possible
// value.
struct SendOptions {
  std::string address{kDefaultStatusBitsUDPAddress};
  // Kept in the order given and applied in that order, so the later of two assignments to one key
  // wins.
  std::vector<std::string> sets;
  std::optional<std::string> hex;
  std::optional<std::string> file;
  std::uint64_t count = 1;
  // 0 sends the frames back to back.
  long long intervalNanos = 1'000'000'000;
  bool lifeCounter = false;
  int ttl = 1;
  std::optional<std::string> interface;
  bool decode = false;
  // A recording to replay, or to decode (with --decode FILE).
  std::optional<std::string> replay;
  std::optional<std::string> decodeCapture;
  // Divides the recorded gaps; 0 means no waiting at all and must not reach the division.
  double speed = 1;
  std::uint64_t loops = 1;
  // Unset keeps the recorded gaps, while 0 removes them.
  std::optional<long long> maxGapNanos;
  std::string filter;
  bool json = false;
  std::vector<std::string> given;  // the frame options that were given, for conflicts
  std::string pacing;              // --speed, --loop or --max-gap, when given
};

std::optional<double> parseSpeed(std::string_view text) {
  double value = 0;
  // 0.5 or 5e-1 alike; "inf" and "nan" are out of range below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Written as !(value >= 0) because NaN fails each ordered comparison and would slip through
  // value < 0. Infinity fails the upper limit.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > kMaxSpeed) {
    return std::nullopt;
  }
  return value;
}

// Reads the arguments once from left to right, then checks which options go together. Both "--name
// value" and "--name=value" are understood. A single-valued option given twice keeps its last
// value, and --help acts where it stands, so a bad option before it is reported first.
SendOptions parseArguments(int argc, char** argv) {
  SendOptions o;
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
    // Takes the text after '=' if there was one, even an empty one, or else the next argument,
    // whatever it starts with. The latter moves i on, so each option may call this just once.
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) usageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    auto noValue = [&] {
      if (inlineValue) usageError(std::string(name) + " takes no value");
    };

    if (name == "--set" || name == "--hex" || name == "--file" || name == "--count" || name == "--interval" ||
        name == "--life-counter") {
      // Options that shape a generated frame; they are refused below when a recording supplies the
      // datagrams.
      o.given.emplace_back(name);
    } else if (name == "--speed" || name == "--loop" || name == "--max-gap") {
      o.pacing = std::string(name);
    }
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
      // parseCount lets 0 through, so it is refused here.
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
      // "--decode FILE" reads a recording; "--decode" alone shows the frame built from
      // the other options.
      if (inlineValue) {
        o.decodeCapture = *inlineValue;
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        // A next word starting with '-' is left alone as an option of its own, so a recording with
        // such a name has to be given as --decode=NAME.
        o.decodeCapture = argv[++i];
      }
      o.decode = true;
    } else if (name == "--replay") {
      o.replay = value();
    } else if (name == "--speed") {
      std::string v = value();
      auto n = parseSpeed(v);
      if (!n) usageError("--speed wants a number from 0 to 1000000, such as 0.5, 1 or 10, got \"" + v + "\"");
      o.speed = *n;
    } else if (name == "--loop") {
      std::string v = value();
      auto n = parseCount(v, kMaxLoops);
      if (!n || *n == 0) usageError("--loop wants a number from 1 to " + std::to_string(kMaxLoops) + ", got \"" + v + "\"");
      o.loops = *n;
    } else if (name == "--max-gap") {
      std::string v = value();
      auto n = parseInterval(v);
      if (!n) usageError("--max-gap wants a duration from 0 to 1h, such as 500ms, 5s or 1m, got \"" + v + "\"");
      o.maxGapNanos = *n;
    } else if (name == "--filter") {
      o.filter = value();
      // An empty filter string stands for "no filter" from here on, so an empty expression cannot
      // be let through.
      if (o.filter.empty()) usageError("--filter wants an expression, such as \"udp port 12068\"");
    } else if (name == "--json") {
      noValue();
      o.json = true;
    } else if (arg.starts_with("-")) {
      usageError("unknown option " + std::string(name) + " (see --help)");
    } else {
      usageError("unexpected argument \"" + std::string(arg) + "\" (see --help)");
    }
  }
  // The combinations are checked after the loop, so the order in which options were given does not
  // matter.
  if (o.hex && o.file) usageError("--hex and --file both give the frame; use one");
  // True for --replay and for --decode with a file, but not for --decode alone, which shows a
  // built frame.
  bool recording = o.replay || o.decodeCapture;
  if (o.replay && o.decode) usageError("--replay and --decode both take the input; use one");
  if (recording && !o.given.empty()) {
    usageError(o.given.front() + " builds a frame; a recording brings its own datagrams");
  }
  if (!o.replay && !o.pacing.empty()) usageError(o.pacing + " goes with --replay");
  if (!recording && !o.filter.empty()) usageError("--filter goes with --replay or --decode FILE");
  if (o.json && !o.decodeCapture) usageError("--json goes with --decode FILE");
  return o;
}

std::vector<std::uint8_t> buildFrame(const SendOptions& o) {
  // Used when neither --hex nor --file is given. Either of them replaces the bytes completely,
  // length included.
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
  // Needed for --hex; readFile already stops at the same limit.
  if (bytes.size() > kMaxDatagram) {
    usageError("the frame has " + std::to_string(bytes.size()) + " bytes, more than the largest UDP datagram (" +
               std::to_string(kMaxDatagram) + ")");
  }
  // SetField works on exactly 68 bytes, so a shorter frame is refused rather than filled up. The
  // default frame has that length, so source is set whenever this message appears.
  if (!o.sets.empty() && bytes.size() < tcms::kFrameSize) {
    usageError("--set needs a frame of at least " + std::to_string(tcms::kFrameSize) + " bytes; " + source + " gave " + std::to_string(bytes.size()));
  }
  for (const std::string& s : o.sets) {
    // The view covers the first 68 bytes and is valid because of the length check above. Bytes
    // beyond them are sent as given.
    auto done = tools::SetField(std::span<std::uint8_t, tcms::kFrameSize>(bytes.data(), tcms::kFrameSize), s);
    if (!done) usageError(done.error().Text());
  }
  // The counter increments the first byte, which an empty frame does not have.
  if (o.lifeCounter && bytes.empty()) usageError("--life-counter needs a frame of at least 1 byte");
  return bytes;
}

// Returns a UDP socket ready for sendto, which the caller closes. Errors end the program, so there
// is no failure value to check.
int openSender(const SendOptions& o) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure("socket: " + text::SystemErrorText(errno));
  int ttl = o.ttl;
  // Affects multicast destinations only; the range 0 to 255 was checked with the arguments.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    failure("setsockopt IP_MULTICAST_TTL: " + text::SystemErrorText(errno));
  }
  // A broadcast --address is sent as given.
  int broadcast = 1;
  // Without this option the kernel refuses a broadcast destination with EACCES.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
    failure("setsockopt SO_BROADCAST: " + text::SystemErrorText(errno));
  }
  // Receivers on this host (the service on a test bench) get their copy too.
  int loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    failure("setsockopt IP_MULTICAST_LOOP: " + text::SystemErrorText(errno));
  }
  // Without --interface the system's routing chooses the way out.
  if (o.interface) {
    ip_mreqn via{};
    // An IPv4 address fills imr_address, and anything else is looked up as a name and fills
    // imr_ifindex. The member not used stays zero.
    if (inet_pton(AF_INET, o.interface->c_str(), &via.imr_address) != 1) {
      unsigned index = if_nametoindex(o.interface->c_str());
      if (index == 0) usageError("unknown interface \"" + *o.interface + "\"");
      via.imr_ifindex = static_cast<int>(index);
    }
    // Refused for an address that no interface holds: the argument is wrong.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      usageError("--interface " + *o.interface + ": " + text::SystemErrorText(errno));
    }
  }
  return fd;
}

// Keeps tv_nsec below one second, as clock_nanosleep requires, for nanos of zero or more. Adding
// 1500000000 to a tv_nsec of 800000000 gives a total of 1300000000, so tv_sec grows by 2 and
// tv_nsec becomes 300000000.
void addNanos(timespec& t, long long nanos) {
  long long total = t.tv_nsec + nanos % 1'000'000'000;
  t.tv_sec += static_cast<time_t>(nanos / 1'000'000'000 + total / 1'000'000'000);
  t.tv_nsec = static_cast<long>(total % 1'000'000'000);
}


// ---- Recordings ----

// Which datagrams of a recording are taken: those the filter matches, or those to
// one destination; found by reading the recording once.
struct Selection {
  // Held here so that each pass opens its reader on the same recording; a pipe could not be read a
  // second time.
  tools::Recording recording;
  std::string path;
  std::string filter;
  // Set when no filter was given, and empty when the filter does the choosing.
  std::optional<tools::Endpoint> destination;
  // Datagrams taken in one pass; replay multiplies it by the rounds for its progress total.
  std::size_t count = 0;
  // Set when the recording could not be read to its end. What came before is still used, but the
  // exit status becomes 2.
  std::optional<Error> damage;

  // With a filter no destination is set, and whatever the capture yields is taken, as the filter
  // was already applied when it was opened.
  bool Takes(const tools::Datagram& d) const { return !destination || d.destination == *destination; }
};

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads the recording through once and says on standard error what will be taken.
// Bad input (not a capture, a filter that does not compile, nothing to take) ends
// the program with status 2.
Selection selectDatagrams(const std::string& path, const std::string& filter) {
  auto recording = tools::Recording::Open(path);
  if (!recording) usageError(recording.error().Text());
  // Counts what the recording holds before anything is sent or printed, so a useless recording is
  // refused at the start.
  auto survey = tools::SurveyCapture(*recording, filter);
  if (!survey) usageError(survey.error().Text());
  Selection s{.recording = std::move(*recording), .path = path, .filter = filter, .destination = std::nullopt,
              .count = 0, .damage = survey->damage};
  if (s.damage && survey->timeRefused) {
    std::fprintf(stderr, "morvane-send: %s: %s; the datagrams before it are used\n", path.c_str(),
                 s.damage->Text().c_str());
  } else if (s.damage) {
    std::fprintf(stderr, "morvane-send: %s: the recording breaks off after %s (%s); the datagrams before are used\n",
                 path.c_str(), plural(survey->packets, "packet", "packets").c_str(), s.damage->Text().c_str());
  }
  if (survey->cutShort > 0) {
    std::fprintf(stderr, "morvane-send: %s: %s cut short by the capture's snapshot length left out\n", path.c_str(),
                 plural(survey->cutShort, "datagram", "datagrams").c_str());
  }
  if (survey->incomplete > 0) {
    std::fprintf(stderr, "morvane-send: %s: %s whose fragments did not all come left out\n", path.c_str(),
                 plural(survey->incomplete, "datagram", "datagrams").c_str());
  }
  // Nothing whole to take: say why in terms of the recording.
  if (survey->datagrams == 0 && survey->cutShort > 0) {
    usageError(path + ": every UDP datagram in it is cut short by its snapshot length of " +
               std::to_string(survey->snapshot) + " bytes; record with tcpdump -s 0");
  }
  if (survey->datagrams == 0 && survey->incomplete > 0) {
    usageError(path + ": it holds no whole UDP datagram, only fragments of some");
  }
  if (!filter.empty()) {
    s.count = survey->datagrams;
    // Comes after the checks for cut and fragmented datagrams, which explain an empty result
    // better than a filter without matches.
    if (s.count == 0) usageError(path + ": no UDP datagram matches --filter \"" + filter + "\"");
    std::fprintf(stderr, "morvane-send: %s: --filter \"%s\" matches %s\n", path.c_str(), filter.c_str(),
                 plural(s.count, "UDP datagram", "UDP datagrams").c_str());
    return s;
  }
  // Empty when no datagram went to a multicast group; there is no falling back to a unicast
  // destination.
  s.destination = tools::MostFrequentMulticast(*survey);
  if (!s.destination) {
    usageError(path + ": no UDP datagram to a multicast group in " + plural(survey->packets, "packet", "packets") +
               " (--filter picks others)");
  }
  s.count = survey->byDestination[*s.destination];
  std::size_t others = survey->datagrams - s.count;
  // The string built for the last argument is a temporary that lives until the call ends, so its
  // c_str() stays valid for fprintf.
  std::fprintf(stderr, "morvane-send: %s: %s to %s, the most frequent multicast destination%s\n", path.c_str(),
               plural(s.count, "datagram", "datagrams").c_str(), s.destination->String().c_str(),
               others == 0 ? "" : (" (" + plural(others, "other UDP datagram", "other UDP datagrams") +
                                   " left out; --filter picks others)").c_str());
  return s;
}

tools::Capture openCapture(const Selection& s) {
  // Each call starts a new reader at the beginning of the recording, which is what lets --loop
  // play it again.
  auto capture = tools::Capture::Open(s.recording, s.filter);
  if (!capture) usageError(capture.error().Text());  // it opened a moment ago
  // The move is needed because *capture is not a local variable itself, so a plain return would
  // ask for a copy.
  return std::move(*capture);
}

// The selected datagrams in recorded order, to `take`, until the end or the damage
// already reported, or until `take` returns false.
template <typename Take>
void forEachDatagram(const Selection& s, Take&& take) {
  tools::Capture capture = openCapture(s);
  for (;;) {
    auto next = capture.Next();
    // Two layers: no value in next is a read error, and an empty one inside is the end. Both end
    // quietly, since selectDatagrams has already reported the damage.
    if (!next || !*next) return;
    if (s.Takes(**next) && !take(**next)) return;
  }
}

// "2026-12-16T07:01:02.123456789Z"
std::string captureTime(std::int64_t nanos) {
  // Rounded down, so that a time before 1970 keeps its nanoseconds positive.
  std::int64_t seconds = nanos / 1'000'000'000;
  long fraction = static_cast<long>(nanos % 1'000'000'000);
  // Division rounds towards zero, so -1 ns gives second 0 and fraction -1. The correction makes
  // that second -1 and fraction 999999999, shown as 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return buf;
}

// The record the service makes of a datagram: its first 68 bytes, zeros after a
// short one, as in its zero-filled receive buffer.
tcms::SensorbusStsM recordOf(const std::vector<std::uint8_t>& payload) {
  std::array<std::uint8_t, tcms::kFrameSize> frame{};
  // Copies no more than the frame holds, so the tail of a longer datagram is ignored.
  std::copy_n(payload.begin(), std::min(payload.size(), frame.size()), frame.begin());
  return *tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(frame));
}

int decodeCapture(const SendOptions& o) {
  Selection s = selectDatagrams(*o.decodeCapture, o.filter);
  // Reused for each datagram, so its storage is not allocated anew every time.
  std::string line;
  forEachDatagram(s, [&](const tools::Datagram& d) {
    tcms::SensorbusStsM record = recordOf(d.payload);
    line.clear();
    if (o.json) {
      line += "{\"time\":\"" + captureTime(d.time) + "\",\"source\":\"" + d.source.String() +
              "\",\"destination\":\"" + d.destination.String() + "\",\"length\":" + std::to_string(d.payload.size()) +
              ",\"record\":";
      // A record with a NaN or infinite float has no JSON form: the service answers 500.
      std::size_t before = line.size();
      auto encoded = morvane::api::EncodeStatusBits(record, line);
      if (encoded) {
        // Without this the closing brace would land on a line of its own, and the output would no
        // longer be one object per line.
        line.resize(line.size() - 1);  // its newline
      } else {
        // Drops whatever the encoder had appended before it failed, so that null follows "record":
        // directly.
        line.resize(before);
        line += "null,\"error\":\"" + encoded.error().Text() + "\"";
      }
      line += "}\n";
    } else {
      line += captureTime(d.time) + " " + d.source.String() + " > " + d.destination.String() + " " +
              std::to_string(d.payload.size()) + " " + tcms::FormatSensorbusStsM(record) + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Decoding runs to the end; replay is the user of the early stop.
    return true;
  });
  // Output is buffered, so a full disk may not show before this flush.
  if (std::fflush(stdout) != 0) failure("cannot write the output: " + text::SystemErrorText(errno));
  // Lines were printed for the datagrams before the damage, but the status still tells a script
  // that the recording was incomplete.
  return s.damage ? 2 : 0;
}

long long nanosBetween(const timespec& from, const timespec& to) {
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000000000 -
  // 800000000 = 200000000. The result is negative when to lies before from.
  return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1'000'000'000 + (to.tv_nsec - from.tv_nsec);
}

// This clock does not jump when the system time is set, and it is the one clock_nanosleep is
// given, so due times can be compared with it.
timespec monotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// The line on a terminal that says how far the replay is: rewritten in place at most
// ten times a second, wiped at the end.
class Progress {
 public:
  // Shown only when standard error is a terminal, so a log file gets no control sequences.
  Progress(std::uint64_t total, const timespec& start) : total(total), start(start), shown(isatty(2) == 1) {}

  void Update(std::uint64_t sent, bool now = false) {
    if (!shown) return;
    timespec t = monotonicNow();
    // now skips the limit of ten lines a second, so that the final count is not dropped.
    if (!now && nanosBetween(last, t) < 100'000'000) return;
    last = t;
    char buf[128];
    // The carriage return goes back to the start of the line, and the escape sequence clears what
    // a longer earlier text left behind.
    int n = std::snprintf(buf, sizeof buf, "\rsent %llu, left %llu, elapsed %.1f s\033[K",
                          static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total - sent),
                          static_cast<double>(nanosBetween(start, t)) / 1e9);
    // A failed write switches the display off and lets the replay go on.
    if (write(2, buf, static_cast<std::size_t>(n)) < 0) shown = false;
  }
  // Also called before other messages on standard error, which would otherwise be appended to the
  // progress text.
  void Wipe() {
    if (shown && write(2, "\r\033[K", 4) < 0) shown = false;
  }

 private:
  std::uint64_t total;
  timespec start;
  timespec last{};
  bool shown;
};

// The handler does nothing but set this flag, of the type that the language lets a signal handler
// write. The replay loops poll it and stop in an orderly way.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// "12.0 s", "3.5 min", "2.0 h", "4.1 days", "68.0 years"
std::string durationText(double nanos) {
  const double seconds = nanos / 1e9;
  struct Unit {
    double seconds;
    const char* name;
  };
  // Largest first, since the first unit that fits is used.
  const Unit units[] = {{365.25 * 86400, "years"}, {86400, "days"}, {3600, "h"}, {60, "min"}};
  char buf[64];
  for (const Unit& u : units) {
    // A unit is used from two of it upwards: 90 s stays "90.0 s", and 210 s becomes "3.5 min".
    if (seconds >= 2 * u.seconds) {
      std::snprintf(buf, sizeof buf, "%.1f %s", seconds / u.seconds, u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

// Sleeps until `due`, or until Ctrl-C; false after Ctrl-C. Woken every 100 ms on a
// terminal, so that the elapsed time moves during a long gap.
bool sleepUntil(const timespec& due, Progress& progress, std::uint64_t sent) {
  for (;;) {
    if (interrupted) return false;
    timespec wake = due;
    timespec soon = monotonicNow();
    // A due time already past returns at once, so datagrams that are late go out without a pause
    // until the schedule is met again.
    if (nanosBetween(soon, due) <= 0) return true;
    addNanos(soon, 100'000'000);
    // Sleeps to the earlier of the due time and 100 ms from now. This also bounds how long a
    // Ctrl-C goes unnoticed if it arrives between the check above and the sleep.
    if (nanosBetween(soon, due) > 0) wake = soon;
    // Ctrl-C ends the sleep with EINTR: the handler is installed without SA_RESTART.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    progress.Update(sent);
  }
}

int replay(const SendOptions& o, const sockaddr_in& dest, const std::string& destText) {
  Selection s = selectDatagrams(*o.replay, o.filter);
  int fd = openSender(o);
  struct sigaction action{};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // Installed after the recording has been read, so until then Ctrl-C ends the program in the
  // usual way. From here on it leads to the summary.
  sigaction(SIGINT, &action, nullptr);
  const timespec start = monotonicNow();
  Progress progress(static_cast<std::uint64_t>(s.count) * o.loops, start);
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::uint64_t round = 0;
  // An interrupted pass still runs ++round before the condition ends the loop, so round is then
  // the one-based number of the round that was broken off.
  for (; round < o.loops && !interrupted; ++round) {
    // Each gap is added to the time the previous datagram was due, so that the pace
    // does not drift; the next round follows the last datagram at once.
    std::optional<std::int64_t> previous;
    timespec due{};
    forEachDatagram(s, [&](const tools::Datagram& d) {
      if (!previous) {
        // The first datagram of a round goes out at once and sets the time from which the
        // following gaps are added up.
        due = monotonicNow();
      } else if (o.speed > 0) {
        // In double: the difference of two times may exceed 64 bits (1901 to 2262).
        // A time that goes back waits nothing.
        double wait = std::max(0.0, static_cast<double>(d.time) - static_cast<double>(*previous)) / o.speed;
        // Applied after scaling, so it limits the real wait: a recorded gap of 60 s at speed 2 is
        // 30 s, and --max-gap 5s makes it 5 s.
        if (o.maxGapNanos) wait = std::min(wait, static_cast<double>(*o.maxGapNanos));
        // Capped below the largest count of nanoseconds (some 290 years).
        wait = std::min(wait, 9e18);
        if (wait > static_cast<double>(kAnnouncedWaitNanos)) {
          // Clears the progress line, so that the message starts on an empty one.
          progress.Wipe();
          std::fprintf(stderr, "morvane-send: waiting %s for the next datagram, as recorded%s\n",
                       durationText(wait).c_str(), o.maxGapNanos ? "" : " (--max-gap shortens such waits)");
        }
        // Moves the due time, not the current time: with 10 ms gaps, a datagram sent 3 ms late is
        // followed by a sleep of about 7 ms.
        addNanos(due, std::llround(wait));
        if (!sleepUntil(due, progress, sent)) return false;
      }
      previous = d.time;
      // At speed 0 sleepUntil is not called, so Ctrl-C has to be noticed here as well.
      if (interrupted) return false;
      if (sendto(fd, d.payload.data(), d.payload.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) <
          0) {
        progress.Wipe();
        failure("send to " + destText + ": " + text::SystemErrorText(errno));
      }
      ++sent;
      bytes += d.payload.size();
      progress.Update(sent);
      return true;
    });
  }
  close(fd);
  progress.Update(sent, true);
  progress.Wipe();
  double took = static_cast<double>(nanosBetween(start, monotonicNow())) / 1e9;
  std::string rounds;
  if (interrupted) {
    rounds = o.loops == 1 ? "" : ", in round " + std::to_string(round) + " of " + std::to_string(o.loops);
  } else if (o.loops != 1) {
    rounds = ", " + std::to_string(o.loops) + " rounds";
  }
  std::fprintf(stderr, "morvane-send: %ssent %s (%llu bytes) from %s to %s in %.1f s%s\n",
               interrupted ? "interrupted: " : "", plural(sent, "datagram", "datagrams").c_str(),
               static_cast<unsigned long long>(bytes), s.path.c_str(), destText.c_str(), took, rounds.c_str());
  // An interrupt takes precedence over damage in the exit status.
  if (interrupted) return kInterruptedStatus;
  return s.damage ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  SendOptions o = parseArguments(argc, argv);
  // Decoding a recording needs neither a frame nor an address, so it branches off first.
  if (o.decodeCapture) return decodeCapture(o);
  std::vector<std::uint8_t> frame = buildFrame(o);
  // Also before the address is resolved, so showing a frame opens no socket.
  if (o.decode) return decode(frame);

  auto to = tcms::ResolveUDPAddr(o.address);
  if (!to) usageError(to.error().Text());
  // An address without a host is refused here, because a sender needs a destination.
  if (!to->hasHost) usageError("address " + o.address + ": missing host");
  if (to->port == 0) usageError("address " + o.address + ": port 0 is no port to send to");
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr = to->host;
  dest.sin_port = htons(to->port);

  // The frame built above goes unused here; with --replay the options that shape it were refused,
  // so it is just the default zeros.
  if (o.replay) return replay(o, dest, to->String());

  int fd = openSender(o);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t i = 0; i < o.count; ++i) {
    // The first frame goes out without a wait, so three frames at 1 s take about 2 s.
    if (i > 0 && o.intervalNanos > 0) {
      // Paced from the start, not from the last send, so the rate holds.
      addNanos(next, o.intervalNanos);
      // The wake time is absolute, so after a signal the same call is simply repeated with no
      // remainder to work out.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    // The first frame keeps its own life_b, the byte at offset 0. The byte is unsigned, so 255 is
    // followed by 0, and buildFrame has made sure that it exists.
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
