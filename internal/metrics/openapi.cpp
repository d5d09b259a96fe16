/*
 * Renders the two JSON descriptions as plain text, by joining strings and filling a template.
 * recordSchema walks the field table of tcms once and turns each field into a schema property;
 * StatusBitsSchema returns that as a document of its own, while OpenAPIDocument copies the fixed
 * template and puts the same schema in at a marker, so both outputs agree on the record. Nothing
 * is kept between calls: the result depends only on the field table, the template and the version
 * passed in. No JSON library checks the text, so the braces, commas and quotes are right only
 * while the pieces are appended in this order.
 */
#include "internal/metrics/openapi.hpp"

#include <limits>
#include <type_traits>

#include "internal/tcms/record.hpp"
#include "base/number.hpp"

namespace morvane::metrics {
namespace {

// The largest finite float as the JSON document writes it ("3.4028235e+38"). Every
// finite float's text reads back, as any JSON reader's double, at most this far from
// zero: it is the bound that a validator compares with, not the float's exact value
// (3.4028234663852886e+38), which the text of the largest float itself would exceed.
std::string largestFloatText() {
  // The array's size must be a compile-time constant and is the bound for one particular format.
  // The call below has to pass that same format constant, so change the two together.
  char out[text::MaxFloatTextSize(text::kJSONFloat)];
  const std::size_t n = text::FormatFloat(std::numeric_limits<float>::max(), text::kJSONFloat, out);
  // The returned length alone marks the end of the text, so no terminating zero is relied on and
  // the unused rest of the array stays out of the string.
  return std::string(out, n);
}

// The record's schema, its lines after the first indented by `indent`; with `file`, the
// members that make it a schema document of its own.
std::string recordSchema(std::string_view indent, bool file) {
  // The copy is there because a string_view cannot simply be joined with a literal by +, and
  // nearly every line below starts with such a join. An empty indent is fine: the lines then start
  // with just their own spaces.
  const std::string in(indent);
  // Formatted once ahead of the walk, since each float field uses the text twice, for its minimum
  // and its maximum. The lambda below captures it by reference.
  const std::string floatMax = largestFloatText();
  // The opening brace gets no indent because in the OpenAPI document it follows a key on the same
  // line. Only the lines after it start at the margin that the caller chose.
  std::string out = "{\n";
  // A schema file has to name its dialect itself. Inside an OpenAPI 3.1 document the member is
  // left out, because the document sets the default dialect for the schemas it holds.
  if (file) out += in + "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n";
  out += in + "  \"title\": \"SensorbusStsM\",\n";
  // The literals and the count join into a single JSON string on one output line, so text added
  // here must hold no raw line break and no unescaped double quote. The number of fields comes
  // from the table's own constant and therefore needs no edit when a field is added.
  out += in + "  \"description\": \"The status record as one JSON object: its " + std::to_string(tcms::kFieldCount) +
         " fields in record order (the order of the frame), every one always present, nothing else. "
         "Integer fields are the frame's unsigned values; float fields its 32-bit IEEE 754 values, written with "
         "the shortest digits that read back as the same 32-bit value, -0 included. A NaN or an infinity is "
         "never written: while a float field holds one, the record is answered with an error instead.\",\n";
  out += in + "  \"type\": \"object\",\n";
  out += in + "  \"properties\": {\n";
  // Collects the quoted keys during the same walk that writes the properties, because the
  // "required" member comes after them in the output. One pass for both means that the two lists
  // cannot differ in content or order.
  std::string required;
  bool first = true;
  // The lambda is generic because the fields differ in type: it is instantiated for each field
  // type, and T is the C++ type of the field's value. That lets the branches below be chosen at
  // compile time. It works on the locals above by reference, so the walk must be finished before
  // the text after it is appended.
  tcms::ForEachField([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    // The separator goes in front of every entry but the first, since JSON allows no comma after
    // the last one and the lambda cannot tell which field is last. With keys a and b, the first
    // call adds no comma and the second puts one before b, in both lists, so "required" ends up as
    // "a", "b".
    if (!first) {
      out += ",\n";
      required += ", ";
    }
    first = false;
    // Key and name go into the JSON as they stand, without escaping. A field's key and name must
    // therefore contain no double quote, backslash or control character.
    required += "\"" + std::string(field.key) + "\"";
    // The width is taken from the type and not from the table's text: a 2-byte integer gives "16"
    // and a 4-byte float "32". It appears only in the descriptions; the limits that a validator
    // applies are written separately below.
    const std::string bits = std::to_string(8 * sizeof(T));
    // Keys sit four spaces deeper than the indent and their members six. With the six spaces that
    // the OpenAPI document passes, a key starts after ten spaces and its members after twelve.
    out += in + "    \"" + std::string(field.key) + "\": {\n";
    // This has to be "if constexpr": the branch not taken is dropped for that type, so the
    // assertion in the other branch is not evaluated for a float. With a plain "if", both branches
    // would be compiled for every field and the first float would stop the build.
    if constexpr (std::is_floating_point_v<T>) {
      // The offset is the field's place in the binary frame and has no meaning in the JSON object,
      // where members are found by key. It is given so that a reader can match a property with the
      // bytes it came from.
      out += in + "      \"description\": \"" + std::string(field.name) + ": " + bits +
             "-bit IEEE 754 float at byte " + std::to_string(field.kOffset) +
             " of the frame; always finite here.\",\n";
      out += in + "      \"type\": \"number\",\n";
      // "format" is by default only a note to readers and code generators; "float" tells them that
      // single precision is enough. What a validator enforces are the type and the two bounds that
      // follow.
      out += in + "      \"format\": \"float\",\n";
      // The finite floats are symmetric about zero, so the lower bound is the upper one with a
      // minus sign put before it: -3.4028235e+38. This works because the text of the positive
      // maximum carries no sign of its own.
      out += in + "      \"minimum\": -" + floatMax + ",\n";
      // The last member of the property, hence no comma. A member added after it needs one put
      // here, and the same holds for the maximum in the integer branch.
      out += in + "      \"maximum\": " + floatMax + "\n";
    } else {
      // Stops the build when a field is neither floating-point nor unsigned. The fixed minimum of
      // 0 below and the word "unsigned" in the description would both be false for a signed type,
      // so such a field needs a branch of its own first.
      static_assert(std::is_unsigned_v<T>);
      // Unlike the float text this one makes no promise about the value, because every bit pattern
      // of an unsigned integer can be written in JSON, whereas a float may hold a NaN or an
      // infinity.
      out += in + "      \"description\": \"" + std::string(field.name) + ": unsigned " + bits + "-bit integer at byte " +
             std::to_string(field.kOffset) + " of the frame.\",\n";
      out += in + "      \"type\": \"integer\",\n";
      out += in + "      \"minimum\": 0,\n";
      // The bound is the type's own maximum, in plain decimal digits. For an 8-bit type the value
      // is promoted to int before it is converted, so the text is 255 and not a single character;
      // a 16-bit type gives 65535 and a 32-bit one 4294967295.
      out += in + "      \"maximum\": " + std::to_string(std::numeric_limits<T>::max()) + "\n";
    }
    // Ends without a comma or a line break, since whether another property follows is not known
    // here. The next call adds the comma and the break, or the code after the walk adds the break
    // alone.
    out += in + "    }";
  });
  // The leading line break finishes the last property's line. If the table had no fields the
  // result would still be valid JSON: an empty "properties" object and an empty "required" array.
  out += "\n" + in + "  },\n";
  // The collected keys already have their quotes and separators, so only the brackets are added,
  // and the list stays on one line however many fields there are.
  out += in + "  \"required\": [" + required + "],\n";
  // Together with "required" this means that a valid record has exactly the table's keys. Adding
  // or removing a field is therefore a breaking change for whoever validates with an earlier copy
  // of the schema: a new key is refused as unknown, and a dropped one is reported as missing.
  out += in + "  \"additionalProperties\": false\n";
  // No line break after the closing brace, because the template has a comma directly behind the
  // marker. The caller that needs a final line break adds it itself.
  out += in + "}";
  return out;
}

// @VERSION@ and @STATUS_BITS@ (the record's schema, at the indentation of its key) are
// filled in.
constexpr std::string_view kDocument = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "morvane",
    "summary": "The TCMS sensor-bus status record over HTTP",
    "description": "Two listeners. The status-bits port (MORVANE_HTTP_PORT, default 9090) has one resource, GET /v1/status-bits: the latest record, as JSON text served as text/plain, all zeros until the first frame. The metrics listener (MORVANE_METRICS_PORT, off unless set) serves the exposition, readiness, the record with its tag and receive time, its event stream, a live page and this document. The status-bits port logs one line per request; the metrics listener logs none.",
    "version": "@VERSION@",
    "license": {
      "name": "Apache License 2.0",
      "identifier": "Apache-2.0"
    }
  },
  "servers": [
    {
      "url": "http://{host}:{port}",
      "description": "The metrics listener: port MORVANE_METRICS_PORT, off unless it is set.",
      "variables": {
        "host": {
          "default": "localhost"
        },
        "port": {
          "default": "9190"
        }
      }
    }
  ],
  "tags": [
    {
      "name": "status-bits port",
      "description": "MORVANE_HTTP_PORT. One resource; every other path answers 404 with the text/plain body \"404 page not found\" and a newline, and a method other than CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT and TRACE answers 405 without Allow on every path. OPTIONS * is answered 200 with an empty body. Each request that reaches the resource's router, whatever its path or method, is logged as \"Handling <method> <target> from <address>\"."
    },
    {
      "name": "metrics listener",
      "description": "MORVANE_METRICS_PORT. GET and HEAD on each resource; other paths answer 404, other methods 405. Nothing is logged."
    }
  ],
  "paths": {
    "/status-bits": {
      "summary": "The latest record on the status-bits port: /v1/status-bits",
      "description": "This port's server URL ends in /v1, so that the full path is /v1/status-bits and this entry does not clash with the metrics listener's /v1/status-bits, which answers differently. Only a path sent exactly as /v1/status-bits reaches it; the query is ignored.",
      "servers": [
        {
          "url": "http://{host}:{port}/v1",
          "description": "The status-bits port: port MORVANE_HTTP_PORT, default 9090.",
          "variables": {
            "host": {
              "default": "localhost"
            },
            "port": {
              "default": "9090"
            }
          }
        }
      ],
      "get": {
        "operationId": "getStatusBits",
        "tags": ["status-bits port"],
        "summary": "The latest record",
        "description": "The record that the service holds, as one JSON object and a newline: the all-zero record until the first frame arrives. The body is JSON text but is served as text/plain; charset=utf-8. No header field of its own: no tag, no age, no caching fields.",
        "responses": {
          "200": {
            "description": "The record (693 to 872 bytes with the newline).",
            "content": {
              "text/plain; charset=utf-8": {
                "schema": {
                  "$ref": "#/components/schemas/StatusBits"
                }
              }
            }
          },
          "500": {
            "description": "A float field holds a NaN or an infinity, which JSON cannot write: no body, Content-Length 0, and the error-level log line \"json encoding status bits error\"."
          }
        }
      },
      "head": {
        "operationId": "headStatusBitsPort",
        "tags": ["status-bits port"],
        "summary": "Not answered by the GET route",
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "post": {
        "operationId": "postStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "put": {
        "operationId": "putStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "delete": {
        "operationId": "deleteStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "options": {
        "operationId": "optionsStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "patch": {
        "operationId": "patchStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      },
      "trace": {
        "operationId": "traceStatusBitsPort",
        "tags": ["status-bits port"],
        "responses": {
          "405": {
            "$ref": "#/components/responses/OnlyGet"
          }
        }
      }
    },
    "/v1/status-bits": {
      "summary": "The latest received record, with its tag and receive time",
      "parameters": [
        {
          "name": "If-None-Match",
          "in": "header",
          "description": "Entity tags as RFC 9110 has them: a list, weak tags (compared weakly) or *. When one matches the current record's tag the answer is 304 without a body.",
          "schema": {
            "type": "string"
          }
        }
      ],
      "get": {
        "operationId": "getReceivedStatusBits",
        "tags": ["metrics listener"],
        "summary": "The latest received record, never the all-zero start record",
        "responses": {
          "200": {
            "description": "The same JSON document as the status-bits port's, as application/json.",
            "headers": {
              "ETag": {
                "$ref": "#/components/headers/ETag"
              },
              "Last-Modified": {
                "$ref": "#/components/headers/Last-Modified"
              },
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/StatusBits"
                }
              }
            }
          },
          "304": {
            "$ref": "#/components/responses/NotModified"
          },
          "500": {
            "$ref": "#/components/responses/Unencodable"
          },
          "503": {
            "$ref": "#/components/responses/NoFrameYet"
          }
        }
      },
      "head": {
        "operationId": "headReceivedStatusBits",
        "tags": ["metrics listener"],
        "summary": "As GET, without a body",
        "responses": {
          "200": {
            "description": "A record is there.",
            "headers": {
              "ETag": {
                "$ref": "#/components/headers/ETag"
              },
              "Last-Modified": {
                "$ref": "#/components/headers/Last-Modified"
              },
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            }
          },
          "304": {
            "$ref": "#/components/responses/NotModified"
          },
          "500": {
            "$ref": "#/components/responses/Unencodable"
          },
          "503": {
            "$ref": "#/components/responses/NoFrameYet"
          }
        }
      }
    },
    "/v1/status-bits/events": {
      "summary": "The record as Server-Sent Events, one per frame received",
      "get": {
        "operationId": "getStatusBitsEvents",
        "tags": ["metrics listener"],
        "summary": "An event stream",
        "description": "On connect, the current record at once (event status-bits), or the event none with the data \"no frame received yet\"; then one status-bits event per frame received. A comment line \": heartbeat\" on a stream without frames every 10 seconds. A client that reads slower than frames come gets the latest record when it reads again, never a backlog. Streams end when the service stops.",
        "parameters": [
          {
            "name": "Last-Event-ID",
            "in": "header",
            "description": "The id of the last event seen: the current record comes at once only when it is newer. An id of another run of the service names nothing, and the current record comes.",
            "schema": {
              "type": "string"
            }
          }
        ],
        "responses": {
          "200": {
            "description": "The stream. Each status-bits event has the lines id (the record's entity tag without its quotes), event: status-bits and one data line, a StatusBitsEvent object (#/components/schemas/StatusBitsEvent).",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "text/event-stream": {
                "schema": {
                  "type": "string"
                }
              }
            }
          },
          "503": {
            "description": "The most streams that may be open at once are open: \"too many event streams\".",
            "content": {
              "text/plain; charset=utf-8": {
                "schema": {
                  "type": "string",
                  "const": "too many event streams\n"
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headStatusBitsEvents",
        "tags": ["metrics listener"],
        "summary": "The head of a stream, without opening one",
        "responses": {
          "200": {
            "description": "Content-Type text/event-stream, no body.",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            }
          }
        }
      }
    },
    "/-/healthy": {
      "summary": "Liveness: the process serves",
      "get": {
        "operationId": "getHealthy",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "Always, while the process serves.",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "text/plain; charset=utf-8": {
                "schema": {
                  "type": "string",
                  "const": "healthy\n"
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headHealthy",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "As GET, without a body."
          }
        }
      }
    },
    "/-/ready": {
      "summary": "Readiness: the last frame is fresh",
      "get": {
        "operationId": "getReady",
        "tags": ["metrics listener"],
        "description": "Fresh means received within MORVANE_STATUS_BITS_STALE_AFTER (default 5s), measured on the service's monotonic clock.",
        "responses": {
          "200": {
            "description": "The last frame is fresh; the body says how old it is.",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "text/plain; charset=utf-8": {
                "schema": {
                  "$ref": "#/components/schemas/AgeLine"
                }
              }
            }
          },
          "503": {
            "description": "No frame yet, or the last one is stale.",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              },
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "text/plain; charset=utf-8": {
                "schema": {
                  "anyOf": [
                    {
                      "$ref": "#/components/schemas/AgeLine"
                    },
                    {
                      "const": "no frame received yet\n"
                    }
                  ]
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headReady",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "As GET, without a body."
          },
          "503": {
            "description": "As GET, without a body."
          }
        }
      }
    },
    "/metrics": {
      "summary": "The Prometheus exposition",
      "get": {
        "operationId": "getMetrics",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "The service's figures and the latest received record's fields, in the Prometheus text format 0.0.4.",
            "content": {
              "text/plain; version=0.0.4; charset=utf-8": {
                "schema": {
                  "type": "string"
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headMetrics",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "As GET, without a body."
          }
        }
      }
    },
    "/": {
      "summary": "The live page",
      "get": {
        "operationId": "getLivePage",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "One self-contained HTML document that shows the record from the event stream, its age and a banner when it is stale or none was received yet.",
            "headers": {
              "Cache-Control": {
                "$ref": "#/components/headers/Cache-Control"
              }
            },
            "content": {
              "text/html; charset=utf-8": {
                "schema": {
                  "type": "string"
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headLivePage",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "As GET, without a body."
          }
        }
      }
    },
    "/openapi.json": {
      "summary": "This document",
      "get": {
        "operationId": "getOpenAPI",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "This description, the same file as the package's /usr/share/morvane/openapi.json.",
            "headers": {
              "Access-Control-Allow-Origin": {
                "$ref": "#/components/headers/Access-Control-Allow-Origin"
              }
            },
            "content": {
              "application/json": {
                "schema": {
                  "type": "object"
                }
              }
            }
          }
        }
      },
      "head": {
        "operationId": "headOpenAPI",
        "tags": ["metrics listener"],
        "responses": {
          "200": {
            "description": "As GET, without a body."
          }
        }
      }
    }
  },
  "components": {
    "schemas": {
      "StatusBits": @STATUS_BITS@,
      "StatusBitsEvent": {
        "description": "The data of a status-bits event: the record, or the error that kept it from being written.",
        "type": "object",
        "properties": {
          "age_seconds": {
            "description": "The record's age on the service's monotonic clock when the event was written, to the microsecond.",
            "type": "number",
            "minimum": 0
          },
          "sequence": {
            "description": "The frame's number in this run of the service, from 1; also in the event's id.",
            "type": "integer",
            "minimum": 1
          },
          "status_bits": {
            "$ref": "#/components/schemas/StatusBits"
          },
          "error": {
            "description": "Instead of status_bits while a float field holds a NaN or an infinity.",
            "type": "string"
          }
        },
        "required": ["age_seconds", "sequence"],
        "oneOf": [
          {
            "required": ["status_bits"]
          },
          {
            "required": ["error"]
          }
        ],
        "additionalProperties": false
      },
      "AgeLine": {
        "type": "string",
        "pattern": "^last frame [0-9]+\\.[0-9] s ago\n$"
      }
    },
    "headers": {
      "ETag": {
        "description": "The record's entity tag, strong: \"<run>-<frame>\", a random part for this run of the service and the frame's number in it. It changes with every frame received, also when the bytes repeat.",
        "schema": {
          "type": "string",
          "pattern": "^\"[0-9a-f]{16}-[1-9][0-9]*\"$"
        }
      },
      "Last-Modified": {
        "description": "When the frame was received, on the service's wall clock (for people; judge age by /-/ready or the events).",
        "schema": {
          "type": "string"
        }
      },
      "Cache-Control": {
        "schema": {
          "type": "string",
          "const": "no-cache"
        }
      },
      "Access-Control-Allow-Origin": {
        "description": "Any origin may read the answer.",
        "schema": {
          "type": "string",
          "const": "*"
        }
      },
      "Allow": {
        "schema": {
          "type": "string",
          "const": "GET"
        }
      }
    },
    "responses": {
      "OnlyGet": {
        "description": "Only GET is served on this path: an empty body, Allow GET (Content-Length 0 except in answer to HEAD).",
        "headers": {
          "Allow": {
            "$ref": "#/components/headers/Allow"
          }
        }
      },
      "NotModified": {
        "description": "The client has this record (If-None-Match matched): its tag and receive time, no body.",
        "headers": {
          "ETag": {
            "$ref": "#/components/headers/ETag"
          },
          "Last-Modified": {
            "$ref": "#/components/headers/Last-Modified"
          },
          "Cache-Control": {
            "$ref": "#/components/headers/Cache-Control"
          },
          "Access-Control-Allow-Origin": {
            "$ref": "#/components/headers/Access-Control-Allow-Origin"
          }
        }
      },
      "NoFrameYet": {
        "description": "No frame has been received since the start: no record to serve, never zeros.",
        "headers": {
          "Cache-Control": {
            "$ref": "#/components/headers/Cache-Control"
          },
          "Access-Control-Allow-Origin": {
            "$ref": "#/components/headers/Access-Control-Allow-Origin"
          }
        },
        "content": {
          "text/plain; charset=utf-8": {
            "schema": {
              "type": "string",
              "const": "no frame received yet\n"
            }
          }
        }
      },
      "Unencodable": {
        "description": "A float field of the record holds a NaN or an infinity, which JSON cannot write; the body is the reason.",
        "headers": {
          "Cache-Control": {
            "$ref": "#/components/headers/Cache-Control"
          },
          "Access-Control-Allow-Origin": {
            "$ref": "#/components/headers/Access-Control-Allow-Origin"
          }
        },
        "content": {
          "text/plain; charset=utf-8": {
            "schema": {
              "type": "string",
              "pattern": "^json: unsupported value: (NaN|\\+Inf|-Inf)\n$"
            }
          }
        }
      }
    }
  }
}
)json";

// Puts `to` in place of the first occurrence of `from`, and only that one, so a marker used twice
// in a template would need a second call. When `from` is not found the text stays as it is and the
// caller is not told; a marker that is renamed must therefore be changed both in the template and
// in the call.
void replace(std::string& text, std::string_view from, std::string_view to) {
  // The search result is compared with npos before it is used as a position, as replacing at npos
  // would throw. For example, with the text "a@V@b", `from` "@V@" and `to` "xy", the position is
  // 1, three characters go and the text becomes "axyb"; the two lengths need not be equal.
  if (const std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Uses an empty indent, so that the outer braces stand at the left margin, and asks for the
// "$schema" member. The line break is added here because recordSchema ends at its closing brace.
std::string StatusBitsSchema() { return recordSchema("", true) + "\n"; }

// Fills a fresh copy of the template on each call, so a caller that needs the text repeatedly can
// keep the first result. The version lands between quotes that the template already has, while the
// schema replaces a bare marker, being an object and not a string; until both are filled in, the
// text is not the finished document.
std::string OpenAPIDocument(std::string_view version) {
  // The template is a read-only view of a literal, so the work is done on a copy. Apart from the
  // two markers its text is fixed: paths, defaults and figures such as the record's size of 693 to
  // 872 bytes do not come from the field table and have to be kept in step by hand.
  std::string doc(kDocument);
  // The version is ours (digits and dots), so it needs no escaping in JSON.
  replace(doc, "@VERSION@", version);
  // The six spaces equal the indentation of the "StatusBits" key in the template, so the schema's
  // closing brace lines up with the key and its members stand two spaces deeper. If the key moves
  // to another depth, change this string too; a mismatch spoils only the layout, not the JSON.
  replace(doc, "@STATUS_BITS@", recordSchema("      ", false));
  return doc;
}

}  // namespace morvane::metrics
