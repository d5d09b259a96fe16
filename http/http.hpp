#pragma once

// The request and response types shared by the HTTP server and the API. The server
// fills a Request from the bytes it read and implements ResponseWriter; handlers see
// only these types, never sockets.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace morvane::http {

// The media type of the service's text answers: the JSON document (served as plain
// text, which its clients expect), the 404 page and the server's refusals.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// ASCII case-insensitive comparison, as header field names and HTTP tokens compare.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parsed request target.
struct URL {
  std::string Scheme;       // absolute form only, in lower case, e.g. "http"
  std::string Host;         // absolute and authority form only, as sent, without user info
  std::string Path;         // percent-decoded
  std::string RawPath;      // the path as sent, kept only when it is not the standard encoding of Path
  std::string RawQuery;     // the query as sent, without the "?"
  bool ForceQuery = false;  // the target held a "?" with nothing after it

  // Appends the path as sent when that is a valid encoding of Path, else Path with
  // every byte that a path may not carry percent-encoded.
  void AppendEscapedPath(std::string& out) const;
  // Appends the URL text: [scheme "://"] [host] escaped path ["?" query].
  void AppendString(std::string& out) const;
};

// True when the URL's strings together have room for more than a few kB: grown for a
// long target, and not worth keeping for the next one.
inline bool IsLargeURL(const URL& u) {
  constexpr std::size_t kKept = 4096;
  return u.Scheme.capacity() + u.Host.capacity() + u.Path.capacity() + u.RawPath.capacity() +
             u.RawQuery.capacity() > kKept;
}

// Parses a request target into `out`, whose strings keep their room for the next
// request: origin form ("/path?query"), absolute form ("http://host/path?query") or
// "*". The path is percent-decoded; the query is kept as sent. Fails on an empty
// target, control characters, spaces, malformed percent-escapes in the path or host,
// and any other form; on failure `out` holds no meaningful URL.
std::expected<void, Error> ParseRequestURI(std::string_view target, URL& out);

// Parses the authority form of a CONNECT target ("host:port") into a URL with only
// Host set, whose text (AppendString) is the host as sent.
std::expected<URL, Error> ParseAuthorityForm(std::string_view target);

// One request as read by the server: what a handler may look at. The views point into
// the connection's buffer and are valid only during the handler call.
struct Request {
  std::string_view Method;  // as sent, case kept
  std::string_view Target;  // the request target as sent, when the request was read from bytes
  URL Url;                  // the target parsed
  std::string_view RemoteAddr;  // "ip:port", IPv6 in brackets
  std::string_view Head = {};   // the request line and header fields as sent, through the empty line
};

// The value of the request's header fields named `name` (compared case-insensitively),
// their lines joined by ", " as RFC 9110 combines them, each without the blanks around
// it; empty when the request has none.
std::string HeaderValue(const Request& r, std::string_view name);

// The URL text of the request's target (Url.AppendString): the target as sent when that is
// the same text, as it is for a target in origin form whose path is in the standard
// encoding; otherwise the text written into `scratch`.
std::string_view URLText(const Request& r, std::string& scratch);

// Response header fields in the order they were set.
class Header {
 public:
  using Line = std::pair<std::string, std::string>;

  // Replaces every line of `name` (compared case-insensitively) with one line.
  void Set(std::string_view name, std::string_view value) {
    std::erase_if(lines, [name](const Line& l) { return EqualFold(l.first, name); });
    Add(name, value);
  }
  // Adds a further line of `name`.
  void Add(std::string_view name, std::string_view value) { lines.emplace_back(name, value); }
  void Clear() { lines.clear(); }
  std::span<const Line> Lines() const { return lines; }

 private:
  std::vector<Line> lines;
};

// The source of a long-lived answer, such as a stream of events: the server sends the
// status line and fields at once, then every piece as the stream yields it (in chunks
// over HTTP/1.1), until the stream ends, the client goes away or the server shuts down.
// Next and Listen are called on the connection's event loop, one at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Appends to `out` what is ready to be sent, perhaps nothing; false once the stream
  // has ended (what it appended still goes out).
  virtual bool Next(std::string& out) = 0;
  // Has `wake` called once, from any thread, when Next may have more to give than at
  // its last call; at once when it has already. Each call replaces the one before.
  virtual void Listen(std::function<void()> wake) = 0;
};

// The response under construction. Not thread-safe: used by one handler call.
class ResponseWriter {
 public:
  // Fields sent after the status line, in the order they were set.
  virtual Header& Headers() = 0;
  // Sets the status; only the first setting counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; the first write fixes status 200 when none was set. A
  // `contentType` given here is the body's media type, sent as the Content-Type field
  // beside the server's own Content-Length rather than among the Headers() fields. It
  // must stay valid until the response is complete (in practice: a constant).
  virtual std::expected<std::size_t, Error> Write(std::string_view body, std::string_view contentType = {}) = 0;
  // Makes the answer a long-lived one whose body comes from `stream`, of `contentType`
  // (a constant, as for Write), in place of anything written; the status is the one
  // set, else 200. A writer that cannot send such answers ignores it.
  virtual void StartStream(std::shared_ptr<Stream> /*stream*/, std::string_view /*contentType*/) {}

 protected:
  ~ResponseWriter() = default;
};

// What the server calls for every request it hands on. Must not block.
class Handler {
 public:
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
  virtual ~Handler() = default;
};

}  // namespace morvane::http
