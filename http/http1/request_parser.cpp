#include "http/http1/request_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace morvane::http1 {
namespace {

// Letters, digits and `extra`.
constexpr std::array<bool, 256> alphanumericAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : extra) t[c] = true;
  return t;
}
constexpr auto kToken = alphanumericAnd("!#$%&'*+-.^_`|~");
// A Host value: unreserved, sub-delims, percent-escapes, the port's colon, IP-literal
// brackets.
constexpr auto kHost = alphanumericAnd("-._~!$&'()*+,;=%:[]");

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return kToken[static_cast<unsigned char>(c)]; });
}

ByteRange pieceOf(std::string_view data, std::string_view part) {
  return ByteRange{static_cast<std::uint32_t>(part.data() - data.data()), static_cast<std::uint32_t>(part.size())};
}

// Calls f(element) for each non-empty, blank-trimmed element of a comma list.
template <typename F>
void forEachListElement(std::string_view list, F&& f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A Content-Length value: decimal digits only, with any number of leading zeros,
// whose value fits a signed 64-bit integer.
bool parseLength(std::string_view s, std::uint64_t& out) {
  // Digits first: from_chars alone would take a minus sign.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

// An authority of URI characters (reg-name, IPv4 or IP literal, optional port), or empty.
bool validHostValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return kHost[static_cast<unsigned char>(c)]; });
}

}  // namespace

bool IsTokenChar(unsigned char c) { return kToken[c]; }

bool IsFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

void RequestHeadParser::Reset() {
  // The head itself stays: the next request may repeat it.
  stage = Stage::Start;
  repeated = false;
  lineStart = scanned = 0;
  error = HeadError::None;
}

void RequestHeadParser::GiveURL(http::URL& out) {
  if (!IsLargeURL(head.url)) {
    out = head.url;
    return;
  }
  // What the request held before goes with the next head parsed.
  std::swap(out, head.url);
  lastHead.clear();
}

void RequestHeadParser::beginHead() {
  lastHead.clear();
  // The URL's strings keep their room for the next request.
  http::URL url = std::move(head.url);
  head = RequestHead();
  head.url = std::move(url);
  hostCount = lengthCount = transferCount = transferCodings = 0;
  host = {};
  lengthInvalid = false;
  transferOnlyChunked = true;
}

RequestHeadParser::Status RequestHeadParser::fail(HeadError e) {
  // What the head holds now is neither the last head nor a whole new one.
  lastHead.clear();
  error = e;
  stage = Stage::Done;
  return Status::Error;
}

RequestHeadParser::Status RequestHeadParser::Parse(std::string_view data) {
  if (stage == Stage::Done) return error == HeadError::None ? Status::Complete : Status::Error;
  if (stage == Stage::Start && lineStart == 0) {
    // Parsing depends on nothing but the head's bytes, up to its empty line.
    if (!lastHead.empty() && data.starts_with(lastHead)) {
      repeated = true;
      stage = Stage::Done;
      return Status::Complete;
    }
    beginHead();
  }
  // Only the first kHeadLimit bytes may hold the head; later bytes are never looked at.
  std::string_view window = data.substr(0, kHeadLimit);
  for (;;) {
    const std::size_t from = scanned > lineStart ? scanned : lineStart;
    const void* lf = from < window.size() ? std::memchr(window.data() + from, '\n', window.size() - from) : nullptr;
    if (lf == nullptr) {
      scanned = window.size();
      if (data.size() >= kHeadLimit) return fail(HeadError::TooLarge);
      return Status::Incomplete;
    }
    const std::size_t end = static_cast<const char*>(lf) - window.data();
    std::string_view line = window.substr(lineStart, end - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = scanned = end + 1;

    if (stage == Stage::Start) {
      // Empty lines before the request line are tolerated (RFC 9112, section 2.2).
      if (line.empty()) continue;
      if (const HeadError e = requestLine(window, line); e != HeadError::None) return fail(e);
      stage = Stage::Fields;
      continue;
    }
    if (line.empty()) {
      head.length = lineStart;
      if (const HeadError e = finish(window); e != HeadError::None) return fail(e);
      stage = Stage::Done;
      if (head.length <= kRepeatableHead) lastHead.assign(window.substr(0, head.length));
      return Status::Complete;
    }
    if (const HeadError e = fieldLine(window, line); e != HeadError::None) return fail(e);
  }
}

HeadError RequestHeadParser::requestLine(std::string_view data, std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::BadRequest;
  std::string_view rest = line.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return HeadError::BadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = rest.substr(0, sp2);
  std::string_view proto = rest.substr(sp2 + 1);

  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || !digit(proto[5]) || proto[6] != '.' ||
      !digit(proto[7]))
    return HeadError::BadRequest;
  head.protoMajor = proto[5] - '0';
  head.protoMinor = proto[7] - '0';

  if (!isToken(method)) return HeadError::BadRequest;

  // The HTTP/2 connection preface is handed on: its handler decides what to do.
  head.h2Preface = method == "PRI" && target == "*" && head.protoMajor == 2 && head.protoMinor == 0;
  if (head.protoMajor != 1 && !head.h2Preface) return HeadError::UnsupportedVersion;

  if (target.empty()) return HeadError::BadRequest;
  if (method == "CONNECT" && target.front() != '/') {
    // CONNECT names a host and port (authority form) rather than a resource.
    auto url = http::ParseAuthorityForm(target);
    if (!url) return HeadError::BadRequest;
    head.url = std::move(*url);
  } else if (!http::ParseRequestURI(target, head.url)) {
    return HeadError::BadRequest;
  }
  head.method = pieceOf(data, method);
  head.target = pieceOf(data, target);
  return HeadError::None;
}

HeadError RequestHeadParser::fieldLine(std::string_view data, std::string_view line) {
  // A line that begins with a blank continues the previous one (obsolete line folding)
  // or precedes the first field; both are refused (RFC 9112, section 5.2).
  if (isBlank(line.front())) return HeadError::BadRequest;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeadError::BadRequest;
  std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return HeadError::InvalidHeaderName;
  std::string_view value = trimBlanks(line.substr(colon + 1));
  for (unsigned char c : value)
    if (!IsFieldValueByte(c)) return HeadError::InvalidHeaderValue;

  switch (name.size()) {
    case 4:
      if (http::EqualFold(name, "Host")) {
        if (hostCount++ == 0) host = pieceOf(data, value);
      }
      break;
    case 6:
      if (http::EqualFold(name, "Expect") && http::EqualFold(value, "100-continue"))
        head.expectContinue = true;
      break;
    case 10:
      if (http::EqualFold(name, "Connection")) {
        forEachListElement(value, [this](std::string_view token) {
          if (http::EqualFold(token, "close")) head.connectionClose = true;
          if (http::EqualFold(token, "keep-alive")) head.connectionKeepAlive = true;
        });
      }
      break;
    case 14:
      if (http::EqualFold(name, "Content-Length")) {
        // Repeated, it must say the same length each time ("5", "005").
        std::uint64_t n = 0;
        if (!parseLength(value, n) || (lengthCount > 0 && n != head.contentLength)) lengthInvalid = true;
        head.contentLength = n;
        ++lengthCount;
      }
      break;
    case 17:
      if (http::EqualFold(name, "Transfer-Encoding")) {
        ++transferCount;
        forEachListElement(value, [this](std::string_view coding) {
          ++transferCodings;
          if (!http::EqualFold(coding, "chunked")) transferOnlyChunked = false;
        });
      }
      break;
    default:
      break;
  }
  return HeadError::None;
}

HeadError RequestHeadParser::finish(std::string_view data) {
  const std::string_view method = head.method.In(data);
  if (head.ProtoAtLeast(1, 1) && hostCount == 0 && !head.h2Preface && method != "CONNECT")
    return HeadError::MissingHost;
  if (hostCount > 1 || (hostCount == 1 && !validHostValue(host.In(data))))
    return HeadError::MalformedHost;

  if (transferCount > 0) {
    // Both framings at once is the classic request-smuggling shape; and HTTP/1.0 has no
    // chunked coding, so its framing cannot be trusted either (RFC 9112, section 6.1).
    if (lengthCount > 0 || !head.ProtoAtLeast(1, 1)) return HeadError::BadRequest;
    if (transferCodings != 1 || !transferOnlyChunked)
      return HeadError::UnsupportedTransferEncoding;
    head.body = BodyKind::Chunked;
  } else if (lengthCount > 0) {
    if (lengthInvalid) return HeadError::BadRequest;
    head.body = head.contentLength > 0 ? BodyKind::Length : BodyKind::None;
  }
  return HeadError::None;
}

}  // namespace morvane::http1
