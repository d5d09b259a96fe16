#include "http/http1/exchange.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace morvane::http1 {
namespace {

// Most body bytes dropped after a request before the connection is given up instead.
constexpr std::uint64_t kMaxDiscardedBody = 256 << 10;
// Most body bytes dropped after "OPTIONS *".
constexpr std::uint64_t kMaxOptionsBody = 4096;
// Bounds on the framing around chunk data, which no limit on data bytes covers.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailer = 64 << 10;

}  // namespace

std::size_t Exchange::Serve(std::string_view data) {
  bodyLeftUnread = false;
  body.Reset(BodyKind::None, 0, 0);
  if (parser.Error() != HeadError::None) return 0;
  const RequestHead& head = parser.Head();
  request.Method = head.method.In(data);
  request.Target = head.target.In(data);
  // A repeated head has the URL of the request before, which is there already.
  if (!parser.Repeated()) parser.GiveURL(request.Url);
  request.RemoteAddr = peer;
  request.Head = data.substr(0, head.length);
  response.Reset(request.Method == "HEAD");
  // "OPTIONS *" asks about the server itself, so the server answers it.
  const bool optionsStar = request.Method == "OPTIONS" && request.Target == "*";
  if (optionsStar)
    response.WriteHeader(200);
  else
    handler.ServeHTTP(response, request);
  // A client that waits for a go-ahead before it sends its body gets the final answer
  // instead, and the connection ends after it.
  bodyLeftUnread = head.expectContinue && head.body != BodyKind::None;
  if (!bodyLeftUnread) body.Reset(head.body, head.contentLength, optionsStar ? kMaxOptionsBody : kMaxDiscardedBody);
  return head.length;
}

NextStep Exchange::Answer(bool mustClose, std::string& out) {
  NextStep after = NextStep::Next;
  if (const HeadError error = parser.Error(); error != HeadError::None) {
    AppendErrorAnswer(out, error);
    answerStatus = ErrorAnswerStatus(error);
    after = error == HeadError::TooLarge ? NextStep::Linger : NextStep::Close;
  } else {
    const RequestHead& head = parser.Head();
    const bool http11 = head.ProtoAtLeast(1, 1);
    const BodyState bodyState = body.State();
    const bool unread = bodyLeftUnread || bodyState == BodyState::OverLimit || bodyState == BodyState::Malformed;
    // The preface's connection speaks HTTP/2 from here on, which this server does not.
    // A long-lived answer ends the connection: over HTTP/1.0 its close ends the body.
    const bool streams = response.Streams();
    const bool close = mustClose || unread || bodyState == BodyState::Reading || head.h2Preface ||
                       head.connectionClose || (!http11 && !head.connectionKeepAlive) || streams;
    response.AppendTo(out, http11, close);
    answerStatus = response.Status();
    if (close) after = unread ? NextStep::Linger : NextStep::Close;
    chunkedStream = http11;
    // At the shutdown, or with body bytes left that the stream would leave unread, the
    // answer ends with its head.
    if (streams && after == NextStep::Close && !mustClose) after = NextStep::Stream;
    if (streams && after != NextStep::Stream) {
      if (http11) out += kLastChunk;
      response.TakeStream();
    }
  }
  parser.Reset();
  // A long target's URL is not held while the connection waits for its next request,
  // and the next head is parsed anew. Swapped: a string assigned an empty one keeps
  // its room.
  if (http::IsLargeURL(request.Url)) {
    http::URL empty;
    std::swap(request.Url, empty);
    parser.ForgetHead();
  }
  return after;
}

void BodyDiscarder::Reset(BodyKind framing, std::uint64_t contentLength, std::uint64_t dataLimit) {
  *this = BodyDiscarder();
  kind = framing;
  limit = dataLimit;
  if (kind == BodyKind::Chunked) state = BodyState::Reading;
  if (kind == BodyKind::Length && contentLength > 0) {
    remaining = contentLength;
    // Known up front to be too long: not a byte of it is read.
    state = contentLength > limit ? BodyState::OverLimit : BodyState::Reading;
  }
}

std::size_t BodyDiscarder::Feed(std::string_view input) {
  if (state != BodyState::Reading) return 0;
  if (kind == BodyKind::Length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
    remaining -= n;
    if (remaining == 0) state = BodyState::Done;
    return n;
  }
  return feedChunked(input);
}

std::size_t BodyDiscarder::feedChunked(std::string_view input) {
  std::size_t i = 0;
  auto malformed = [&] {
    state = BodyState::Malformed;
    return i;
  };
  // Each step takes the byte (break), hands it to the next step (continue), or refuses
  // it at once, so that a broken body is known without waiting for its line end.
  while (i < input.size()) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    switch (step) {
      case Step::Size:
        // The line so far is the size's digits: at most 16 of them.
        if (const int d = text::HexDigitValue(c); d >= 0) {
          if (++lineBytes > 16) return malformed();
          remaining = remaining * 16 + static_cast<unsigned>(d);
          break;
        }
        if (lineBytes == 0) return malformed();
        step = Step::SizeBlank;
        continue;
      case Step::SizeBlank:
        if (c == ' ' || c == '\t') {
          if (++lineBytes > kMaxChunkLine) return malformed();
          break;
        }
        if (c == ';') {
          step = Step::Extension;
          break;
        }
        if (c != '\r' && c != '\n') return malformed();
        step = Step::SizeLF;
        if (c == '\n') continue;
        break;
      case Step::Extension:
        if (++lineBytes > kMaxChunkLine) return malformed();
        if (c == '\r' || c == '\n') {
          step = Step::SizeLF;
          if (c == '\n') continue;
        } else if (!IsFieldValueByte(c)) {
          return malformed();
        }
        break;
      case Step::SizeLF:
        if (c != '\n') return malformed();
        lineBytes = 0;
        step = remaining == 0 ? Step::TrailerStart : Step::Data;
        break;
      case Step::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size() - i));
        i += n;
        remaining -= n;
        dataSeen += n;
        if (dataSeen > limit) {
          state = BodyState::OverLimit;
          return i;
        }
        if (remaining == 0) step = Step::DataCR;
        continue;
      }
      case Step::DataCR:
        if (c != '\r') return malformed();
        step = Step::DataLF;
        break;
      case Step::DataLF:
        if (c != '\n') return malformed();
        step = Step::Size;
        break;
      case Step::TrailerStart:
        // An empty line ends the body; anything else must be a trailer field line,
        // which is dropped. A line that is no field line breaks the framing.
        if (c == '\r' || c == '\n') {
          step = Step::TrailerLF;
          if (c == '\n') continue;
          break;
        }
        if (!IsTokenChar(c)) return malformed();  // a blank (a folded line), a colon, ...
        step = Step::TrailerName;
        lineBytes = 0;
        continue;
      case Step::TrailerName:
      case Step::TrailerValue:
      case Step::TrailerLineLF:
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
        break;
      case Step::TrailerLF:
        if (c != '\n') return malformed();
        state = BodyState::Done;
        return i + 1;
    }
    ++i;
  }
  return i;
}

}  // namespace morvane::http1
