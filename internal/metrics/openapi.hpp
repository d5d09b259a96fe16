#pragma once

// The machine-readable description of the service's HTTP interface: a JSON Schema of
// the record as the JSON document writes it, and an OpenAPI 3.1 description of both
// listeners that holds that schema. Both are rendered from the record's field table,
// so that they follow every change of it; the package ships what the build's
// morvane-openapi-gen writes from these same functions, and the metrics listener
// serves the document at /openapi.json.

#include <string>
#include <string_view>

namespace morvane::metrics {

// The JSON Schema (draft 2020-12) of the record's JSON document, as a file of its own:
// one property per field in field order, each an integer or a number with the exact
// bounds of its type, all required, no other properties. Pretty-printed, ends with a
// newline.
std::string StatusBitsSchema();

// The OpenAPI 3.1 description of the status-bits port and the metrics listener, the
// record's schema among its components. Pretty-printed, ends with a newline.
std::string OpenAPIDocument(std::string_view version);

}  // namespace morvane::metrics
