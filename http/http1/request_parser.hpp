#pragma once

// A strict HTTP/1.x request-head parser: each line validated as it arrives, the framing
// (Host, Content-Length, Transfer-Encoding, Connection, Expect) once the head is
// complete. Bytes only, so that it can be tested and fuzzed as a plain function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace morvane::http1 {

// A head that does not end within kHeadLimit bytes is refused (TooLarge).
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeaderSlack = 4096;
inline constexpr std::size_t kHeadLimit = kMaxHeaderBytes + kHeaderSlack;

// Each has its own answer (AppendErrorAnswer).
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

// A piece of the request bytes by offset and length, so that it survives the buffer
// being moved.
struct ByteRange {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::string_view In(std::string_view data) const { return data.substr(offset, length); }
};

enum class BodyKind : std::uint8_t { None, Length, Chunked };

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

// Parses one request head from bytes that arrive in pieces: each Parse call is given
// all bytes of the request received so far, and resumes at the first line it has not
// yet seen. Not thread-safe; Reset before each request.
//
// A client that polls sends the same head again and again: a head whose bytes equal
// those of the last one accepted is not parsed again, and Head() stays as it was.
class RequestHeadParser {
 public:
  enum class Status : std::uint8_t { Incomplete, Complete, Error };

  // Longest head kept to be recognised when it comes again.
  static constexpr std::size_t kRepeatableHead = 1024;

  void Reset();
  Status Parse(std::string_view data);

  // After Complete: the head repeats the one accepted before it.
  bool Repeated() const { return repeated; }

  // After Complete. Copied, so that both keep their strings' room for the next request;
  // a long one is moved instead, and the next head is then parsed anew.
  void GiveURL(http::URL& out);

  // Between requests: the next head is parsed anew, even when it repeats this one.
  void ForgetHead() { lastHead.clear(); }

  // Whatever the head's bytes say: the connection cannot take more of them.
  void Refuse(HeadError e) { fail(e); }

  HeadError Error() const { return error; }
  // After Complete, until the next Reset.
  const RequestHead& Head() const { return head; }

 private:
  enum class Stage : std::uint8_t { Start, Fields, Done };

  Status fail(HeadError e);
  void beginHead();
  HeadError requestLine(std::string_view data, std::string_view line);
  HeadError fieldLine(std::string_view data, std::string_view line);
  HeadError finish(std::string_view data);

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
  bool lengthInvalid = false;  // or repeated with another length
  int transferCount = 0;
  bool transferOnlyChunked = true;
  int transferCodings = 0;
};

// RFC 9110.
bool IsTokenChar(unsigned char c);
bool IsFieldValueByte(unsigned char c);

}  // namespace morvane::http1
