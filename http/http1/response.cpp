#include "http/http1/response.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/clock.hpp"

namespace morvane::http1 {
namespace {

// The answers to refused heads. The status line is "HTTP/1.1 ", the code, its text and,
// where there is a reason, ": " and the reason; the body is `body`, or else the status
// line after "HTTP/1.1 ".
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

const Refusal& refusalFor(HeadError error) {
  return *std::find_if(std::begin(kRefusals), std::end(kRefusals), [error](const Refusal& r) { return r.error == error; });
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

void FormatHTTPDate(std::time_t t, char out[30]) {
  // The civil calendar of <chrono>, by arithmetic: strftime costs more than the rest of
  // the answer's framing together, and gmtime_r takes the time zone's lock.
  using namespace std::chrono;
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const sys_seconds time{seconds(t)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const int year = static_cast<int>(date.year());
  const auto two = [](char* o, long v) {
    o[0] = static_cast<char>('0' + v / 10);
    o[1] = static_cast<char>('0' + v % 10);
  };
  // The layout, then the fields over it.
  std::memcpy(out, "Thu, 01 Jan 1970 00:00:00 GMT", 30);
  std::memcpy(out, kDays + 3 * weekday(day).c_encoding(), 3);
  two(out + 5, static_cast<unsigned>(date.day()));
  std::memcpy(out + 8, kMonths + 3 * (static_cast<unsigned>(date.month()) - 1), 3);
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  two(out + 17, clock.hours().count());
  two(out + 20, clock.minutes().count());
  two(out + 23, clock.seconds().count());
}

void AppendErrorAnswer(std::string& out, HeadError error) {
  const Refusal& refusal = refusalFor(error);
  out += "HTTP/1.1 ";
  const std::size_t statusFrom = out.size();
  out += std::to_string(refusal.status);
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

void Response::Reset(bool headRequest) {
  header.Clear();
  status = 0;
  head = headRequest;
  length = 0;
  contentType = {};
  stream.reset();
  streamed = false;
}

void Response::StartStream(std::shared_ptr<http::Stream> source, std::string_view type) {
  if (status == 0) status = 200;
  contentType = type;
  length = 0;
  body.clear();
  streamed = true;
  // HEAD learns what a GET would start, without the stream.
  if (!head) stream = std::move(source);
}

void AppendPiece(std::string& out, std::string_view piece, bool chunked) {
  if (piece.empty()) return;
  if (!chunked) {
    out += piece;
    return;
  }
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, piece.size(), 16);
  out.append(digits, end);
  out += "\r\n";
  out += piece;
  out += "\r\n";
}

std::expected<std::size_t, Error> Response::Write(std::string_view bytes, std::string_view type) {
  if (status == 0) status = 200;
  if (!type.empty()) contentType = type;
  length += bytes.size();
  if (!head) body += bytes;
  return bytes.size();
}

void Response::AppendTo(std::string& out, bool http11, bool close) {
  if (status == 0) status = 200;
  char date[kHTTPDateSize + 1];
  FormatHTTPDate(clock::WallSeconds(clock::WallNow()), date);
  out.reserve(out.size() + 256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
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
  out.append(date, kHTTPDateSize);
  out += "\r\n";
  // A HEAD answer states the length of the body it leaves out, when there is one; a
  // long-lived answer has none, and goes in chunks over HTTP/1.1. 1xx, 204 and 304
  // answers have no body and say no length.
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!streamed && !bodiless && (!head || length > 0)) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  if (streamed && http11 && !head) out += "Transfer-Encoding: chunked\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  // HTTP/1.0 closes after each answer unless told otherwise.
  if (close && http11) out += "Connection: close\r\n";
  if (!close && !http11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  out += body;
  // An idle connection holds no body.
  std::string().swap(body);
}

}  // namespace morvane::http1
