#include "internal/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace morvane::http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// One row of a signature table. An empty mask means every byte must match exactly;
// `caseless` masks ASCII letters with 0xDF so that both cases match; `tagEnd` adds a
// final byte that must be a space or ">".
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  bool caseless;
  bool tagEnd;
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

constexpr Signature kScriptable[] = {
    {"<!DOCTYPE HTML", {}, true, true, true, kHTML},
    {"<HTML", {}, true, true, true, kHTML},
    {"<HEAD", {}, true, true, true, kHTML},
    {"<SCRIPT", {}, true, true, true, kHTML},
    {"<IFRAME", {}, true, true, true, kHTML},
    {"<H1", {}, true, true, true, kHTML},
    {"<DIV", {}, true, true, true, kHTML},
    {"<FONT", {}, true, true, true, kHTML},
    {"<TABLE", {}, true, true, true, kHTML},
    {"<A", {}, true, true, true, kHTML},
    {"<STYLE", {}, true, true, true, kHTML},
    {"<TITLE", {}, true, true, true, kHTML},
    {"<B", {}, true, true, true, kHTML},
    {"<BODY", {}, true, true, true, kHTML},
    {"<BR", {}, true, true, true, kHTML},
    {"<P", {}, true, true, true, kHTML},
    {"<!--", {}, true, false, true, kHTML},
    {"<?xml", {}, true, false, false, "text/xml; charset=utf-8"},
    {"%PDF-", {}, false, false, false, "application/pdf"},
};

using namespace std::string_view_literals;

constexpr Signature kNonScriptable[] = {
    {"%!PS-Adobe-", {}, false, false, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, false, "text/plain; charset=utf-8"},
};

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, {}, false, false, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, false, false, false, "image/x-icon"},
    {"BM", {}, false, false, false, "image/bmp"},
    {"GIF87a", {}, false, false, false, "image/gif"},
    {"GIF89a", {}, false, false, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     false, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, false, false, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, false, false, false, "image/jpeg"},
};

constexpr Signature kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false,
     false, "audio/aiff"},
    {"ID3", {}, false, false, false, "audio/mpeg"},
    {"OggS\x00"sv, {}, false, false, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, false, false, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false,
     false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false,
     false, "audio/wave"},
};

constexpr Signature kFonts[] = {
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, false, false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, false, false, false, "font/ttf"},
    {"OTTO", {}, false, false, false, "font/otf"},
    {"ttcf", {}, false, false, false, "font/collection"},
    {"wOFF", {}, false, false, false, "font/woff"},
    {"wOF2", {}, false, false, false, "font/woff2"},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08"sv, {}, false, false, false, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, false, false, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, false, false, false, "application/x-rar-compressed"},
};

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Binary data bytes: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F. The whole resource header
// is scanned for them, so a table keeps the scan free of branches.
constexpr std::array<bool, 256> kBinaryDataByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c : {0x09, 0x0A, 0x0C, 0x0D, 0x1B}) t[static_cast<std::size_t>(c)] = false;
  return t;
}();

// Most bodies hold no byte below 0x20 in their first 512 bytes: a loop the compiler
// turns into vector code tells, and only then are the bytes looked up one by one.
bool hasBinaryData(std::string_view data) {
  unsigned char control = 0;
  for (unsigned char c : data) control |= static_cast<unsigned char>(c < 0x20);
  if (control == 0) return false;
  for (unsigned char c : data)
    if (kBinaryDataByte[c]) return true;
  return false;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool matches(std::string_view data, const Signature& sig) {
  const std::size_t length = sig.pattern.size() + (sig.tagEnd ? 1 : 0);
  if (data.size() < length) return false;
  std::size_t s = 0;
  if (sig.skipWhitespace)
    while (s < data.size() && isWhitespace(at(data, s))) ++s;
  if (data.size() - s < length) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
    const unsigned char want = at(sig.pattern, p);
    unsigned char mask = sig.mask.empty() ? 0xFF : at(sig.mask, p);
    if (sig.caseless && isLetter(want)) mask = 0xDF;
    if ((at(data, s) & mask) != want) return false;
  }
  if (sig.tagEnd) return at(data, s) == ' ' || at(data, s) == '>';
  return true;
}

template <std::size_t N>
std::string_view firstMatch(std::string_view data, const Signature (&table)[N]) {
  for (const Signature& sig : table)
    if (matches(data, sig)) return sig.type;
  return {};
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t boxSize = std::uint32_t{at(d, 0)} << 24 | std::uint32_t{at(d, 1)} << 16 |
                                std::uint32_t{at(d, 2)} << 8 | std::uint32_t{at(d, 3)};
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the major brand and its 4-byte version.
  for (std::size_t read = 16; read < boxSize; read += 4)
    if (d.substr(read, 3) == "mp4") return true;
  return false;
}

// Length in bytes of the EBML variable-size integer that starts at `i`, told by its
// leading zero bits.
std::size_t vintSize(std::string_view d, std::size_t i) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && size < d.size() && (at(d, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

bool isWebM(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Look for the DocType element (0x42 0x82) among the first header bytes and check
  // that its value, after any zero padding, is "webm".
  for (std::size_t i = 4; i < d.size() && i < 38; ++i) {
    if (i + 1 >= d.size() || at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    std::size_t j = i + 2;
    if (j >= d.size()) return false;
    j += vintSize(d, j);
    if (j + 4 >= d.size()) return false;
    while (j < d.size() && at(d, j) == 0) ++j;
    if (d.substr(j, 4) == "webm") return true;
  }
  return false;
}

struct MP3Frame {
  unsigned version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  unsigned bitrate;
  unsigned sampleRate;
  unsigned pad;
};

// A Layer III frame header at `s` with a usable bit rate and sample rate.
bool isMP3Header(std::string_view d, std::size_t s) {
  if (d.size() < s + 4) return false;
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) return false;
  const unsigned version = (at(d, s + 1) & 0x18) >> 3;
  const unsigned layer = (at(d, s + 1) & 0x06) >> 1;
  const unsigned bitrateIndex = (at(d, s + 2) & 0xF0) >> 4;
  const unsigned sampleRateIndex = (at(d, s + 2) & 0x0C) >> 2;
  return version != 1 && layer == 1 && bitrateIndex != 15 && sampleRateIndex != 3;
}

MP3Frame parseMP3Frame(std::string_view d, std::size_t s) {
  static constexpr unsigned kMPEG1Rates[15] = {0,      32000,  40000,  48000,  56000,
                                               64000,  80000,  96000,  112000, 128000,
                                               160000, 192000, 224000, 256000, 320000};
  static constexpr unsigned kMPEG2Rates[15] = {0,     8000,  16000, 24000,  32000,
                                               40000, 48000, 56000, 64000,  80000,
                                               96000, 112000, 128000, 144000, 160000};
  static constexpr unsigned kSampleRates[3] = {44100, 48000, 32000};
  MP3Frame f{};
  f.version = (at(d, s + 1) & 0x18) >> 3;
  const unsigned bitrateIndex = (at(d, s + 2) & 0xF0) >> 4;
  f.bitrate = f.version == 3 ? kMPEG1Rates[bitrateIndex] : kMPEG2Rates[bitrateIndex];
  f.sampleRate = kSampleRates[(at(d, s + 2) & 0x0C) >> 2];
  if (f.version == 2) f.sampleRate /= 2;
  if (f.version == 0) f.sampleRate /= 4;
  f.pad = (at(d, s + 2) & 0x02) >> 1;
  return f;
}

// Two consecutive Layer III frame headers, the second where the first frame's size
// puts it.
bool isMP3WithoutID3(std::string_view d) {
  if (!isMP3Header(d, 0)) return false;
  const MP3Frame f = parseMP3Frame(d, 0);
  const std::size_t scale = f.version == 3 ? 144 : 72;
  const std::size_t size = std::size_t{f.bitrate} * scale / f.sampleRate + f.pad;
  if (size < 4 || size > d.size()) return false;
  return isMP3Header(d, size);
}

// The first bytes that some signature can begin with: a pattern's first byte where
// its mask keeps the whole byte, WebM's 0x1A and an MP3 frame's 0xFF. The patterns
// that begin with masked-out bytes (MP4's box size, the EOT header) and the
// whitespace-skipping ones are tested apart, in mayHaveSignature.
constexpr std::array<bool, 256> kFirstBytes = [] {
  std::array<bool, 256> t{};
  auto add = [&t](const auto& table) {
    for (const Signature& sig : table) {
      if (sig.pattern.empty() || sig.skipWhitespace) continue;
      if (!sig.mask.empty() && static_cast<unsigned char>(sig.mask[0]) != 0xFF) continue;
      t[static_cast<unsigned char>(sig.pattern[0])] = true;
    }
  };
  add(kScriptable);
  add(kNonScriptable);
  add(kImages);
  add(kAudioVideo);
  add(kFonts);
  add(kArchives);
  t[0x1A] = true;
  t[0xFF] = true;
  return t;
}();

// False when no signature can match, which spares the tables for text bodies.
bool mayHaveSignature(std::string_view data) {
  if (data.empty()) return false;
  if (kFirstBytes[at(data, 0)]) return true;
  std::size_t s = 0;
  while (s < data.size() && isWhitespace(at(data, s))) ++s;
  if (s < data.size() && data[s] == '<') return true;  // every whitespace-skipping pattern
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp") return true;  // MP4
  return data.size() >= 36 && data.substr(34, 2) == "LP";  // EOT
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  if (!mayHaveSignature(data)) return hasBinaryData(data) ? kOctetStream : kTextPlain;
  if (auto t = firstMatch(data, kScriptable); !t.empty()) return t;
  if (auto t = firstMatch(data, kNonScriptable); !t.empty()) return t;
  if (auto t = firstMatch(data, kImages); !t.empty()) return t;
  if (auto t = firstMatch(data, kAudioVideo); !t.empty()) return t;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  if (isMP3WithoutID3(data)) return "audio/mpeg";
  if (auto t = firstMatch(data, kFonts); !t.empty()) return t;
  if (auto t = firstMatch(data, kArchives); !t.empty()) return t;
  return hasBinaryData(data) ? kOctetStream : kTextPlain;
}

}  // namespace morvane::http
