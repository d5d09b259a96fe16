/*
 * Checks DetectContentType against a table of sample bodies, each paired with the exact media type
 * it must give. One test walks the table in a single loop; the samples are written as literals,
 * apart from the longer ones, which are built by string arithmetic or by the MP3 helper. The rows
 * are independent of each other, so their order does not matter. Near misses sit beside the
 * matches, so the table also pins where a signature must fail and the text or binary fallback
 * takes over.
 */
#include "internal/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::http {
namespace {

using namespace std::literals;

struct SniffCase {
  std::string_view label;
  // Owns its bytes, since many samples hold NULs or are assembled at run time.
  std::string data;
  // Compared as a whole, so a charset parameter is part of the expectation.
  std::string_view type;
};

// Builds two frame headers 417 bytes apart with zeros between them; the argument replaces the
// second byte of the second header. 0xFB has layer bits 01, which isMP3Header accepts; 0xFD has
// 10, so the second header fails and the zero bytes lead to the binary fallback. The 430 bytes
// leave room for the second header, which ends at 421.
std::string mp3Frames(unsigned char secondByte1) {
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 144 * 128000 / 44100 = 417 bytes.
  std::string d(430, '\0');
  // The sv suffix keeps the trailing NUL; as a plain C string the literal would count three bytes,
  // and replacing four with three would shorten the string and shift what follows.
  d.replace(0, 4, "\xFF\xFB\x90\x00"sv);
  d.replace(417, 4, "\xFF\xFB\x90\x00"sv);
  d[418] = static_cast<char>(secondByte1);
  return d;
}

TEST(DetectContentTypeTest, Table) {
  // Samples with an embedded NUL need the s suffix, or the string would end at the first NUL. Some
  // literals are split because a hex escape swallows following hex digits: "\x18" "ftyp" would
  // otherwise read the f as part of the escape. In the compatible-brand row the box size 0x18 is
  // 24, so brands are read at 16 ("avc1") and 20 ("mp41"), and the second one matches.
  const SniffCase cases[] = {
      {"empty body", "", "text/plain; charset=utf-8"},
      {"status JSON", "{\"life_b\":0,\"gps_latitude_dd\":52.37}\n", "text/plain; charset=utf-8"},
      {"404 text", "404 page not found\n", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"doctype in lower case", "<!doctype html>", "text/html; charset=utf-8"},
      {"html after whitespace, mixed case", " \t\r\n\x0C<HtMl lang=en>", "text/html; charset=utf-8"},
      {"html tag without terminating byte", "<html", "text/plain; charset=utf-8"},
      {"longer tag name is not html", "<htmlx>", "text/plain; charset=utf-8"},
      {"h1", "<h1>title</h1>", "text/html; charset=utf-8"},
      {"one-letter tag", "<b>bold</b>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"comment needs a terminating byte", "<!---->", "text/plain; charset=utf-8"},
      {"vertical tab is not leading whitespace", "\x0B<html>", "application/octet-stream"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n <?xml", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf signature skips no whitespace", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16BE BOM", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"UTF-16LE BOM", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"UTF-16 BOM alone is shorter than the pattern", "\xFE\xFF", "text/plain; charset=utf-8"},
      {"UTF-8 BOM", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3E\x00"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with ID3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isomavc1"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "avc1mp41"s, "video/mp4"},
      {"mp4 box larger than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
      {"webm zero-padded doc type", "\x1A\x45\xDF\xA3\x42\x82\x86\x00\x00webm\x42\x87\x81\x04"s,
       "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x42\x82\x88matroska\x42\x87\x81\x04"s,
       "application/octet-stream"},
      {"mp3 without ID3: two frame headers", mp3Frames(0xFB), "audio/mpeg"},
      {"mp3 second header is not layer III", mp3Frames(0xFD), "application/octet-stream"},
      {"embedded OpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"TrueType", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OpenType", "OTTO\x00\x0A"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"NUL byte", "abc\x00" "def"s, "application/octet-stream"},
      {"unit separator", "abc\x1F", "application/octet-stream"},
      {"escape is text", "a\x1B[0mb", "text/plain; charset=utf-8"},
      {"form feed, tab, CR, LF are text", "a\x0C\t\r\nb", "text/plain; charset=utf-8"},
      {"non-ASCII bytes are text", "caf\xC3\xA9 \xFF", "text/plain; charset=utf-8"},
      {"binary byte at 512th place counts", std::string(511, 'a') + '\x00', "application/octet-stream"},
      {"binary byte after 512 bytes is not looked at", std::string(512, 'a') + '\x00',
       "text/plain; charset=utf-8"},
      {"signature after 512 bytes of whitespace is not seen", std::string(512, ' ') + "<html>",
       "text/plain; charset=utf-8"},
  };
  for (const SniffCase& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

}  // namespace
}  // namespace morvane::http
