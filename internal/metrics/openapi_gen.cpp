// Writes the OpenAPI description and the record's JSON Schema for the package, at
// build time, from the same functions that the metrics listener serves them with.
//
//   morvane-openapi-gen OPENAPI_FILE SCHEMA_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/metrics/openapi.hpp"

namespace {

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "morvane-openapi-gen: cannot write %s\n", path);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: morvane-openapi-gen OPENAPI_FILE SCHEMA_FILE\n");
    return 2;
  }
  const bool ok = writeFile(argv[1], morvane::metrics::OpenAPIDocument(MORVANE_VERSION)) &&
                  writeFile(argv[2], morvane::metrics::StatusBitsSchema());
  return ok ? 0 : 1;
}
