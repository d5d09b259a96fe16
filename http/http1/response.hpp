#pragma once

// The bytes of an answer: the Response that handlers write to, framed once it is
// complete (status line, fields, Date, Content-Length, body), and the server's own
// answers to requests it refuses. Bytes only, no sockets.

#include <cstddef>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http.hpp"
#include "http/http1/request_parser.hpp"

namespace morvane::http1 {

// "Not Found" for 404; empty for a code this server never answers with.
std::string_view StatusText(int code);

inline constexpr std::size_t kHTTPDateSize = 29;

// The IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" and a terminating NUL.
void FormatHTTPDate(std::time_t t, char out[30]);

// The server's own answer to a refused head (`error` is not None), which closes the
// connection.
void AppendErrorAnswer(std::string& out, HeadError error);
int ErrorAnswerStatus(HeadError error);

// The answer to one request as the handler builds it. The whole body is held until
// the answer is framed, so every answer carries its length. Not thread-safe.
class Response final : public http::ResponseWriter {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Starts a new answer; `head`: the request's method is HEAD, so no body bytes go out.
  void Reset(bool head);

  http::Header& Headers() override { return header; }
  // The first status set counts.
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  std::expected<std::size_t, Error> Write(std::string_view bytes, std::string_view type) override;

  void StartStream(std::shared_ptr<http::Stream> source, std::string_view type) override;
  // Handed over once; none for the answer to HEAD, which has no body to stream.
  std::shared_ptr<http::Stream> TakeStream() { return std::move(stream); }
  bool Streams() const { return stream != nullptr; }

  // `http11`: the request is HTTP/1.1 (or the HTTP/2 preface); `close`: the connection
  // ends after this answer.
  void AppendTo(std::string& out, bool http11, bool close);

  // Once framed.
  int Status() const { return status; }

 private:
  http::Header header;
  int status = 0;
  bool head = false;
  std::size_t length = 0;        // body bytes the handler wrote
  std::string body;              // and the bytes themselves until framed; none for HEAD
  std::string_view contentType;  // the body's own media type, if the handler gave one
  std::shared_ptr<http::Stream> stream;  // the body to come, for a long-lived answer
  bool streamed = false;                 // a long-lived answer, also to HEAD
};

// One piece of a long-lived answer's body, as a chunk when `chunked`. An empty piece
// appends nothing, since an empty chunk would end the body.
void AppendPiece(std::string& out, std::string_view piece, bool chunked);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace morvane::http1
