#pragma once

// One request on a connection as bytes: head read, request served, body dropped, answer
// framed. No sockets and no timers: the connection reads, waits and sends around these
// steps, and the tests, the fuzz target and the benchmark call them on bytes of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.hpp"
#include "http/http1/request_parser.hpp"
#include "http/http1/response.hpp"

namespace morvane::http1 {

enum class BodyState : std::uint8_t {
  Reading,    // more bytes needed
  Done,       // the whole body, chunked trailer included, has been consumed
  OverLimit,  // the body holds more than its limit of data bytes: give the connection up
  Malformed,  // broken chunked framing or trailer field: give the connection up
};

// Walks a body framed by Content-Length or chunked coding (RFC 9112, section 7.1) over
// successive pieces of input. Not thread-safe.
class BodyDiscarder {
 public:
  // `dataLimit`: the most data bytes dropped before giving up.
  void Reset(BodyKind framing, std::uint64_t contentLength, std::uint64_t dataLimit);

  // Takes body bytes from the front of `input`; the rest belongs to what follows.
  std::size_t Feed(std::string_view input);

  BodyState State() const { return state; }

 private:
  enum class Step : std::uint8_t { Size, SizeBlank, Extension, SizeLF, Data, DataCR, DataLF,
                                   TrailerStart, TrailerName, TrailerValue, TrailerLineLF, TrailerLF };

  std::size_t feedChunked(std::string_view input);

  BodyState state = BodyState::Done;
  BodyKind kind = BodyKind::None;
  std::uint64_t remaining = 0;  // data bytes left in the body or the chunk being read
  std::uint64_t limit = 0;
  std::uint64_t dataSeen = 0;
  Step step = Step::Size;
  std::size_t lineBytes = 0;     // bytes of the current size or trailer line
  std::size_t trailerBytes = 0;  // bytes of the whole trailer section
};

// What the connection does once the answer is sent.
enum class NextStep : std::uint8_t {
  Next,    // wait for the next request
  Close,   // close the connection
  Linger,  // request bytes are left unread: shut the sending side, close a little later
  Stream,  // a long-lived answer: send its stream's pieces (TakeStream), then close
};

// For one request after another: ReadHead until the head has ended (complete or
// refused), Serve, DropBody while BodyPending, Answer. Not thread-safe.
class Exchange {
 public:
  Exchange(http::Handler& h, std::string peerAddress) : handler(h), peer(std::move(peerAddress)) {}

  // `data`: every byte of the request received so far.
  RequestHeadParser::Status ReadHead(std::string_view data) { return parser.Parse(data); }
  // There is no room left for more of the head: it is answered as too large.
  void RefuseHead() { parser.Refuse(HeadError::TooLarge); }

  // Serves the request whose head has just been read from the front of `data`, and
  // returns the head's length. A refused head is left to Answer.
  std::size_t Serve(std::string_view data);

  // Takes body bytes from the front of `data`.
  std::size_t DropBody(std::string_view data) { return body.Feed(data); }
  bool BodyPending() const { return body.State() == BodyState::Reading; }

  // `mustClose`: the connection ends after this answer whatever the request asked (the
  // server is shutting down, or the body could not be read to its end).
  NextStep Answer(bool mustClose, std::string& out);
  int AnswerStatus() const { return answerStatus; }
  // After NextStep::Stream: the answer's stream, and whether its pieces go as chunks.
  std::shared_ptr<http::Stream> TakeStream() { return response.TakeStream(); }
  bool ChunkedStream() const { return chunkedStream; }

 private:
  http::Handler& handler;
  const std::string peer;
  RequestHeadParser parser;
  http::Request request;
  Response response;
  BodyDiscarder body;
  bool bodyLeftUnread = false;  // the client waits for a go-ahead that never comes
  int answerStatus = 0;
  bool chunkedStream = false;
};

}  // namespace morvane::http1
