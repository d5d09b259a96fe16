#!/usr/bin/python3
"""Checks the service's OpenAPI description and the record's JSON Schema with Debian's
python3-jsonschema, against the OpenAPI 3.1 schema kept beside this script and against
the service's real answers.

  validate.py OPENAPI SCHEMA [--answers DIR] [--probe API_PORT METRICS_PORT]

Always: OPENAPI (the build's openapi.json) is valid against the OpenAPI 3.1 schema
(oas-3.1/schema.json), SCHEMA (status-bits.schema.json) is a valid draft 2020-12 schema
and the same as the document's StatusBits, and the schema rejects what the record
cannot be (every bound crossed, a member missing or added, a fraction in an integer).
--answers: DIR's record-*.json (bodies of the record, from either listener) are valid
records with their members in the schema's order, and its event-*.json (the data of
status-bits events) are valid StatusBitsEvent objects.
--probe: every operation of the document, sent to the listener that serves it on
127.0.0.1, answers with a documented status, media type, header values and body.
Prints what failed and exits 1, or prints one line of what was checked.
"""
import http.client
import json
import os
import sys

from jsonschema import Draft202012Validator

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def fail(what):
    failures.append(what)


def strict_json(text):
    """JSON as the RFC has it: NaN and Infinity, which Python takes by default, are none."""
    def refuse(name):
        raise ValueError("not JSON: " + name)
    return json.loads(text, parse_constant=refuse)


def load(path):
    with open(path, encoding="utf-8") as f:
        return strict_json(f.read())


def errors(validator, instance):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in validator.iter_errors(instance)]


def check_document(doc, schema):
    meta = load(os.path.join(HERE, "oas-3.1", "schema.json"))
    for e in errors(Draft202012Validator(meta), doc):
        fail("openapi.json against the OpenAPI 3.1 schema: " + e)
    # The dialect's own meta-schema, which python3-jsonschema ships: the OpenAPI
    # schema's iteration above only asks a Schema Object to be an object or a boolean.
    dialect = Draft202012Validator(Draft202012Validator.META_SCHEMA)
    for e in errors(dialect, schema):
        fail("status-bits.schema.json against the draft 2020-12 meta-schema: " + e)
    for name, component in doc["components"]["schemas"].items():
        for e in errors(dialect, component):
            fail("components/schemas/%s against the draft 2020-12 meta-schema: %s" % (name, e))
    embedded = {k: v for k, v in schema.items() if k != "$schema"}
    if doc["components"]["schemas"]["StatusBits"] != embedded:
        fail("the document's StatusBits differs from status-bits.schema.json")
    if schema.get("additionalProperties") is not False:
        fail("the record schema allows other members")
    if schema["required"] != list(schema["properties"]):
        fail("the record schema does not require every member, in order")


def check_rejections(record):
    """The schema is no formality: each bound, one past it, is refused."""
    v = Draft202012Validator(record)
    zero = {k: 0 for k in record["properties"]}
    if errors(v, zero):
        fail("the all-zero record is refused: %s" % errors(v, zero))
    cases = []
    for key, p in record["properties"].items():
        if p["type"] == "integer":
            cases += [(key, p["maximum"] + 1), (key, -1), (key, 0.5)]
        else:
            # The next decimal past the largest float's shortest text, both ways.
            cases += [(key, 3.4028236e+38), (key, -3.4028236e+38), (key, "0")]
    for key, value in cases:
        bad = dict(zero, **{key: value})
        if not errors(v, bad):
            fail("the schema takes %s = %r" % (key, value))
    missing = dict(zero)
    missing.popitem()
    if not errors(v, missing):
        fail("the schema takes a record without its last member")
    if not errors(v, dict(zero, extra=0)):
        fail("the schema takes a record with a member of its own")
    return len(cases) + 2


def check_answers(doc, record, folder):
    records = Draft202012Validator(record)
    events = Draft202012Validator({"$ref": "#/components/schemas/StatusBitsEvent", "components": doc["components"]})
    order = list(record["properties"])
    counts = {"record": 0, "event": 0}
    for name in sorted(os.listdir(folder)):
        kind = name.split("-")[0]
        if kind not in counts:
            continue
        counts[kind] += 1
        try:
            answer = load(os.path.join(folder, name))
        except ValueError as e:
            fail("%s is no JSON: %s" % (name, e))
            continue
        if kind == "event":
            for e in errors(events, answer):
                fail("%s against StatusBitsEvent: %s" % (name, e))
            answer = answer.get("status_bits")
            if answer is None:
                continue
        for e in errors(records, answer):
            fail("%s against the record schema: %s" % (name, e))
        if isinstance(answer, dict) and list(answer) != order:
            fail("%s: members not in the schema's order: %s" % (name, list(answer)))
    if not counts["record"] or not counts["event"]:
        fail("answers: nothing to check in %s (%s)" % (folder, counts))
    return counts


def resolve(doc, node):
    """A Reference Object or $ref within the document, followed to what it names."""
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        node = target
    return node


def probe(doc, api_port, metrics_port):
    """Every documented operation, asked of the listener that serves it."""
    asked = 0
    for path, item in doc["paths"].items():
        on_api = "servers" in item
        port = api_port if on_api else metrics_port
        target = ("/v1" if on_api else "") + path
        for method in ("get", "head", "post", "put", "delete", "options", "patch", "trace"):
            if method not in item:
                continue
            op = item[method]
            where = "%s %s on port %d" % (method.upper(), target, port)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request(method.upper(), target)
            answer = conn.getresponse()
            asked += 1
            documented = op["responses"].get(str(answer.status))
            if documented is None:
                fail("%s: status %d is not documented" % (where, answer.status))
                conn.close()
                continue
            documented = resolve(doc, documented)
            for name, header in documented.get("headers", {}).items():
                header = resolve(doc, header)
                value = answer.getheader(name)
                if value is None:
                    fail("%s: no %s" % (where, name))
                    continue
                for e in errors(Draft202012Validator(header["schema"]), value):
                    fail("%s: %s %r: %s" % (where, name, value, e))
            content = documented.get("content", {})
            media = answer.getheader("Content-Type")
            if method == "head" or not content:
                conn.close()
                continue
            if media not in content:
                fail("%s: Content-Type %r is not one of %s" % (where, media, list(content)))
                conn.close()
                continue
            if media == "text/event-stream":
                conn.close()  # a stream: its events are checked with --answers
                continue
            body = answer.read().decode("utf-8")
            conn.close()
            schema = content[media]["schema"]
            if resolve(doc, schema).get("type") == "object":
                try:
                    body = strict_json(body)
                except ValueError as e:
                    fail("%s: body is no JSON: %s" % (where, e))
                    continue
            v = Draft202012Validator({"$ref": "#/x", "x": schema, "components": doc["components"]})
            for e in errors(v, body):
                fail("%s: body: %s" % (where, e))
    return asked


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    doc, schema = load(args[0]), load(args[1])
    said = []
    check_document(doc, schema)
    said.append("document and schema valid, %d refusals" % check_rejections(schema))
    rest = args[2:]
    while rest:
        if rest[0] == "--answers" and len(rest) >= 2:
            counts = check_answers(doc, schema, rest[1])
            said.append("%d records and %d events" % (counts["record"], counts["event"]))
            rest = rest[2:]
        elif rest[0] == "--probe" and len(rest) >= 3:
            said.append("%d operations probed" % probe(doc, int(rest[1]), int(rest[2])))
            rest = rest[3:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    for f in failures:
        print("FAIL " + f)
    if failures:
        return 1
    print("ok: " + "; ".join(said))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
