#pragma once

// The request and response types shared by the HTTP server and the API. The server
// fills a Request from the bytes it read and implements ResponseWriter; handlers see
// only these types, never sockets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"

namespace morvane::http {

// ASCII case-insensitive comparison, as header field names compare.
bool EqualFold(std::string_view a, std::string_view b);

// The parsed request target.
struct URL {
  std::string Scheme;       // absolute form only, in lower case, e.g. "http"
  std::string Host;         // absolute and authority form only, as sent, without user info
  std::string Path;         // percent-decoded
  std::string RawPath;      // the path as sent, kept only when it is not the standard encoding of Path
  std::string RawQuery;     // the query as sent, without the "?"
  bool ForceQuery = false;  // the target held a "?" with nothing after it

  // The path as sent when that is a valid encoding of Path, else Path with every byte
  // that a path may not carry percent-encoded.
  std::string EscapedPath() const;
  // The URL text: [scheme "://"] [host] escaped path ["?" query].
  std::string String() const;

  // The same texts appended to `out`, for callers that reuse a buffer.
  void AppendEscapedPath(std::string& out) const;
  void AppendString(std::string& out) const;
};

// Parses a request target: origin form ("/path?query"), absolute form
// ("http://host/path?query") or "*". The path is percent-decoded; the query is kept
// as sent. Fails on an empty target, control characters, spaces, malformed
// percent-escapes in the path or host, and any other form.
std::expected<URL, Error> ParseRequestURI(std::string_view target);
// The same, into `out`, whose strings keep their room for the next request; on
// failure `out` holds no meaningful URL.
std::expected<void, Error> ParseRequestURIInto(std::string_view target, URL& out);

// Parses the authority form of a CONNECT target ("host:port") into a URL with only
// Host set, whose String() is the host as sent.
std::expected<URL, Error> ParseAuthorityForm(std::string_view target);

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// One request as read by the server. The views point into the connection's buffer
// and are valid only during the handler call.
struct Request {
  std::string_view Method;      // as sent, case kept
  std::string_view RequestURI;  // the request target as sent
  URL Url;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::span<const HeaderField> Header;
  std::string_view Host;
  std::string_view RemoteAddr;  // "ip:port", IPv6 in brackets
};

// Response header fields in the order they were set. Names compare case-insensitively.
class Header {
 public:
  using Line = std::pair<std::string, std::string>;

  // Replaces every line of `name` with one line.
  void Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
  }
  // Adds a further line of `name`.
  void Add(std::string_view name, std::string_view value) { lines_.emplace_back(name, value); }
  void Del(std::string_view name) {
    std::erase_if(lines_, [name](const Line& l) { return EqualFold(l.first, name); });
  }
  // The value of the first line of `name`, or nullptr.
  const std::string* Get(std::string_view name) const {
    for (const Line& l : lines_)
      if (EqualFold(l.first, name)) return &l.second;
    return nullptr;
  }
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  void Clear() { lines_.clear(); }
  std::span<const Line> Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

// The response under construction. Not thread-safe: used by one handler call.
class ResponseWriter {
 public:
  virtual Header& Headers() = 0;
  // Sets the status; only the first setting counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; the first write fixes status 200 when none was set.
  virtual std::expected<std::size_t, Error> Write(std::string_view body) = 0;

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
