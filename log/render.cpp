/*
 * Turns a log entry into one line of text: key=value pairs in the plain form, or a coloured,
 * padded line for a terminal. Both renderers append to the caller's string, pass their fields
 * through SortedFields, which settles order, renamed keys and duplicates, and write field values
 * through AppendValue. A message with placeholders is built by Format first, and its result can be
 * handed to RenderPlain as `verbatim` to spare the message a scan for escapes. Nothing is kept
 * between calls.
 */
#include "log/render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace morvane::log::detail {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view terminalText;
  std::string_view colour;
};

// Indexed by Level.
constexpr std::array<LevelInfo, 6> kLevels{{
    {"fatal", "FATA", "31"},
    {"error", "ERRO", "31"},
    {"warning", "WARN", "33"},
    {"info", "INFO", "36"},
    {"debug", "DEBU", "37"},
    {"trace", "TRAC", "37"},
}};

// A level inserted before Trace without its own row stops the build. Only the count is checked, so
// the order of the rows must be kept in step with the enum by hand.
static_assert(kLevels.size() == static_cast<std::size_t>(Level::Trace) + 1);

const LevelInfo& info(Level level) { return kLevels[static_cast<std::size_t>(level)]; }

constexpr std::size_t kMessageWidth = 44;
constexpr std::string_view kClashPrefix = "fields.";

// Space, '=', ':', the double quote and bytes above 0x7f are left out, so a value holding one of
// them is quoted and the pairs on a line stay separable.
constexpr bool isSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// The quoting rule looks at every byte of every value.
constexpr auto kSafe = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = isSafe(static_cast<unsigned char>(c));
  return table;
}();

// `width` is the least number of digits, the sign not counted: -5 at width 4 gives "-0005", and
// 12345 at width 4 keeps all five.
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
  // Reads the written key without building it: for a prefixed "msg", at(6) is '.' and at(7) is
  // 'm'.
  unsigned char at(std::size_t i) const {
    if (prefixed) {
      if (i < kClashPrefix.size()) return static_cast<unsigned char>(kClashPrefix[i]);
      i -= kClashPrefix.size();
    }
    return static_cast<unsigned char>(field->key[i]);
  }
};

// Bytes compare unsigned, so 0xc3 sorts after 'z' even where char is signed. When one key begins
// the other, the shorter comes first.
bool keyLess(const KeyedField& a, const KeyedField& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.at(i) != b.at(i)) return a.at(i) < b.at(i);
  }
  return a.size() < b.size();
}

// A plain "fields.msg" and a prefixed "msg" are equal here, since both are written the same.
bool keyEqual(const KeyedField& a, const KeyedField& b) { return !keyLess(a, b) && !keyLess(b, a); }

// The fields in the order they are written, sorted without allocating for the few
// fields a line carries. Fields are a map: of fields written under the same key, the
// one given last wins.
class SortedFields {
 public:
  // Holds pointers to the caller's fields, which must outlive this object. `items` points into the
  // object's own storage, so use it in place and don't copy it.
  explicit SortedFields(std::span<const Field> fields) {
    KeyedField* work = inlineItems.data();
    if (fields.size() > inlineItems.size()) {
      heapItems.resize(fields.size());
      work = heapItems.data();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view key = fields[i].key;
      work[i] = {key == "time" || key == "level" || key == "msg", &fields[i]};
    }
    if (fields.size() <= inlineItems.size()) {
      // Insertion sort: stable like std::stable_sort, without its temporary buffer.
      for (std::size_t i = 1; i < fields.size(); ++i) {
        const KeyedField item = work[i];
        std::size_t j = i;
        // Moves past strictly greater keys only, so equal keys keep the order they were given in;
        // the pass below relies on that.
        for (; j > 0 && keyLess(item, work[j - 1]); --j) work[j] = work[j - 1];
        work[j] = item;
      }
    } else {
      std::stable_sort(work, work + fields.size(), keyLess);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Equal keys are now neighbours, so dropping each one that is followed by its equal leaves
      // the last given. `kept` never passes i, so the entries can be moved down in place.
      if (i + 1 < fields.size() && keyEqual(work[i], work[i + 1])) continue;
      work[kept++] = work[i];
    }
    items = std::span<const KeyedField>(work, kept);
  }

  std::span<const KeyedField> Items() const { return items; }

 private:
  std::array<KeyedField, 8> inlineItems{};
  std::vector<KeyedField> heapItems;
  std::span<const KeyedField> items;
};

void appendKey(std::string& out, const KeyedField& item) {
  if (item.prefixed) out += kClashPrefix;
  out += item.field->key;
}

// True for an empty value as well, which is why an empty field ends in a bare '='.
bool isBare(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return kSafe[static_cast<unsigned char>(c)]; });
}

// The line up to the level's value: the time text always holds ':' and never needs
// escaping, so it is quoted directly; level names are never quoted.
void appendPlainStart(std::string& out, Level level, std::string_view timeText) {
  out += "time=\"";
  out += timeText;
  out += "\" level=";
  out += info(level).name;
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (isBare(value)) {
    out += value;
  } else {
    text::AppendQuoted(out, value);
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
  // The sign is taken off before dividing, so both parts come out positive: -12600 gives 210
  // minutes, written "-03:30". Leftover seconds are dropped.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

void RenderPlain(std::string& out, Level level, std::time_t seconds, std::string_view message,
                 std::span<const Field> fields) {
  std::string timeText;
  AppendTimeText(timeText, seconds);
  RenderPlain(out, level, timeText, message, fields);
}

void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const Field> fields, bool verbatim) {
  appendPlainStart(out, level, timeText);
  if (!message.empty()) {
    out += " msg=";
    // A verbatim message can still need quotes, for a space say. Its bytes are then copied
    // unchecked, so the caller's flag has to be right: a raw quote or line feed would break the
    // line's form.
    if (!verbatim || isBare(message)) {
      AppendValue(out, message);
    } else {
      out += '"';
      out += message;
      out += '"';
    }
  }
  if (!fields.empty()) {
    const SortedFields sorted(fields);
    for (const KeyedField& item : sorted.Items()) {
      out += ' ';
      appendKey(out, item);
      out += '=';
      AppendValue(out, item.field->value);
    }
  }
  out += '\n';
}

bool Format(std::string& out, std::string_view format, std::span<const std::string_view> args) {
  // Neither `format` nor `args` may view into `out`, which is emptied before they are read.
  out.clear();
  std::size_t size = format.size();
  for (std::string_view a : args) size += a.size();
  out.reserve(size);
  // Looked at in stretches between the "%+v" arguments, which are not.
  bool verbatim = true;
  std::size_t unchecked = 0;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    // A percent sign at the very end has no verb and is copied as text; this test also keeps
    // rest[0] below in range.
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    const std::string_view rest = format.substr(percent + 1);
    std::string_view verb;
    if (rest.starts_with("+v")) {
      verb = rest.substr(0, 2);
    } else if (rest[0] == 's' || rest[0] == 'v') {
      verb = rest.substr(0, 1);
    } else {
      // "%%" is one percent sign; a percent sign before anything else stays as it is.
      out += '%';
      i = percent + (rest[0] == '%' ? 2 : 1);
      continue;
    }
    if (next < args.size()) {
      if (verb.size() == 2) {
        // Closes the stretch before the argument goes in and opens the next one behind it: in "x
        // %+v y" the parts "x " and " y" are looked at, the argument is not.
        verbatim = verbatim && text::Verbatim(std::string_view(out).substr(unchecked));
        out += args[next++];
        unchecked = out.size();
      } else {
        // The stretch runs on across these arguments, so a character split over two of them is
        // checked as a whole.
        out += args[next++];
      }
    } else {
      out += "%!";
      out += verb.back();
      out += "(MISSING)";
    }
    i = percent + 1 + verb.size();
  }
  return verbatim && text::Verbatim(std::string_view(out).substr(unchecked));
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
  // Removed before counting, so the line feed takes no place in the padding; a second one stays.
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  for (std::size_t n = text::CountCodePoints(message); n < kMessageWidth; ++n) out += ' ';
  // Written even after a full-width message; with the space that leads each field, at least two
  // separate message and fields.
  out += ' ';
  const SortedFields sorted(fields);
  for (const KeyedField& item : sorted.Items()) {
    out += " \x1b[";
    out += li.colour;
    out += 'm';
    appendKey(out, item);
    out += "\x1b[0m=";
    AppendValue(out, item.field->value);
  }
  out += '\n';
}

}  // namespace morvane::log::detail
