#pragma once

// Response framing: the ResponseWriter that handlers see, turned into the bytes of
// one HTTP/1.1 response (status line, fields, Date, Content-Length or chunks, body),
// and the server's own answers to requests it refuses. Bytes only, no sockets.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/http/http.hpp"
#include "server/request_parser.hpp"

namespace morvane::server {

// Body bytes held back before the status line and fields go out: a response complete
// within them gets a Content-Length.
inline constexpr std::size_t kBodyHoldBack = 2048;

// The standard reason phrase of a status code; empty for an unregistered code.
std::string_view StatusText(int code);

// Writes the IMF-fixdate form of `t` ("Sun, 06 Nov 1994 08:49:37 GMT", 29 bytes).
void FormatHTTPDate(std::time_t t, char out[29]);
// The current time as an HTTP date, cached per thread for the current second.
std::string_view CurrentHTTPDate();

// Appends the server's own answer to a refused request head, which closes the
// connection: "HTTP/1.1 <code> <text>[: <reason>]", the plain-text type, "Connection:
// close", then the body.
void AppendErrorAnswer(std::string& out, HeadError error);

// What framing needs to know of the request being answered.
struct ResponseContext {
  bool head = false;         // the method is HEAD: no body bytes are sent
  bool http11 = true;        // the request is HTTP/1.1 or later
  bool wantsClose = false;   // the request asked for the connection to end
  bool wantsKeepAlive10 = false;  // an HTTP/1.0 request with "Connection: keep-alive"
};

// The response to one request, written into the connection's output buffer. The
// status line and fields go out when the handler has finished (Finish) or when the
// body outgrows kBodyHoldBack; after that, body bytes are appended as they come.
// Not thread-safe: used by one connection, for one request at a time.
class Response final : public http::ResponseWriter {
 public:
  using DateFunc = std::string_view (*)();

  explicit Response(std::string& out, DateFunc date = &CurrentHTTPDate) : out_(out), date_(date) {}

  // Starts a new response; clears the output buffer.
  void Reset(const ResponseContext& context);

  // Fields set once the status is fixed have no effect: they land in a scratch header.
  http::Header& Headers() override { return status_ == 0 ? header_ : late_; }
  void WriteHeader(int status) override;
  std::expected<std::size_t, Error> Write(std::string_view body) override;

  // Completes the response in the output buffer. `mustClose` asks for the connection to
  // end after it. Returns true when the connection must close after this response.
  bool Finish(bool mustClose);

  int Status() const { return status_; }

 private:
  void writeHead(bool complete, bool mustClose, std::string_view sniffData);
  void appendBody(std::string_view first, std::string_view second);

  std::string& out_;
  DateFunc date_;
  ResponseContext context_;
  http::Header header_;
  http::Header late_;
  int status_ = 0;
  std::string held_;            // body bytes not yet sent (a HEAD response keeps only a sniff's worth)
  std::uint64_t written_ = 0;   // body bytes the handler wrote
  std::int64_t declared_ = -1;  // the handler's own valid Content-Length, or -1
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
};

}  // namespace morvane::server
