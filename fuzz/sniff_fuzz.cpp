// Any body through the content sniffer. Checks: the answer is a media type text and
// depends only on the first 512 bytes. (The API's own body and its plain-text type
// are checked by request_fuzz.)

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/http/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = morvane::http::DetectContentType(body);
  FUZZ_CHECK(!type.empty() && type.find('/') != std::string_view::npos);
  for (unsigned char c : type) FUZZ_CHECK(c >= 0x20 && c < 0x7f);

  const std::string_view head = body.substr(0, morvane::http::kSniffLength);
  FUZZ_CHECK_EQ(morvane::http::DetectContentType(head), type);
  if (body.size() < morvane::http::kSniffLength) {
    std::string longer(body);
    longer.append(morvane::http::kSniffLength + 16 - longer.size(), '\x01');
    FUZZ_CHECK_EQ(morvane::http::DetectContentType(std::string_view(longer).substr(0, morvane::http::kSniffLength + 16)),
                  morvane::http::DetectContentType(std::string_view(longer).substr(0, morvane::http::kSniffLength)));
  }

  return 0;
}
