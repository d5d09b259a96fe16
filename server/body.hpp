#pragma once

// Consumes a request body that nobody reads, so that the next request on the
// connection starts at the right byte. Bytes only, no sockets.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request_parser.hpp"

namespace morvane::server {

// Most body bytes dropped after a request before the connection is given up instead.
inline constexpr std::uint64_t kMaxDiscardedBody = 256 << 10;
// Most body bytes dropped after "OPTIONS *".
inline constexpr std::uint64_t kMaxOptionsBody = 4096;

// Walks a body framed by Content-Length or chunked coding (RFC 9112, section 7.1)
// over successive pieces of input. Not thread-safe; one per connection.
class BodyDiscarder {
 public:
  enum class State : std::uint8_t {
    Reading,    // more bytes needed
    Done,       // the whole body, chunked trailer included, has been consumed
    OverLimit,  // the body holds more than `limit` data bytes: give the connection up
    Malformed,  // broken chunked framing: give the connection up
  };

  void Reset(BodyKind kind, std::uint64_t contentLength, std::uint64_t limit);

  // Consumes body bytes from the front of `input` and returns how many it took; the
  // rest belongs to what follows the body. Stops taking bytes once not Reading.
  std::size_t Feed(std::string_view input);

  State state() const { return state_; }

 private:
  enum class Step : std::uint8_t { Size, SizeBlank, Extension, SizeLF, Data, DataCR, DataLF,
                                   TrailerStart, TrailerLine, TrailerLF };

  std::size_t feedChunked(std::string_view input);

  State state_ = State::Done;
  BodyKind kind_ = BodyKind::None;
  std::uint64_t remaining_ = 0;  // data bytes left in the body or the current chunk
  std::uint64_t limit_ = 0;
  std::uint64_t dataSeen_ = 0;
  Step step_ = Step::Size;
  std::uint64_t chunkSize_ = 0;
  int sizeDigits_ = 0;
  std::size_t lineBytes_ = 0;     // bytes of the current size or trailer line
  std::size_t trailerBytes_ = 0;  // bytes of the whole trailer section
};

}  // namespace morvane::server
