#include "http/http1/exchange.hpp"

#include <utility>

namespace morvane::http1 {
namespace {

// Most body bytes dropped after a request before the connection is given up instead.
constexpr std::uint64_t kMaxDiscardedBody = 256 << 10;
// Most body bytes dropped after "OPTIONS *".
constexpr std::uint64_t kMaxOptionsBody = 4096;

}  // namespace

Exchange::Exchange(http::Handler& h, std::string peerAddress) : handler(h), peer(std::move(peerAddress)) {
  parser.Reset();
}

RequestHeadParser::Status Exchange::ReadHead(std::string_view data) { return parser.Parse(data); }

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
  const bool optionsStar = request.Method == "OPTIONS" && head.target.In(data) == "*";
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

std::size_t Exchange::DropBody(std::string_view data) { return body.Feed(data); }

After Exchange::Answer(bool mustClose, std::string& out) {
  After after = After::Next;
  if (const HeadError error = parser.Error(); error != HeadError::None) {
    AppendErrorAnswer(out, error);
    answerStatus = ErrorAnswerStatus(error);
    after = error == HeadError::TooLarge ? After::Linger : After::Close;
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
    if (close) after = unread ? After::Linger : After::Close;
    chunkedStream = http11;
    // At the shutdown, or with body bytes left that the stream would leave unread, the
    // answer ends with its head.
    if (streams && after == After::Close && !mustClose) after = After::Stream;
    if (streams && after != After::Stream) {
      if (http11) out += kLastChunk;
      response.TakeStream();
    }
  }
  parser.Reset();
  // A long target's URL is not held while the connection waits for its next request,
  // and the next head is parsed anew. Swapped, not assigned: a string assigned an
  // empty one keeps its room.
  if (http::IsLargeURL(request.Url)) {
    http::URL empty;
    std::swap(request.Url, empty);
    parser.ForgetHead();
  }
  return after;
}

}  // namespace morvane::http1
