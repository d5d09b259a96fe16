#pragma once

// Reading the UDP datagrams of a recording (pcap or pcapng, through libpcap) for
// morvane-send's --replay and --decode: link layers, VLAN tags, IPv4 fragments and
// the capture filter, down to each datagram's addresses, time and payload.

#include <netinet/in.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::tools {

// An IPv4 address and UDP port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  // "239.34.0.68:12068"
  std::string String() const;
  bool Multicast() const { return (address >> 28) == 0xE; }
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// One UDP datagram as the receiving host's socket would have seen it.
struct Datagram {
  // When it was captured, in nanoseconds since 1970 (a fragmented one: its last
  // fragment). No time_t here: on armhf this file's reader is built with the 32-bit
  // time of Debian 12's libpcap, and the rest with 64-bit time.
  std::int64_t time = 0;
  Endpoint source;
  Endpoint destination;
  std::vector<std::uint8_t> payload;
};

// A recording that can be read more than once (a survey, then the datagrams, round
// after round): a regular file as it stands; anything else (a pipe, /dev/stdin,
// <(...)) read once into memory, at most kMaxStreamed bytes.
class Recording {
 public:
  static constexpr std::size_t kMaxStreamed = std::size_t{1} << 30;

  // Fails when `path` cannot be opened or read, is empty, or streams more than
  // kMaxStreamed bytes; the text says which.
  static std::expected<Recording, Error> Open(const std::string& path);

  Recording(Recording&&) noexcept;
  Recording& operator=(Recording&&) noexcept;
  ~Recording();

  // As given, for messages.
  const std::string& Path() const { return path; }
  // What to open for each reading: the path, or the in-memory copy.
  const std::string& ReadPath() const { return readPath; }

 private:
  Recording(std::string path, std::string readPath, int copy) : path(std::move(path)), readPath(std::move(readPath)), copy(copy) {}
  std::string path;
  std::string readPath;
  int copy = -1;  // the in-memory copy's descriptor, or -1
};

// The capture as it is read, one datagram after the other. Not thread-safe.
class Capture {
 public:
  // As below, for a recording opened already (read from its start).
  static std::expected<Capture, Error> Open(const Recording& recording, const std::string& filter);
  // Opens a recording; `filter`, when not empty, is a capture-filter expression (as
  // tcpdump takes it) that a packet must match. Fails when the file cannot be opened,
  // is not a capture, holds a link type other than Ethernet or Linux cooked (SLL,
  // SLL2), or the filter does not compile; the text says which.
  static std::expected<Capture, Error> Open(const std::string& path, const std::string& filter);

  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

  // The next IPv4 UDP datagram that matches the filter, fragments put together;
  // nullopt at the end of the recording. Fails when the recording is damaged or ends
  // in the middle of a packet (the datagrams before it have been given), or when a
  // packet's capture time lies past what 64 bits of nanoseconds since 1970 hold
  // (2262-04-11): the text names the packet.
  std::expected<std::optional<Datagram>, Error> Next();

  // Packets read so far, and datagrams left out because the capture holds only part
  // of them: cut by the snapshot length, or fragments that never all came.
  std::size_t Packets() const { return packets; }
  std::size_t CutShort() const { return cutShort; }
  // The capture's snapshot length: the most bytes of a packet that it holds.
  int Snapshot() const;
  // Whether Next failed on a capture time it cannot count rather than on damage.
  bool TimeRefused() const { return timeRefused; }
  std::size_t Incomplete() const;

 private:
  struct State;
  explicit Capture(std::unique_ptr<State> state);

  std::unique_ptr<State> state;
  std::size_t packets = 0;
  std::size_t cutShort = 0;
  bool timeRefused = false;
};

// What the whole recording holds: the datagrams the filter picks (all UDP ones
// without a filter), counted by destination, and the error that ended the reading
// early, if any.
struct Survey {
  std::map<Endpoint, std::size_t> byDestination;
  std::size_t datagrams = 0;
  std::optional<Error> damage;
  bool timeRefused = false;  // the damage is a capture time past 2262
  std::size_t packets = 0;
  std::size_t cutShort = 0;
  std::size_t incomplete = 0;
  int snapshot = 0;
};
std::expected<Survey, Error> SurveyCapture(const Recording& recording, const std::string& filter);
std::expected<Survey, Error> SurveyCapture(const std::string& path, const std::string& filter);

// The multicast destination with the most datagrams (the first of equals in address
// order); nullopt when there is none.
std::optional<Endpoint> MostFrequentMulticast(const Survey& survey);

}  // namespace morvane::tools
