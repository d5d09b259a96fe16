#include "server/http1/response.hpp"

#include <charconv>

#include "internal/clock/clock.hpp"
#include "server/http1/buffer_pool.hpp"

namespace morvane::http1 {
namespace {

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The server's own answers to the heads it refuses, one row per HeadError after None,
// in its order. The status line is "HTTP/1.1 ", the code, its text and, where there is
// a reason, ": " and the reason; the body is `body`, or else the status line's text
// after "HTTP/1.1 ".
struct Refusal {
  HeadError error;
  int status;
  std::string_view reason;
  std::string_view body;
};
constexpr Refusal kRefusals[] = {
    {HeadError::TooLarge, 431, {}, {}},
    // The coding itself is not echoed back: it is the client's text.
    {HeadError::UnsupportedTransferEncoding, 501, {}, "Unsupported transfer encoding"},
    {HeadError::MissingHost, 400, "missing required Host header", {}},
    {HeadError::MalformedHost, 400, "malformed Host header", {}},
    {HeadError::InvalidHeaderName, 400, "invalid header name", {}},
    {HeadError::InvalidHeaderValue, 400, "invalid header value", {}},
    {HeadError::UnsupportedVersion, 505, "unsupported protocol version", {}},
    {HeadError::BadRequest, 400, {}, {}},
};
static_assert([] {
  for (std::size_t i = 0; i < std::size(kRefusals); ++i)
    if (static_cast<std::size_t>(kRefusals[i].error) != i + 1) return false;
  return static_cast<std::size_t>(HeadError::BadRequest) == std::size(kRefusals);
}());

const Refusal& refusalFor(HeadError error) { return kRefusals[static_cast<std::size_t>(error) - 1]; }

// The reason phrases of the status codes this server answers with.
struct StatusName {
  int code;
  std::string_view text;
};
constexpr StatusName kStatusTexts[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

std::string_view StatusText(int code) {
  for (const StatusName& s : kStatusTexts)
    if (s.code == code) return s.text;
  return {};
}

void FormatHTTPDate(std::time_t t, char out[30]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The service never leaves the C locale, whose day and month names these are.
  std::strftime(out, 30, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

std::string_view CurrentHTTPDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[30];
  const std::time_t now = clock::WallSeconds(clock::WallNow());
  if (now != cachedSecond) {
    FormatHTTPDate(now, text);
    cachedSecond = now;
  }
  return {text, 29};
}

void AppendErrorAnswer(std::string& out, HeadError error) {
  const Refusal& refusal = refusalFor(error);
  out += "HTTP/1.1 ";
  const std::size_t statusFrom = out.size();
  appendNumber(out, static_cast<std::size_t>(refusal.status));
  out += ' ';
  out += StatusText(refusal.status);
  if (!refusal.reason.empty()) {
    out += ": ";
    out += refusal.reason;
  }
  const std::size_t statusEnd = out.size();
  out += "\r\nContent-Type: ";
  out += http::kPlainText;
  out += "\r\nConnection: close\r\n\r\n";
  if (refusal.body.empty())
    out.append(out, statusFrom, statusEnd - statusFrom);
  else
    out += refusal.body;
}

int ErrorAnswerStatus(HeadError error) { return refusalFor(error).status; }

Response::~Response() { GiveBuffer(body); }

void Response::Reset(bool headRequest) {
  header.Clear();
  status = 0;
  head = headRequest;
  length = 0;
  contentType = {};
}

void Response::WriteHeader(int code) {
  if (status == 0) status = code;
}

std::expected<std::size_t, Error> Response::Write(std::string_view bytes, std::string_view type) {
  if (status == 0) status = 200;
  if (!type.empty()) contentType = type;
  length += bytes.size();
  if (!head && !bytes.empty()) {
    // Held in a pooled buffer from the first write until the answer is framed.
    if (body.capacity() <= std::string().capacity()) body = TakeBuffer();
    body += bytes;
  }
  return bytes.size();
}

void Response::AppendTo(std::string& out, bool http11, bool close) {
  if (status == 0) status = 200;
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  for (const auto& [name, value] : header.Lines()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += CurrentHTTPDate();
  out += "\r\n";
  // A HEAD answer states the length of the body it leaves out, when there is one.
  if (!head || length > 0) {
    out += "Content-Length: ";
    appendNumber(out, length);
    out += "\r\n";
  }
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  if (close && http11) out += "Connection: close\r\n";
  // HTTP/1.0 closes after each answer unless told otherwise.
  if (!close && !http11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  out += body;
  GiveBuffer(body);
}

}  // namespace morvane::http1
