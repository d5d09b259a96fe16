#pragma once

// A strict HTTP/1.x request-head parser: request line and header fields, validated as
// each line arrives, then the message framing (Host, Content-Length, Transfer-Encoding,
// Connection, Expect) once the head is complete. It works on bytes only, never on
// sockets, so it can be tested and fuzzed as a plain function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace morvane::http1 {

// Largest request head accepted: request line and header fields, with some slack for
// buffering. A head that does not end within these bytes is refused (TooLarge).
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeaderSlack = 4096;
inline constexpr std::size_t kHeadLimit = kMaxHeaderBytes + kHeaderSlack;

// Why a head was refused; each kind has its own answer (AppendErrorAnswer).
enum class HeadError : std::uint8_t {
  None,
  TooLarge,  // no end within kHeadLimit bytes
  UnsupportedTransferEncoding,
  MissingHost,
  MalformedHost,
  InvalidHeaderName,
  InvalidHeaderValue,
  UnsupportedVersion,  // a major version other than 1
  BadRequest,          // any other fault
};

// A piece of the request bytes, as an offset from the first byte of the request and
// a length, so that it survives the buffer being moved.
struct ByteRange {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string_view In(std::string_view data) const { return data.substr(offset, length); }
};

enum class BodyKind : std::uint8_t { None, Length, Chunked };

// A complete, accepted request head.
struct RequestHead {
  ByteRange method;
  ByteRange target;
  int protoMajor = 1;
  int protoMinor = 1;
  http::URL url;
  BodyKind body = BodyKind::None;
  std::uint64_t contentLength = 0;  // for BodyKind::Length
  bool connectionClose = false;     // a "close" token in Connection
  bool connectionKeepAlive = false;  // a "keep-alive" token in Connection
  bool expectContinue = false;      // Expect: 100-continue
  bool h2Preface = false;           // "PRI * HTTP/2.0", handed on as it is
  std::size_t length = 0;           // bytes from the request's start through the empty line

  bool ProtoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

// Parses one request head from bytes that arrive in pieces. Each Parse call is given
// all bytes of the request received so far (the same bytes as before and possibly
// more); it resumes at the first line it has not yet seen. Not thread-safe; one per
// connection, Reset before each request.
//
// A client that polls sends the same head again and again: a head whose bytes equal
// those of the last one accepted (up to kRepeatableHead bytes) is not parsed again,
// and its Head() is the one already there, URL and all.
class RequestHeadParser {
 public:
  enum class Status : std::uint8_t { Incomplete, Complete, Error };

  // Longest head whose bytes are kept to be recognised when they come again.
  static constexpr std::size_t kRepeatableHead = 1024;

  void Reset();
  Status Parse(std::string_view data);

  // After Complete: the head is the same bytes as the one accepted before it, so
  // Head() has not changed since then.
  bool Repeated() const { return repeated; }

  // After Complete: the head's URL into `out`. Copied, so that both keep their strings'
  // room for the next request; a long one is moved instead, and the next head is then
  // parsed anew.
  void GiveURL(http::URL& out);

  // The next head is parsed anew, even when it repeats this one. Between requests.
  void ForgetHead() { lastHead.clear(); }

  // Ends the head being read as refused with `e`, whatever its bytes say: the
  // connection cannot take more of them.
  void Refuse(HeadError e) { fail(e); }

  HeadError Error() const { return error; }
  // Valid after Complete, until the next Reset.
  const RequestHead& Head() const { return head; }

 private:
  enum class Stage : std::uint8_t { Start, Fields, Done };

  Status fail(HeadError e);
  // Forgets the previous head: a new one is parsed into its place.
  void beginHead();
  bool requestLine(std::string_view data, std::string_view line);
  bool fieldLine(std::string_view data, std::string_view line);
  bool finish(std::string_view data);

  Stage stage = Stage::Start;
  bool repeated = false;
  // The bytes of the head that Head() holds, when it was accepted and not too long.
  std::string lastHead;
  std::size_t lineStart = 0;  // first byte of the line being read
  std::size_t scanned = 0;    // bytes already searched for the line's end
  HeadError error = HeadError::None;
  RequestHead head;
  // Framing fields seen so far, checked together when the head is complete.
  int hostCount = 0;
  ByteRange host;  // the first Host field's value
  int lengthCount = 0;
  ByteRange firstLength;
  bool lengthsDiffer = false;
  int transferCount = 0;
  bool transferOnlyChunked = true;
  int transferCodings = 0;
};

// Byte classes of HTTP/1.1 (RFC 9110): token characters and field-value bytes.
bool IsTokenChar(unsigned char c);
bool IsFieldValueByte(unsigned char c);

}  // namespace morvane::http1
