#pragma once

// Consumes a request body that nobody reads, so that the next request on the
// connection starts at the right byte. Bytes only, no sockets.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http1/request_parser.hpp"

namespace morvane::http1 {

enum class BodyState : std::uint8_t {
  Reading,    // more bytes needed
  Done,       // the whole body, chunked trailer included, has been consumed
  OverLimit,  // the body holds more than its limit of data bytes: give the connection up
  Malformed,  // broken chunked framing or trailer field: give the connection up
};

// Walks a body framed by Content-Length or chunked coding (RFC 9112, section 7.1)
// over successive pieces of input. Not thread-safe; one per connection.
class BodyDiscarder {
 public:
  // Starts on a new body: `dataLimit` is the most data bytes dropped before giving up.
  void Reset(BodyKind framing, std::uint64_t contentLength, std::uint64_t dataLimit);

  // Consumes body bytes from the front of `input` and returns how many it took; the
  // rest belongs to what follows the body. Stops taking bytes once not Reading.
  std::size_t Feed(std::string_view input);

  BodyState State() const { return state; }

 private:
  enum class Step : std::uint8_t { Size, SizeBlank, Extension, SizeLF, Data, DataCR, DataLF,
                                   TrailerStart, TrailerName, TrailerValue, TrailerLineLF, TrailerLF };

  std::size_t feedChunked(std::string_view input);

  BodyState state = BodyState::Done;
  BodyKind kind = BodyKind::None;
  std::uint64_t remaining = 0;  // data bytes left in the body or the current chunk
  std::uint64_t limit = 0;
  std::uint64_t dataSeen = 0;
  Step step = Step::Size;
  std::uint64_t chunkSize = 0;
  int sizeDigits = 0;
  std::size_t lineBytes = 0;     // bytes of the current size or trailer line
  std::size_t trailerBytes = 0;  // bytes of the whole trailer section
};

}  // namespace morvane::http1
