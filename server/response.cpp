#include "server/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/http/sniff.hpp"
#include "server/buffer_pool.hpp"

namespace morvane::server {
namespace {

// 1xx, 204 and 304 responses never carry a body (RFC 9110, section 6.4.1).
bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendHex(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
}

// A field value goes out on one line whatever the handler put in it.
void appendSanitisedValue(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out += value;
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

bool isTokenText(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool hasCloseToken(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (http::EqualFold(t, "close")) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool parseDeclaredLength(std::string_view s, std::int64_t& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || s.size() > 18) return false;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// The sniffer's answer for the bytes it was last given on this thread. A poller gets
// the same body again and again; comparing 512 bytes costs far less than sniffing them.
std::string_view sniffContentType(std::string_view data) {
  thread_local struct {
    char data[http::kSniffLength];
    std::size_t size = 0;
    std::string_view type;
  } last;
  if (data.empty()) return http::DetectContentType(data);
  if (!last.type.empty() && data.size() == last.size && std::memcmp(data.data(), last.data, data.size()) == 0)
    return last.type;
  const std::string_view type = http::DetectContentType(data);
  std::memcpy(last.data, data.data(), data.size());
  last.size = data.size();
  last.type = type;
  return type;
}

// Appends pieces of bounded length with one capacity check for all of them.
// `most` must cover every piece put: numbers take up to 20 bytes.
class HeadAppender {
 public:
  HeadAppender(std::string& out, std::size_t most) : out_(out), at_(out.size()) {
    out_.resize(at_ + most);
  }
  ~HeadAppender() { out_.resize(at_); }
  HeadAppender(const HeadAppender&) = delete;
  HeadAppender& operator=(const HeadAppender&) = delete;

  void put(std::string_view s) {
    if (s.empty()) return;  // its data may be null, which memcpy must not see
    std::memcpy(out_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }
  void putNumber(std::uint64_t n) {
    auto [end, ec] = std::to_chars(out_.data() + at_, out_.data() + out_.size(), n);
    at_ = static_cast<std::size_t>(end - out_.data());
  }
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }

 private:
  std::string& out_;
  std::size_t at_;
};

constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

void FormatHTTPDate(std::time_t t, char out[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = (tm.tm_year + 1900) % 10000;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view CurrentHTTPDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[29];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    FormatHTTPDate(now, text);
    cachedSecond = now;
  }
  return {text, sizeof text};
}

void AppendErrorAnswer(std::string& out, HeadError error) {
  auto withReason = [&out](int code, std::string_view reason) {
    std::string_view text = StatusText(code);
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0) out += "HTTP/1.1 ";
      appendNumber(out, static_cast<std::uint64_t>(code));
      out += ' ';
      out += text;
      out += ": ";
      out += reason;
      if (pass == 0) out += kErrorFields;
    }
  };
  switch (error) {
    case HeadError::TooLarge:
      out += "HTTP/1.1 431 Request Header Fields Too Large";
      out += kErrorFields;
      out += "431 Request Header Fields Too Large";
      return;
    case HeadError::UnsupportedTransferEncoding:
      // The coding itself is not echoed back: it is the client's text.
      out += "HTTP/1.1 501 Not Implemented";
      out += kErrorFields;
      out += "Unsupported transfer encoding";
      return;
    case HeadError::MissingHost:
      return withReason(400, "missing required Host header");
    case HeadError::MalformedHost:
      return withReason(400, "malformed Host header");
    case HeadError::InvalidHeaderName:
      return withReason(400, "invalid header name");
    case HeadError::InvalidHeaderValue:
      return withReason(400, "invalid header value");
    case HeadError::UnsupportedVersion:
      return withReason(505, "unsupported protocol version");
    case HeadError::None:
    case HeadError::BadRequest:
      out += "HTTP/1.1 400 Bad Request";
      out += kErrorFields;
      out += "400 Bad Request";
      return;
  }
}

void Response::Reset(const ResponseContext& context) {
  out_.clear();
  context_ = context;
  header_.Clear();
  late_.Clear();
  status_ = 0;
  held_.clear();
  written_ = 0;
  declared_ = -1;
  headSent_ = false;
  chunked_ = false;
  closeAfter_ = false;
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  // A code that cannot make a status line is the handler's fault.
  status_ = (status < 100 || status > 999) ? 500 : status;
  if (const std::string* cl = header_.Get("Content-Length")) {
    std::int64_t n = 0;
    if (parseDeclaredLength(*cl, n)) declared_ = n;
  }
}

std::expected<std::size_t, Error> Response::Write(std::string_view body) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_))
    return std::unexpected(Error("http: request method or response status code does not allow body"));
  if (declared_ >= 0 && written_ + body.size() > static_cast<std::uint64_t>(declared_))
    return std::unexpected(Error("http: wrote more than the declared Content-Length"));
  written_ += body.size();
  // Held-back bytes live in a pooled buffer from the first write until Finish.
  if (!headSent_ && held_.empty() && held_.capacity() <= std::string().capacity()) held_ = TakeBuffer();
  if (context_.head) {
    // Nothing is sent; only what the content sniffer needs is kept.
    if (held_.size() < http::kSniffLength)
      held_.append(body.substr(0, http::kSniffLength - held_.size()));
    return body.size();
  }
  if (headSent_) {
    appendBody({}, body);
    return body.size();
  }
  if (held_.size() + body.size() <= kBodyHoldBack) {
    held_ += body;
    return body.size();
  }
  // Too long to hold back: the head goes out without a length.
  char prefix[http::kSniffLength];
  const std::size_t fromHeld = std::min(held_.size(), sizeof prefix);
  std::memcpy(prefix, held_.data(), fromHeld);
  const std::size_t fromBody = std::min(body.size(), sizeof prefix - fromHeld);
  std::memcpy(prefix + fromHeld, body.data(), fromBody);
  writeHead(false, false, std::string_view(prefix, fromHeld + fromBody));
  appendBody(held_, body);
  GiveBuffer(held_);
  return body.size();
}

void Response::appendBody(std::string_view first, std::string_view second) {
  const std::size_t n = first.size() + second.size();
  if (n == 0) return;  // an empty chunk would end the body
  if (chunked_) {
    appendHex(out_, n);
    out_ += "\r\n";
  }
  out_ += first;
  out_ += second;
  if (chunked_) out_ += "\r\n";
}

void Response::writeHead(bool complete, bool mustClose, std::string_view sniffData) {
  const bool allowed = bodyAllowed(status_);

  // Length: the handler's own, or the held-back body's when the response is complete.
  std::int64_t length = declared_;
  if (length < 0 && complete && allowed && !(context_.head && written_ == 0) &&
      written_ <= kBodyHoldBack)
    length = static_cast<std::int64_t>(written_);
  if (complete && declared_ >= 0 && allowed && !context_.head &&
      written_ != static_cast<std::uint64_t>(declared_))
    closeAfter_ = true;  // short of what it promised: only closing ends the body

  std::string_view contentType;
  if (allowed && written_ > 0 && !header_.Has("Content-Type"))
    contentType = sniffContentType(sniffData.substr(0, http::kSniffLength));

  closeAfter_ = closeAfter_ || mustClose || context_.wantsClose;
  if (const std::string* c = header_.Get("Connection"); c && hasCloseToken(*c)) closeAfter_ = true;
  bool keepAlive10 = false;
  if (!context_.http11) {
    // HTTP/1.0 keeps the connection only when asked and when the body's end is known.
    if (!closeAfter_ && context_.wantsKeepAlive10 && (length >= 0 || context_.head || !allowed))
      keepAlive10 = true;
    else
      closeAfter_ = true;
  }
  if (!complete && length < 0 && allowed && !context_.head) {
    if (context_.http11)
      chunked_ = true;
    else
      closeAfter_ = true;  // the body ends where the connection does
  }

  const std::string_view statusText = StatusText(status_);
  {
    HeadAppender head(out_, 9 + 20 + 1 + statusText.size() + 2);
    head.put("HTTP/1.1 ");
    head.putNumber(static_cast<std::uint64_t>(status_));
    head.put(" ");
    head.put(statusText);
    head.put("\r\n");
  }
  bool handlerConnection = false;
  for (const auto& [name, value] : header_.Lines()) {
    if (!isTokenText(name)) continue;
    // Framing fields are the server's own.
    if (http::EqualFold(name, "Content-Length") || http::EqualFold(name, "Transfer-Encoding"))
      continue;
    if (http::EqualFold(name, "Connection")) {
      if (closeAfter_ && context_.http11) continue;
      handlerConnection = true;
    }
    out_ += name;
    out_ += ": ";
    appendSanitisedValue(out_, value);
    out_ += "\r\n";
  }
  const bool addDate = !header_.Has("Date");
  const std::string_view date = addDate ? date_() : std::string_view();
  // Every field the server adds, in one go: each is short and of bounded length.
  HeadAppender head(out_, 8 + date.size() + 40 + 16 + contentType.size() + 24 + 32 + 2);
  if (addDate) head.field("Date", date);
  if (length >= 0) {
    head.put("Content-Length: ");
    head.putNumber(static_cast<std::uint64_t>(length));
    head.put("\r\n");
  }
  if (!contentType.empty()) head.field("Content-Type", contentType);
  if (closeAfter_ && context_.http11)
    head.field("Connection", "close");
  else if (keepAlive10 && !handlerConnection)
    head.field("Connection", "keep-alive");
  if (chunked_) head.field("Transfer-Encoding", "chunked");
  head.put("\r\n");
  headSent_ = true;
}

bool Response::Finish(bool mustClose) {
  if (status_ == 0) WriteHeader(200);
  if (!headSent_) {
    writeHead(true, mustClose, held_);
    if (!context_.head && bodyAllowed(status_)) out_ += held_;
    GiveBuffer(held_);
    return closeAfter_;
  }
  if (chunked_) out_ += "0\r\n\r\n";
  if (declared_ >= 0 && written_ < static_cast<std::uint64_t>(declared_)) closeAfter_ = true;
  closeAfter_ = closeAfter_ || mustClose;
  return closeAfter_;
}

}  // namespace morvane::server
