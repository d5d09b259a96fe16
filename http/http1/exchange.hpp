#pragma once

// One request on a connection as bytes: its head read, the request served (by the
// server itself for "OPTIONS *", by the handler otherwise), its body dropped and the
// answer framed. No sockets and no timers: the connection reads, waits and sends
// around these steps, and the tests, the request fuzz target and the benchmark call
// the same steps on bytes of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/http1/body.hpp"
#include "http/http1/request_parser.hpp"
#include "http/http1/response.hpp"

namespace morvane::http1 {

// What the connection does once an answer has been sent.
enum class After : std::uint8_t {
  Next,    // wait for the next request
  Close,   // close the connection
  Linger,  // request bytes are left unread: shut the sending side, close a little later
  Stream,  // a long-lived answer: send its stream's pieces (TakeStream), then close
};

// The steps of one request after another, in this order: ReadHead until the head has
// ended (complete or refused), Serve, DropBody while BodyPending, Answer. Not
// thread-safe: one per connection.
class Exchange {
 public:
  Exchange(http::Handler& h, std::string peerAddress);

  // Reads the head of the next request. `data` holds every byte of the request
  // received so far: at each call the same bytes as before and perhaps more.
  RequestHeadParser::Status ReadHead(std::string_view data);
  // Ends the head being read unfinished: there is no room left for more of it. It
  // gets the answer of a head over the limit.
  void RefuseHead() { parser.Refuse(HeadError::TooLarge); }

  // Serves the request whose head has just been read completely from the front of
  // `data`, and returns the head's length. A refused head is left to Answer.
  std::size_t Serve(std::string_view data);

  // Drops the request's body as it arrives: takes its bytes from the front of `data`
  // and returns how many.
  std::size_t DropBody(std::string_view data);
  bool BodyPending() const { return body.State() == BodyState::Reading; }

  // Appends the answer to `out` and says what follows it. `mustClose`: the connection
  // ends after this answer whatever the request asked (the server is shutting down, or
  // the body could not be read to its end).
  After Answer(bool mustClose, std::string& out);
  // The status code of the answer that Answer made last.
  int AnswerStatus() const { return answerStatus; }
  // After After::Stream: the answer's stream, and whether its pieces go as chunks.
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
