#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "base/text.hpp"

namespace morvane::http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using text::HexDigitValue;

bool isUpperHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Bytes a path carries unescaped (RFC 3986: unreserved, sub-delims, ":", "@", and "/").
// Every other byte of a decoded path is written as "%" and two upper-case hex digits.
constexpr bool pathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':             // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// As a table: every byte of every request target is looked up.
constexpr std::array<bool, 256> kPathChar = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = pathChar(static_cast<unsigned char>(c));
  return t;
}();

bool isPathChar(unsigned char c) { return kPathChar[c]; }

// The end of the run of path bytes from `i` on.
std::size_t pathRunEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && kPathChar[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void appendEncodedPath(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = pathRunEnd(path, i);
    out.append(path.data() + i, end - i);
    if (end == path.size()) break;
    const auto c = static_cast<unsigned char>(path[end]);
    const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
    out.append(escape, 3);
    i = end + 1;
  }
}

// True when every raw byte of `raw` is a path byte or part of a percent-escape:
// `raw` then encodes its decoded form validly, though perhaps not in the standard way.
bool isValidEncoding(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (raw.size() - i < 3) return false;
      if (HexDigitValue(static_cast<unsigned char>(raw[i + 1])) < 0 ||
          HexDigitValue(static_cast<unsigned char>(raw[i + 2])) < 0)
        return false;
      i += 2;
    } else if (!isPathChar(c)) {
      return false;
    }
  }
  return true;
}

Error malformedEscape(std::string_view rest) {
  std::string text = "malformed percent-escape \"";
  text += rest.substr(0, 3);
  text += "\" in request target";
  return Error(std::move(text));
}

// Decodes the path as sent into u.Path and keeps it in u.RawPath when it is not the
// standard encoding of the decoded path (an escape where none is needed, lower-case
// hex digits, or a raw byte that the standard encoding would escape).
std::expected<void, Error> setPath(URL& u, std::string_view raw) {
  u.Path.clear();
  u.Path.reserve(raw.size());
  bool standard = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A run of path bytes is copied whole; it is standard as it stands.
    if (const std::size_t end = pathRunEnd(raw, i); end > i) {
      u.Path.append(raw.data() + i, end - i);
      i = end - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c != '%') {
      standard = false;
      u.Path += static_cast<char>(c);
      continue;
    }
    if (raw.size() - i < 3) return std::unexpected(malformedEscape(raw.substr(i)));
    const auto h = static_cast<unsigned char>(raw[i + 1]);
    const auto l = static_cast<unsigned char>(raw[i + 2]);
    const int hv = HexDigitValue(h), lv = HexDigitValue(l);
    if (hv < 0 || lv < 0) return std::unexpected(malformedEscape(raw.substr(i)));
    const auto decoded = static_cast<unsigned char>(hv << 4 | lv);
    standard = standard && !isPathChar(decoded) && isUpperHex(h) && isUpperHex(l);
    u.Path += static_cast<char>(decoded);
    i += 2;
  }
  if (standard) {
    u.RawPath.clear();
  } else {
    u.RawPath.assign(raw);
  }
  return {};
}

void setQuery(URL& u, std::string_view rest) {
  // `rest` is what follows the path: empty, or "?" and the query.
  u.ForceQuery = rest.size() == 1;
  u.RawQuery.assign(rest.empty() ? rest : rest.substr(1));
}

bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

Error hostError(std::string_view what) {
  return Error(std::string(what) + " in host of request target");
}

// Bytes of `s` that are `allowed` or part of a well-formed percent-escape.
template <typename Allowed>
std::expected<void, Error> checkEscaped(std::string_view s, Allowed allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (s.size() - i < 3 || HexDigitValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
          HexDigitValue(static_cast<unsigned char>(s[i + 2])) < 0)
        return std::unexpected(malformedEscape(s.substr(i)));
      i += 2;
    } else if (!allowed(c)) {
      return std::unexpected(hostError("invalid character"));
    }
  }
  return {};
}

// What stands between the brackets of an IP literal: an IPv6 address, perhaps with a
// zone ("%25" and the zone's name, RFC 6874), or a future form ("v1.x").
std::expected<void, Error> checkIPLiteral(std::string_view ip) {
  if (!ip.empty() && (ip[0] == 'v' || ip[0] == 'V')) {
    // "v", hex digits, ".", then at least one more byte.
    const std::size_t dot = ip.find('.');
    bool ok = dot != std::string_view::npos && dot > 1 && dot + 1 < ip.size();
    for (std::size_t i = 1; ok && i < dot; ++i) ok = HexDigitValue(static_cast<unsigned char>(ip[i])) >= 0;
    for (std::size_t i = dot + 1; ok && i < ip.size(); ++i) {
      const auto c = static_cast<unsigned char>(ip[i]);
      ok = isUnreserved(c) || isSubDelim(c) || c == ':';
    }
    if (!ok) return std::unexpected(hostError("invalid IP literal"));
    return {};
  }
  std::string_view address = ip;
  if (const std::size_t zone = ip.find('%'); zone != std::string_view::npos) {
    if (ip.substr(zone, 3) != "%25" || zone + 3 == ip.size())
      return std::unexpected(hostError("invalid IP literal"));
    if (auto ok = checkEscaped(ip.substr(zone + 3), isUnreserved); !ok)
      return std::unexpected(hostError("invalid IP literal"));
    address = ip.substr(0, zone);
  }
  in6_addr parsed;
  if (address.size() >= INET6_ADDRSTRLEN ||
      inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1)
    return std::unexpected(hostError("invalid IP literal"));
  return {};
}

// An authority without user information (RFC 3986, section 3.2): a host that is an IP
// literal in brackets or a registered name (an IPv4 address is one too), then
// perhaps ":" and a port of digits only. An empty host is refused, as the http
// scheme asks.
std::expected<void, Error> checkAuthority(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(hostError("missing ']'"));
    if (auto ok = checkIPLiteral(authority.substr(1, close - 1)); !ok) return ok;
    port = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return std::unexpected(Error("missing host in request target"));
    if (auto ok = checkEscaped(host, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); }); !ok)
      return ok;
  }
  // What follows the host: nothing, or ":" and the port's digits.
  bool portOK = port.empty() || port[0] == ':';
  for (std::size_t i = 1; portOK && i < port.size(); ++i) portOK = port[i] >= '0' && port[i] <= '9';
  if (!portOK) return std::unexpected(Error("invalid port \"" + std::string(port) + "\" after host in request target"));
  return {};
}

// Length of a scheme at the start of `s` ("http"), or 0 when there is none.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return 0;
  std::size_t n = 1;
  while (n < s.size() &&
         (isAlnum(static_cast<unsigned char>(s[n])) || s[n] == '+' || s[n] == '-' || s[n] == '.'))
    ++n;
  return n;
}

std::expected<void, Error> checkTargetBytes(std::string_view target) {
  if (target.empty()) return std::unexpected(Error("empty request target"));
  // A loop the compiler vectorises answers the usual case; the byte at fault is
  // looked for only when there is one.
  unsigned char bad = 0;
  for (unsigned char c : target) bad |= static_cast<unsigned char>((c <= 0x20) | (c == 0x7F));
  if (bad == 0) return {};
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(Error("invalid control character in request target"));
    if (c == ' ') return std::unexpected(Error("invalid space in request target"));
  }
  return {};
}

}  // namespace

void URL::AppendEscapedPath(std::string& out) const {
  if (!RawPath.empty() && isValidEncoding(RawPath)) {
    out += RawPath;
  } else {
    appendEncodedPath(out, Path);
  }
}

void URL::AppendString(std::string& out) const {
  if (!Scheme.empty()) {
    out += Scheme;
    out += "://";
  }
  out += Host;
  AppendEscapedPath(out);
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
}

std::string_view URLText(const Request& r, std::string& scratch) {
  // An empty RawPath says the path as sent is the standard encoding of Url.Path, which
  // is its escaped form too; the query follows as sent.
  if (r.Target.starts_with('/') && r.Url.RawPath.empty()) return r.Target;
  scratch.clear();
  r.Url.AppendString(scratch);
  return scratch;
}

std::expected<void, Error> ParseRequestURI(std::string_view target, URL& u) {
  if (auto ok = checkTargetBytes(target); !ok) return std::unexpected(ok.error());
  u.Scheme.clear();
  u.Host.clear();
  if (target == "*") {
    u.Path = "*";
    u.RawPath.clear();
    u.RawQuery.clear();
    u.ForceQuery = false;
    return {};
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority, then path and query.
    const std::size_t n = schemeLength(target);
    if (n == 0 || target.substr(n, 3) != "://")
      return std::unexpected(Error("invalid request target"));
    u.Scheme.assign(target.substr(0, n));
    for (char& c : u.Scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    rest = target.substr(n + 3);
    const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, end);
    // Credentials before "@" are dropped: they have no use here and must not be logged.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (auto ok = checkAuthority(authority); !ok) return std::unexpected(ok.error());
    u.Host.assign(authority);
    rest.remove_prefix(end);
  }
  const std::size_t q = std::min(rest.find('?'), rest.size());
  if (auto ok = setPath(u, rest.substr(0, q)); !ok) return std::unexpected(ok.error());
  setQuery(u, rest.substr(q));
  return {};
}


std::expected<URL, Error> ParseAuthorityForm(std::string_view target) {
  if (auto ok = checkTargetBytes(target); !ok) return std::unexpected(ok.error());
  if (auto ok = checkAuthority(target); !ok) return std::unexpected(ok.error());
  URL u;
  u.Host.assign(target);
  return u;
}

}  // namespace morvane::http
