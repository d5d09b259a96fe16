/*
 * Skips a request body without keeping its bytes and tells where it ends. Reset picks the framing
 * and data limit and has to come before the first Feed of each body. Feed takes whatever piece has
 * arrived and returns how many of its bytes it used; progress stays in the members, so a body may
 * be split anywhere. Once the state is no longer Reading, Feed uses nothing more until the next
 * Reset.
 */
#include "http/http1/body.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace morvane::http1 {
namespace {

// Bounds on the framing around chunk data, which no limit on data bytes covers.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailer = 64 << 10;

}  // namespace

void BodyDiscarder::Reset(BodyKind framing, std::uint64_t contentLength, std::uint64_t dataLimit) {
  *this = BodyDiscarder();
  kind = framing;
  limit = dataLimit;
  switch (kind) {
    case BodyKind::None:
      break;
    case BodyKind::Length:
      remaining = contentLength;
      // A zero length keeps the fresh object's state: Reading would end only at a further Feed,
      // though no byte is due.
      if (contentLength == 0) break;
      // Known up front to be too long: not a byte of it is read.
      state = contentLength > limit ? BodyState::OverLimit : BodyState::Reading;
      break;
    case BodyKind::Chunked:
      state = BodyState::Reading;
      break;
  }
}

std::size_t BodyDiscarder::Feed(std::string_view input) {
  if (state != BodyState::Reading) return 0;
  if (kind == BodyKind::Length) {
    // With 5 remaining and 8 bytes given, 5 are used and 3 are left to the caller.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
    remaining -= n;
    if (remaining == 0) state = BodyState::Done;
    return n;
  }
  return feedChunked(input);
}

// Runs one step per byte, or per run of data. A case that continues without advancing i hands the
// same byte to the step it has just set, which is how a bare LF shares the code for CR LF. On
// malformed framing the count stops before the offending byte.
std::size_t BodyDiscarder::feedChunked(std::string_view input) {
  std::size_t i = 0;
  auto malformed = [&] {
    state = BodyState::Malformed;
    return i;
  };
  while (i < input.size()) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    switch (step) {
      case Step::Size: {
        const int d = text::HexDigitValue(c);
        if (d >= 0) {
          // Sixteen hex digits fill 64 bits, so the cap keeps the size from overflowing; leading
          // zeros count too. "1a" gives 1 * 16 + 10 = 26.
          if (++sizeDigits > 16 || ++lineBytes > kMaxChunkLine) return malformed();
          chunkSize = chunkSize * 16 + static_cast<unsigned>(d);
          ++i;
          continue;
        }
        if (sizeDigits == 0) return malformed();
        step = Step::SizeBlank;
        continue;  // look at c again
      }
      case Step::SizeBlank:
        if (c == ' ' || c == '\t') {
          if (++lineBytes > kMaxChunkLine) return malformed();
          ++i;
          continue;
        }
        if (c == ';') {
          step = Step::Extension;
        } else if (c == '\r') {
          step = Step::SizeLF;
        } else if (c == '\n') {
          step = Step::SizeLF;
          continue;  // handled as the line end below
        } else {
          return malformed();
        }
        ++i;
        continue;
      case Step::Extension:
        if (++lineBytes > kMaxChunkLine) return malformed();
        if (c == '\r') step = Step::SizeLF;
        else if (c == '\n') { step = Step::SizeLF; continue; }
        else if (c != '\t' && (c < 0x20 || c == 0x7f)) return malformed();
        ++i;
        continue;
      case Step::SizeLF:
        if (c != '\n') return malformed();
        ++i;
        lineBytes = 0;
        if (chunkSize == 0) {
          step = Step::TrailerStart;
        } else {
          remaining = chunkSize;
          step = Step::Data;
        }
        continue;
      case Step::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size() - i));
        i += n;
        remaining -= n;
        dataSeen += n;
        // Tested on data received, not on the size announced, and after the piece is counted: with
        // a limit of 10, data of exactly 10 passes.
        if (dataSeen > limit) {
          state = BodyState::OverLimit;
          return i;
        }
        if (remaining == 0) step = Step::DataCR;
        continue;
      }
      case Step::DataCR:
        if (c != '\r') return malformed();
        ++i;
        step = Step::DataLF;
        continue;
      case Step::DataLF:
        if (c != '\n') return malformed();
        ++i;
        step = Step::Size;
        // Without these resets the next size would be appended to the old one.
        chunkSize = 0;
        sizeDigits = 0;
        lineBytes = 0;
        continue;
      case Step::TrailerStart:
        // An empty line ends the body; anything else must be a trailer field line,
        // which is dropped. A line that is no field line breaks the framing.
        if (c == '\r') {
          step = Step::TrailerLF;
          ++i;
          continue;
        }
        if (c == '\n') {
          step = Step::TrailerLF;
          continue;
        }
        if (!IsTokenChar(c)) return malformed();  // a blank (a folded line), a colon, ...
        step = Step::TrailerName;
        lineBytes = 0;
        continue;
      case Step::TrailerName:
      case Step::TrailerValue:
      case Step::TrailerLineLF:
        // lineBytes restarts with each trailer line but trailerBytes does not, so many short lines
        // also reach the cap. "A: b" with CR LF adds 6.
        if (++lineBytes > kMaxChunkLine || ++trailerBytes > kMaxTrailer) return malformed();
        if (step == Step::TrailerName) {
          if (c == ':') step = Step::TrailerValue;
          else if (!IsTokenChar(c)) return malformed();
        } else if (step == Step::TrailerValue) {
          if (c == '\r') step = Step::TrailerLineLF;
          else if (c == '\n') step = Step::TrailerStart;
          else if (!IsFieldValueByte(c)) return malformed();
        } else {
          if (c != '\n') return malformed();
          step = Step::TrailerStart;
        }
        ++i;
        continue;
      case Step::TrailerLF:
        if (c != '\n') return malformed();
        ++i;
        // Stops here even if input remains: those bytes follow the body.
        state = BodyState::Done;
        return i;
    }
  }
  return i;
}

}  // namespace morvane::http1
