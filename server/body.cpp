/*
 * Skips a request body without storing it and finds the byte where it ends. Reset sets the framing
 * and the limit, then Feed takes successive pieces: a body of known length is a plain countdown, a
 * chunked one runs through a state machine. Its position lives in the members, so a piece may
 * break off anywhere, even between CR and LF. Once the state leaves Reading, Feed takes nothing
 * until the next Reset.
 */
#include "server/body.hpp"

#include <algorithm>

namespace morvane::server {
namespace {

// Bounds on the framing around chunk data, which no limit on data bytes covers.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailer = 64 << 10;

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void BodyDiscarder::Reset(BodyKind kind, std::uint64_t contentLength, std::uint64_t limit) {
  kind_ = kind;
  limit_ = limit;
  dataSeen_ = 0;
  step_ = Step::Size;
  chunkSize_ = 0;
  sizeDigits_ = 0;
  lineBytes_ = 0;
  trailerBytes_ = 0;
  remaining_ = 0;
  state_ = State::Reading;
  switch (kind) {
    case BodyKind::None:
      state_ = State::Done;
      break;
    case BodyKind::Length:
      remaining_ = contentLength;
      if (contentLength == 0) state_ = State::Done;
      // Known up front to be too long: not a byte of it is read.
      else if (contentLength > limit) state_ = State::OverLimit;
      break;
    case BodyKind::Chunked:
      break;
  }
}

std::size_t BodyDiscarder::Feed(std::string_view input) {
  if (state_ != State::Reading) return 0;
  if (kind_ == BodyKind::Length) {
    // The minimum is taken in 64 bits, so the cast is lossless: the result is at most
    // input.size().
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::Done;
    return n;
  }
  return feedChunked(input);
}

std::size_t BodyDiscarder::feedChunked(std::string_view input) {
  std::size_t i = 0;
  // Called before `i` moves on, so the count returned leaves out the offending byte.
  auto malformed = [&] {
    state_ = State::Malformed;
    return i;
  };
  while (i < input.size()) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    switch (step_) {
      case Step::Size: {
        const int d = hexDigit(c);
        if (d >= 0) {
          // Sixteen hex digits fill 64 bits exactly, so the shift below cannot overflow; leading
          // zeros count too. "1a" gives 1, then 1 * 16 + 10 = 26.
          if (++sizeDigits_ > 16 || ++lineBytes_ > kMaxChunkLine) return malformed();
          chunkSize_ = chunkSize_ * 16 + static_cast<unsigned>(d);
          ++i;
          continue;
        }
        if (sizeDigits_ == 0) return malformed();
        step_ = Step::SizeBlank;
        continue;  // look at c again
      }
      case Step::SizeBlank:
        // Blanks may follow the size, but a digit after them is malformed: "5 5" is not read as
        // 55.
        if (c == ' ' || c == '\t') {
          if (++lineBytes_ > kMaxChunkLine) return malformed();
          ++i;
          continue;
        }
        if (c == ';') {
          step_ = Step::Extension;
        } else if (c == '\r') {
          step_ = Step::SizeLF;
        } else if (c == '\n') {
          step_ = Step::SizeLF;
          // `i` stays put, so SizeLF sees this same LF: a line may end in a bare LF.
          continue;  // handled as the line end below
        } else {
          return malformed();
        }
        ++i;
        continue;
      case Step::Extension:
        if (++lineBytes_ > kMaxChunkLine) return malformed();
        if (c == '\r') step_ = Step::SizeLF;
        else if (c == '\n') { step_ = Step::SizeLF; continue; }
        else if (c != '\t' && (c < 0x20 || c == 0x7f)) return malformed();
        ++i;
        continue;
      case Step::SizeLF:
        if (c != '\n') return malformed();
        ++i;
        lineBytes_ = 0;
        // A size of zero marks the last chunk, so no data or closing CRLF is expected after it.
        if (chunkSize_ == 0) {
          step_ = Step::TrailerStart;
        } else {
          remaining_ = chunkSize_;
          step_ = Step::Data;
        }
        continue;
      case Step::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - i));
        i += n;
        remaining_ -= n;
        dataSeen_ += n;
        // Checked after the bytes are taken: with a limit of 10, a 12-byte chunk arriving whole is
        // consumed before the state becomes OverLimit.
        if (dataSeen_ > limit_) {
          state_ = State::OverLimit;
          return i;
        }
        if (remaining_ == 0) step_ = Step::DataCR;
        continue;
      }
      case Step::DataCR:
        if (c != '\r') return malformed();
        ++i;
        step_ = Step::DataLF;
        continue;
      case Step::DataLF:
        if (c != '\n') return malformed();
        ++i;
        step_ = Step::Size;
        // The size is built up digit by digit, so the old value must be cleared before the next
        // chunk.
        chunkSize_ = 0;
        sizeDigits_ = 0;
        lineBytes_ = 0;
        continue;
      case Step::TrailerStart:
        // An empty line ends the body; anything else is a trailer field, dropped.
        if (c == '\r') {
          step_ = Step::TrailerLF;
          ++i;
          continue;
        }
        if (c == '\n') {
          step_ = Step::TrailerLF;
          continue;
        }
        step_ = Step::TrailerLine;
        // Only the line count restarts; trailerBytes_ runs on, so many short lines still meet
        // kMaxTrailer.
        lineBytes_ = 0;
        continue;
      case Step::TrailerLine:
        if (++lineBytes_ > kMaxChunkLine || ++trailerBytes_ > kMaxTrailer) return malformed();
        ++i;
        if (c == '\n') step_ = Step::TrailerStart;
        continue;
      case Step::TrailerLF:
        if (c != '\n') return malformed();
        ++i;
        state_ = State::Done;
        return i;
    }
  }
  // The input ran out with the body unfinished: the state stays Reading and step_ resumes with the
  // next piece.
  return i;
}

}  // namespace morvane::server
