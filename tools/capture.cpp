#include "tools/capture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <utility>

#include "base/text.hpp"

namespace morvane::tools {

namespace {

constexpr std::uint16_t kIPv4 = 0x0800;
constexpr std::uint8_t kUDP = 17;
constexpr std::size_t kUDPHeader = 8;
constexpr std::size_t kLargestIPv4Packet = 65535;
// Datagrams whose fragments are being put together at once; older ones beyond this
// are given up, as a host's stack would after its reassembly time-out.
constexpr std::size_t kMaxReassemblies = 64;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

bool isVLAN(std::uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// Where the link layer names its payload's type, and where that payload starts.
struct LinkLayout {
  std::size_t typeAt;
  std::size_t headerSize;
};

std::optional<LinkLayout> layoutOf(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
      return LinkLayout{12, 14};
    case DLT_LINUX_SLL:
      return LinkLayout{14, 16};
    case DLT_LINUX_SLL2:
      return LinkLayout{0, 20};
    default:
      return std::nullopt;
  }
}

// Offset of the IPv4 header in a frame, past any VLAN tags; nullopt for other
// protocols. A tag is the type 0x8100 (0x88a8, 0x9100 outer) followed by the tag's
// two bytes and the next type.
std::optional<std::size_t> ipv4Offset(const LinkLayout& link, const std::uint8_t* frame, std::size_t size) {
  if (size < link.headerSize) return std::nullopt;
  std::uint16_t type = get16(frame + link.typeAt);
  std::size_t at = link.headerSize;
  while (isVLAN(type)) {
    if (size < at + 4) return std::nullopt;
    type = get16(frame + at + 2);
    at += 4;
  }
  if (type != kIPv4) return std::nullopt;
  return at;
}

// One datagram whose fragments are coming in: its frame as it would have been whole
// (link header and IP header of the first fragment), and which 8-byte blocks of the
// IP payload have come.
struct Reassembly {
  std::uint64_t key = 0;  // source, identification, protocol (destination separately)
  std::uint32_t destination = 0;
  std::vector<std::uint8_t> head;  // link and IP header of the fragment at offset 0
  std::size_t ipAt = 0;            // where the IP header starts in `head`
  std::vector<std::uint8_t> payload;
  std::bitset<8192> blocks;
  std::size_t size = 0;  // the payload's size, once the last fragment has come
  bool haveLast = false;

  bool Complete() const {
    if (!haveLast || head.empty()) return false;
    for (std::size_t b = 0; b < (size + 7) / 8; ++b) {
      if (!blocks[b]) return false;
    }
    return true;
  }
};

}  // namespace

std::string Endpoint::String() const {
  in_addr host{};
  host.s_addr = htonl(address);
  return text::EndpointText(host, port);
}

struct Capture::State {
  pcap_t* pcap = nullptr;
  bool classic = false;  // pcap rather than pcapng
  LinkLayout link{};
  std::optional<bpf_program> filter;
  std::deque<Reassembly> reassemblies;
  std::size_t incomplete = 0;
  std::vector<std::uint8_t> whole;  // a reassembled frame
  std::size_t wholeIPAt = 0;

  ~State() {
    if (filter) pcap_freecode(&*filter);
    if (pcap != nullptr) pcap_close(pcap);
  }

  // Adds a fragment; the whole frame when this one completes its datagram.
  const std::vector<std::uint8_t>* addFragment(const std::uint8_t* frame, std::size_t ipAt, std::size_t headerSize,
                                               std::size_t totalLength) {
    const std::uint8_t* ip = frame + ipAt;
    std::uint64_t key = static_cast<std::uint64_t>(get32(ip + 12)) << 24 | static_cast<std::uint64_t>(get16(ip + 4)) << 8 |
                        ip[9];
    std::uint32_t destination = get32(ip + 16);
    std::size_t offset = static_cast<std::size_t>(get16(ip + 6) & 0x1FFF) * 8;
    bool more = (ip[6] & 0x20) != 0;
    std::size_t length = totalLength - headerSize;
    // A datagram cannot be larger than an IPv4 packet; a fragment that says otherwise
    // is dropped, as the receiving host would.
    if (offset + length + headerSize > kLargestIPv4Packet || (more && length % 8 != 0)) return nullptr;

    auto it = std::find_if(reassemblies.begin(), reassemblies.end(),
                           [&](const Reassembly& r) { return r.key == key && r.destination == destination; });
    if (it == reassemblies.end()) {
      if (reassemblies.size() == kMaxReassemblies) {
        reassemblies.pop_front();
        ++incomplete;
      }
      reassemblies.emplace_back();
      it = std::prev(reassemblies.end());
      it->key = key;
      it->destination = destination;
      it->payload.reserve(2048);
    }
    Reassembly& r = *it;
    if (!more) {
      r.haveLast = true;
      r.size = offset + length;
    }
    if (offset == 0) {
      r.head.assign(frame, ip + headerSize);
      r.ipAt = ipAt;
    }
    if (r.payload.size() < offset + length) r.payload.resize(offset + length);
    std::copy(ip + headerSize, ip + headerSize + length, r.payload.begin() + static_cast<std::ptrdiff_t>(offset));
    for (std::size_t b = offset / 8; b < (offset + length + 7) / 8; ++b) r.blocks.set(b);
    if (!r.Complete()) return nullptr;

    // The frame as if it had never been split: the first fragment's headers with the
    // fragment fields cleared and the total length of the whole.
    whole = std::move(r.head);
    wholeIPAt = r.ipAt;
    std::uint8_t* wholeIP = whole.data() + wholeIPAt;
    put16(wholeIP + 2, whole.size() - wholeIPAt + r.size);
    wholeIP[6] = 0;
    wholeIP[7] = 0;
    whole.insert(whole.end(), r.payload.begin(), r.payload.begin() + static_cast<std::ptrdiff_t>(r.size));
    reassemblies.erase(it);
    return &whole;
  }
};

Capture::Capture(std::unique_ptr<State> s) : state(std::move(s)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

std::size_t Capture::Incomplete() const { return state->incomplete + state->reassemblies.size(); }

int Capture::Snapshot() const { return pcap_snapshot(state->pcap); }

Recording::Recording(Recording&& other) noexcept
    : path(std::move(other.path)), readPath(std::move(other.readPath)), copy(std::exchange(other.copy, -1)) {}

Recording& Recording::operator=(Recording&& other) noexcept {
  if (this != &other) {
    if (copy >= 0) close(copy);
    path = std::move(other.path);
    readPath = std::move(other.readPath);
    copy = std::exchange(other.copy, -1);
  }
  return *this;
}

Recording::~Recording() {
  if (copy >= 0) close(copy);
}

std::expected<Recording, Error> Recording::Open(const std::string& path) {
  auto fail = [&](const std::string& what) { return std::unexpected(Error(what + ": " + text::SystemErrorText(errno))); };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path);
  struct stat info{};
  if (fstat(fd, &info) != 0) {
    const auto error = fail("cannot read " + path);
    close(fd);
    return error;
  }
  const std::string empty = path + ": empty, not a pcap or pcapng capture";
  if (S_ISREG(info.st_mode)) {
    close(fd);
    if (info.st_size == 0) return std::unexpected(Error(empty));
    return Recording(path, path, -1);
  }
  // A stream can be read only once: its bytes are kept, in memory, for each reading.
  const int copy = memfd_create("recording", MFD_CLOEXEC);
  if (copy < 0) {
    const auto error = fail("cannot keep " + path);
    close(fd);
    return error;
  }
  std::size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = fail("cannot read " + path);
      close(fd);
      close(copy);
      return error;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxStreamed) {
      close(fd);
      close(copy);
      return std::unexpected(Error(path + ": more than 1 GiB from a stream; give the recording as a file"));
    }
    if (write(copy, buf.data(), static_cast<std::size_t>(n)) != n) {
      const auto error = fail("cannot keep " + path);
      close(fd);
      close(copy);
      return error;
    }
  }
  close(fd);
  if (total == 0) {
    close(copy);
    return std::unexpected(Error(empty));
  }
  // Opened anew through /proc for each reading, each with its own offset.
  return Recording(path, "/proc/self/fd/" + std::to_string(copy), copy);
}

std::expected<Capture, Error> Capture::Open(const std::string& path, const std::string& filter) {
  auto recording = Recording::Open(path);
  if (!recording) return std::unexpected(recording.error());
  // The capture keeps its own descriptor of the copy: the recording may go.
  return Open(*recording, filter);
}

std::expected<Capture, Error> Capture::Open(const Recording& recording, const std::string& filter) {
  const std::string& path = recording.Path();
  FILE* file = std::fopen(recording.ReadPath().c_str(), "rb");
  if (file == nullptr) return std::unexpected(Error("cannot open " + path + ": " + text::SystemErrorText(errno)));
  char message[PCAP_ERRBUF_SIZE] = "";
  // Nanoseconds, whatever the file holds, so that pcap and pcapng read alike.
  pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, message);
  if (pcap == nullptr) {
    std::fclose(file);
    return std::unexpected(Error(path + ": not a pcap or pcapng capture (" + message + ")"));
  }
  auto state = std::make_unique<State>();
  state->pcap = pcap;
  state->classic = pcap_major_version(pcap) == 2;
  int linkType = pcap_datalink(pcap);
  auto link = layoutOf(linkType);
  if (!link) {
    const char* name = pcap_datalink_val_to_name(linkType);
    const char* description = pcap_datalink_val_to_description(linkType);
    std::string which = name != nullptr ? name : std::to_string(linkType);
    if (description != nullptr) which += std::string(" (") + description + ")";
    return std::unexpected(Error(path + ": link type " + which +
                                 " is not supported; Ethernet and Linux cooked captures (tcpdump -i any) are"));
  }
  state->link = *link;
  if (!filter.empty()) {
    bpf_program program{};
    if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      return std::unexpected(Error("--filter \"" + filter + "\": " + pcap_geterr(pcap)));
    }
    state->filter = program;
  }
  return Capture(std::move(state));
}

std::expected<std::optional<Datagram>, Error> Capture::Next() {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* frame = nullptr;
    int got = pcap_next_ex(state->pcap, &header, &frame);
    if (got == PCAP_ERROR_BREAK) return std::nullopt;  // the end of the file
    if (got != 1) return std::unexpected(Error(pcap_geterr(state->pcap)));
    ++packets;

    auto ipAt = ipv4Offset(state->link, frame, header->caplen);
    if (!ipAt || header->caplen < *ipAt + 20) continue;
    const std::uint8_t* ip = frame + *ipAt;
    std::size_t headerSize = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    std::size_t totalLength = get16(ip + 2);
    if ((ip[0] >> 4) != 4 || headerSize < 20 || totalLength < headerSize) continue;
    // What lies after the IP packet is the link layer's padding.
    if (header->caplen < *ipAt + totalLength) {
      if (header->len >= *ipAt + totalLength) ++cutShort;
      continue;
    }

    const std::uint8_t* packet = frame;
    std::size_t size = *ipAt + totalLength;
    // Opened with nanosecond precision: tv_usec holds nanoseconds. A pcapng time
    // may lie past what the count holds; it is refused, never wrapped.
    std::int64_t seconds = header->ts.tv_sec;
    // A pcap file's seconds are unsigned, but libpcap reads them into a signed 32-bit
    // field, and on armhf hands every time over in a 32-bit time_t: a negative value
    // there is a time after 2038-01-19, not one before 1970.
    if (seconds < 0 && seconds >= INT32_MIN && (state->classic || sizeof header->ts.tv_sec == 4)) {
      seconds += std::int64_t{1} << 32;
    }
    std::int64_t time = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &time) ||
        __builtin_add_overflow(time, static_cast<std::int64_t>(header->ts.tv_usec), &time)) {
      timeRefused = true;
      return std::unexpected(Error("packet " + std::to_string(packets) + ": its capture time (" +
                                   std::to_string(static_cast<long long>(seconds)) +
                                   " s after 1970) lies past 2262-04-11T23:47:16Z, the last time that this tool "
                                   "counts in nanoseconds"));
    }
    bool fragment = (get16(ip + 6) & 0x3FFF) != 0;  // more fragments, or not the first
    if (fragment) {
      // Only UDP is put together: nothing else would be replayed.
      if (ip[9] != kUDP) continue;
      const auto* whole = state->addFragment(frame, *ipAt, headerSize, totalLength);
      if (whole == nullptr) continue;
      packet = whole->data();
      size = whole->size();
      ipAt = state->wholeIPAt;
      ip = packet + *ipAt;
      headerSize = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
      totalLength = size - *ipAt;
    }
    if (state->filter) {
      pcap_pkthdr asRead = *header;
      asRead.caplen = asRead.len = static_cast<bpf_u_int32>(size);
      if (pcap_offline_filter(&*state->filter, &asRead, packet) == 0) continue;
    }
    if (ip[9] != kUDP || totalLength < headerSize + kUDPHeader) continue;
    const std::uint8_t* udp = ip + headerSize;
    std::size_t udpLength = get16(udp + 4);
    // A UDP length beyond the packet makes the receiving host drop the datagram.
    if (udpLength < kUDPHeader || udpLength > totalLength - headerSize) continue;

    Datagram d;
    d.time = time;
    d.source = Endpoint{get32(ip + 12), get16(udp)};
    d.destination = Endpoint{get32(ip + 16), get16(udp + 2)};
    d.payload.assign(udp + kUDPHeader, udp + udpLength);
    return d;
  }
}

std::expected<Survey, Error> SurveyCapture(const std::string& path, const std::string& filter) {
  auto recording = Recording::Open(path);
  if (!recording) return std::unexpected(recording.error());
  return SurveyCapture(*recording, filter);
}

std::expected<Survey, Error> SurveyCapture(const Recording& recording, const std::string& filter) {
  auto capture = Capture::Open(recording, filter);
  if (!capture) return std::unexpected(capture.error());
  Survey s;
  s.snapshot = capture->Snapshot();
  for (;;) {
    auto next = capture->Next();
    if (!next) {
      s.damage = next.error();
      s.timeRefused = capture->TimeRefused();
      break;
    }
    if (!*next) break;
    ++s.datagrams;
    ++s.byDestination[(*next)->destination];
  }
  s.packets = capture->Packets();
  s.cutShort = capture->CutShort();
  s.incomplete = capture->Incomplete();
  return s;
}

std::optional<Endpoint> MostFrequentMulticast(const Survey& survey) {
  std::optional<Endpoint> best;
  std::size_t most = 0;
  for (const auto& [destination, count] : survey.byDestination) {
    if (destination.Multicast() && count > most) {
      best = destination;
      most = count;
    }
  }
  return best;
}

}  // namespace morvane::tools
