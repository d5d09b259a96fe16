#pragma once

// Texts that several parts of the service write the same way: quoted values,
// hexadecimal digits, code point counts and the system's error messages. Pure
// functions, safe from any thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::text {

// Hexadecimal digits as the log's escapes write them. (Percent-escapes in URLs take
// upper case, as their standard recommends.)
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `prefix` and the `digits` lowest hexadecimal digits of `value`:
// AppendHex(out, "\\u", 0xa0, 4) appends "\u00a0".
void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits);

// Appends `value` between double quotes, escaped character by character: '"' and '\'
// get a backslash; printable characters (ASCII space to '~', and the letters, marks,
// numbers, punctuation and symbols of Unicode) stay as they are; \a \b \f \n \r \t \v
// by name; other ASCII controls and DEL as \xhh; other code points as \uhhhh or
// \Uhhhhhhhh; each byte outside valid UTF-8 as \xhh.
void AppendQuoted(std::string& out, std::string_view value);

// The same as a new string.
std::string Quote(std::string_view value);

// True when AppendQuoted writes `value` unchanged between its quotes: printable ASCII
// without '"' and '\'.
bool Verbatim(std::string_view value);

// Code points in `text`; each byte that is not part of valid UTF-8 counts as one.
std::size_t CountCodePoints(std::string_view text);

// An IPv4 endpoint as the log lines and errors write it: "192.0.2.1:8080", or ":8080"
// without a host.
std::string EndpointText(std::optional<in_addr> host, std::uint16_t port);

// A socket's address the same way; IPv6 in brackets: "[::1]:8080".
std::string EndpointText(const sockaddr& address);

// `message` with its first letter in lower case, as the service's error texts begin:
// "Name or service not known" becomes "name or service not known".
std::string LowerFirst(std::string message);

// The system's message for an error number with its first letter in lower case
// ("address already in use"), or "errno N" for a number without a message.
std::string SystemErrorText(int errnum);

}  // namespace morvane::text
