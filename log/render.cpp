#include "log/render.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace morvane::log::detail {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view terminalText;
  std::string_view colour;
};

constexpr std::array<LevelInfo, 7> kLevels{{
    {"panic", "PANI", "31"},
    {"fatal", "FATA", "31"},
    {"error", "ERRO", "31"},
    {"warning", "WARN", "33"},
    {"info", "INFO", "36"},
    {"debug", "DEBU", "37"},
    {"trace", "TRAC", "37"},
}};

const LevelInfo& info(Level level) {
  auto index = static_cast<std::size_t>(level);
  return kLevels[index < kLevels.size() ? index : kLevels.size() - 1];
}

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kMessageWidth = 44;
constexpr std::string_view kClashPrefix = "fields.";

constexpr bool isSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Byte classes as tables: the quoting rule looks at every byte of every line.
template <typename Test>
constexpr std::array<bool, 256> byteTable(Test test) {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = test(static_cast<unsigned char>(c));
  return table;
}
constexpr auto kSafe = byteTable(isSafe);
// Bytes written unchanged between the quotes: printable ASCII except '"' and '\\'.
constexpr auto kVerbatim = byteTable([](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4) with its code
// point, or 0 when the first byte does not start one: overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are all rejected.
std::size_t decodeUTF8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return length;
}

// Letters, marks, numbers, punctuation and symbols.
bool isPrintableNonASCII(char32_t cp) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

// Eight bytes at a time: true when none of them needs an escape (below 0x20, 0x7F and
// above, '"' or '\\'). No carry crosses a byte in any of the sums.
bool allVerbatim(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  if (((w | ((w & ~kHigh) + kOnes)) & kHigh) != 0) return false;  // 0x7F and above
  if ((~(w + kOnes * 0x60) & kHigh) != 0) return false;           // below 0x20
  const auto hasZero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  return !hasZero(w ^ (kOnes * '"')) && !hasZero(w ^ (kOnes * '\\'));
}

// The end of the run of bytes from `i` on that are written without escapes.
std::size_t verbatimEnd(std::string_view value, std::size_t i) {
  while (i + 8 <= value.size()) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    if (!allVerbatim(w)) break;
    i += 8;
  }
  while (i < value.size() && kVerbatim[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

void appendEscaped(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    // Runs of bytes that need no escape go out in one append.
    const std::size_t end = verbatimEnd(value, i);
    out.append(value.data() + i, end - i);
    i = end;
    if (i == value.size()) break;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        appendHex(out, "\\x", c, 2);
      }
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = decodeUTF8(value.substr(i), cp);
    if (length == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (isPrintableNonASCII(cp)) {
      out.append(value.substr(i, length));
    } else if (cp <= 0xFFFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);
    }
    i += length;
  }
  out += '"';
}

void appendDigits(std::string& out, long long value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every long long
  const auto count = static_cast<int>(end - digits);
  const bool negative = value < 0;
  if (negative) out += '-';
  const char* first = negative ? digits + 1 : digits;
  for (int pad = width - static_cast<int>(end - first); pad > 0; --pad) out += '0';
  out.append(first, static_cast<std::size_t>(count - (negative ? 1 : 0)));
}

// A field with the key it is written under: keys that would collide with the fixed
// ones get "fields." in front.
struct KeyedField {
  bool prefixed;
  const Field* field;

  std::size_t size() const { return (prefixed ? kClashPrefix.size() : 0) + field->key.size(); }
  unsigned char at(std::size_t i) const {
    if (prefixed) {
      if (i < kClashPrefix.size()) return static_cast<unsigned char>(kClashPrefix[i]);
      i -= kClashPrefix.size();
    }
    return static_cast<unsigned char>(field->key[i]);
  }
};

bool keyLess(const KeyedField& a, const KeyedField& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.at(i) != b.at(i)) return a.at(i) < b.at(i);
  }
  return a.size() < b.size();
}

bool keyEqual(const KeyedField& a, const KeyedField& b) { return !keyLess(a, b) && !keyLess(b, a); }

// The fields in the order they are written, sorted without allocating for the few
// fields a line carries. Fields are a map: of fields written under the same key, the
// one given last wins.
class SortedFields {
 public:
  explicit SortedFields(std::span<const Field> fields) {
    KeyedField* items = inline_.data();
    if (fields.size() > inline_.size()) {
      heap_.resize(fields.size());
      items = heap_.data();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view key = fields[i].key;
      items[i] = {key == "time" || key == "level" || key == "msg", &fields[i]};
    }
    if (fields.size() <= inline_.size()) {
      // Insertion sort: stable like std::stable_sort, without its temporary buffer.
      for (std::size_t i = 1; i < fields.size(); ++i) {
        const KeyedField item = items[i];
        std::size_t j = i;
        for (; j > 0 && keyLess(item, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = item;
      }
    } else {
      std::stable_sort(items, items + fields.size(), keyLess);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i + 1 < fields.size() && keyEqual(items[i], items[i + 1])) continue;
      items[kept++] = items[i];
    }
    items_ = std::span<const KeyedField>(items, kept);
  }

  std::span<const KeyedField> Items() const { return items_; }

 private:
  std::array<KeyedField, 8> inline_{};
  std::vector<KeyedField> heap_;
  std::span<const KeyedField> items_;
};

void appendKey(std::string& out, const KeyedField& item) {
  if (item.prefixed) out += kClashPrefix;
  out += item.field->key;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  const bool bare = std::all_of(value.begin(), value.end(),
                                [](char c) { return kSafe[static_cast<unsigned char>(c)]; });
  if (bare) {
    out += value;
  } else {
    appendEscaped(out, value);
  }
}

void AppendTimeText(std::string& out, std::time_t seconds) {
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) {
    // Out of the range of the zone's rules: UTC still gives a true time.
    if (gmtime_r(&seconds, &tm) == nullptr) tm = std::tm{};
    tm.tm_gmtoff = 0;
  }
  appendDigits(out, tm.tm_year + 1900LL, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decodeUTF8(text.substr(i), cp);
    i += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

void RenderPlain(std::string& out, Level level, std::time_t seconds, std::string_view message,
                 std::span<const Field> fields) {
  std::string timeText;
  AppendTimeText(timeText, seconds);
  RenderPlain(out, level, timeText, message, fields);
}

void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const Field> fields) {
  // The time text always holds ':' and never needs escaping, so it is quoted directly.
  out += "time=\"";
  out += timeText;
  out += "\" level=";
  AppendQuoted(out, info(level).name);
  if (!message.empty()) {
    out += " msg=";
    AppendQuoted(out, message);
  }
  const SortedFields sorted(fields);
  for (const KeyedField& item : sorted.Items()) {
    out += ' ';
    appendKey(out, item);
    out += '=';
    AppendQuoted(out, item.field->value);
  }
  out += '\n';
}

void RenderTerminal(std::string& out, Level level, std::int64_t elapsedSeconds,
                    std::string_view message, std::span<const Field> fields) {
  const LevelInfo& li = info(level);
  out += "\x1b[";
  out += li.colour;
  out += 'm';
  out += li.terminalText;
  out += "\x1b[0m[";
  appendDigits(out, elapsedSeconds, 4);
  out += "] ";
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  for (std::size_t n = CountCodePoints(message); n < kMessageWidth; ++n) out += ' ';
  out += ' ';
  const SortedFields sorted(fields);
  for (const KeyedField& item : sorted.Items()) {
    out += " \x1b[";
    out += li.colour;
    out += 'm';
    appendKey(out, item);
    out += "\x1b[0m=";
    AppendQuoted(out, item.field->value);
  }
  out += '\n';
}

}  // namespace morvane::log::detail

namespace morvane::log {

std::string_view LevelName(Level level) { return detail::info(level).name; }

}  // namespace morvane::log
