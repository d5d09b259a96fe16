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

// The reason phrase of a status code that this server answers with ("Not Found"); empty
// for any other code.
std::string_view StatusText(int code);

// Length of an HTTP date.
inline constexpr std::size_t kHTTPDateSize = 29;

// Writes the IMF-fixdate form of `t` ("Sun, 06 Nov 1994 08:49:37 GMT", 29 bytes and a
// terminating NUL).
void FormatHTTPDate(std::time_t t, char out[30]);

// Appends the server's own answer to a refused request head (`error` is not None),
// which closes the connection: the status line, the plain-text type, "Connection:
// close", then the body.
void AppendErrorAnswer(std::string& out, HeadError error);
// The status code of that answer.
int ErrorAnswerStatus(HeadError error);

// The answer to one request as the handler builds it. The whole body is held until
// the answer is framed, so every answer carries its length. Not thread-safe: used by
// one connection, for one request at a time.
class Response final : public http::ResponseWriter {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Starts a new answer; `head`: the request's method is HEAD, so no body bytes go out.
  void Reset(bool head);

  http::Header& Headers() override { return header; }
  void WriteHeader(int code) override;
  std::expected<std::size_t, Error> Write(std::string_view bytes, std::string_view type) override;

  void StartStream(std::shared_ptr<http::Stream> source, std::string_view type) override;
  // The stream of a long-lived answer (StartStream), handed over once: nothing for an
  // ordinary answer, nor for the answer to HEAD, which has no body to stream.
  std::shared_ptr<http::Stream> TakeStream() { return std::move(stream); }
  bool Streams() const { return stream != nullptr; }

  // Appends the framed answer to `out`. `http11`: the request is HTTP/1.1 (or the
  // HTTP/2 preface); `close`: the connection ends after this answer.
  void AppendTo(std::string& out, bool http11, bool close);

  // The answer's status code once it is framed (AppendTo).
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

// Appends one piece of a long-lived answer's body to `out`: as a chunk (its size in hex,
// CR LF, the bytes, CR LF) when `chunked`, else as it is. An empty piece appends nothing,
// since an empty chunk would end the body.
void AppendPiece(std::string& out, std::string_view piece, bool chunked);
// The end of a chunked body: the last, empty chunk.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace morvane::http1
