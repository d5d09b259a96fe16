#include "server/response.hpp"

#include <charconv>

#include "internal/clock/clock.hpp"
#include "server/buffer_pool.hpp"

namespace morvane::server {
namespace {

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return {};
  }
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
  // Status and reason form both the status line and the body.
  auto withReason = [&out](std::string_view status, std::string_view reason) {
    for (std::string_view after : {kErrorFields, std::string_view()}) {
      if (!after.empty()) out += "HTTP/1.1 ";
      out += status;
      out += ": ";
      out += reason;
      out += after;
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
      return withReason("400 Bad Request", "missing required Host header");
    case HeadError::MalformedHost:
      return withReason("400 Bad Request", "malformed Host header");
    case HeadError::InvalidHeaderName:
      return withReason("400 Bad Request", "invalid header name");
    case HeadError::InvalidHeaderValue:
      return withReason("400 Bad Request", "invalid header value");
    case HeadError::UnsupportedVersion:
      return withReason("505 HTTP Version Not Supported", "unsupported protocol version");
    case HeadError::None:
    case HeadError::BadRequest:
      out += "HTTP/1.1 400 Bad Request";
      out += kErrorFields;
      out += "400 Bad Request";
      return;
  }
}

int ErrorAnswerStatus(HeadError error) {
  switch (error) {
    case HeadError::TooLarge: return 431;
    case HeadError::UnsupportedTransferEncoding: return 501;
    case HeadError::UnsupportedVersion: return 505;
    default: return 400;
  }
}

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

}  // namespace morvane::server
