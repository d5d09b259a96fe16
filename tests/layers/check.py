#!/usr/bin/python3
"""Holds the code to the layers that the CMake link lists draw.

  check.py SOURCE_DIR BUILD/layers.json [--write-doc]
  check.py SOURCE_DIR BUILD/layers.json --self-test   the checks catch a missing link
                                                      and a cycle made on purpose

Fails when
  - an #include "..." of a project file reaches a library that the including target
    does not link itself (a header belongs to the library whose source shares its
    name, to the header library of that name, or to the one library of its folder);
  - a folder, taken with its subfolders, uses one that uses it (through the link
    lists of the service's and the tools' targets: tests, benchmarks and fuzz targets
    sit on top and are left out);
  - the folder graph between the "layers" markers of docs/architecture.md is not the
    one the link lists give (--write-doc writes it there).
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DOC = "docs/architecture.md"
BEGIN, END = "<!-- layers: written by tests/layers/check.py -->", "<!-- end of layers -->"
LIBRARIES = ("STATIC_LIBRARY", "INTERFACE_LIBRARY", "OBJECT_LIBRARY", "SHARED_LIBRARY")


def production(name, target):
    folder = target["folder"]
    top = folder.split("/")[0]
    return top not in ("tests", "bench", "fuzz") and not name.endswith(("_test", "_probe"))


def short(name):
    return name.removeprefix("morvane_")


def owners(targets, source_dir):
    """Each project header's library, by the rules in the docstring."""
    listed, by_stem = {}, {}
    for name, t in targets.items():
        if t["type"] in LIBRARIES:
            for s in t["sources"]:
                listed[s] = name
                by_stem[os.path.splitext(s)[0]] = name
    found = {}
    for root, dirs, files in os.walk(source_dir):
        rel_root = os.path.relpath(root, source_dir)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not (rel_root == "." and d == "build")]
        for f in files:
            if not f.endswith((".hpp", ".h")):
                continue
            rel = os.path.normpath(os.path.join(rel_root, f))
            stem, folder = os.path.splitext(rel)[0], os.path.dirname(rel)
            here = [n for n, t in targets.items() if t["type"] == "STATIC_LIBRARY" and t["folder"] == folder]
            if rel in listed:
                found[rel] = listed[rel]
            elif stem in by_stem:
                found[rel] = by_stem[stem]
            elif len(here) == 1:
                found[rel] = here[0]
            elif ("morvane_" + os.path.basename(folder)) in here:
                found[rel] = "morvane_" + os.path.basename(folder)
    return found


def include_faults(targets, source_dir, owner):
    faults = []
    for name, t in sorted(targets.items()):
        files = set(t["sources"]) | {h for h, o in owner.items() if o == name}
        for f in sorted(files):
            path = os.path.join(source_dir, f)
            if not os.path.isfile(path) or not f.endswith((".cpp", ".hpp", ".h", ".c")):
                continue
            with open(path, encoding="utf-8") as text:
                included = INCLUDE.findall(text.read())
            for inc in included:
                rel = os.path.normpath(inc)
                if not os.path.isfile(os.path.join(source_dir, rel)):
                    rel = os.path.normpath(os.path.join(os.path.dirname(f), inc))
                    if not os.path.isfile(os.path.join(source_dir, rel)):
                        continue  # a generated or outside header
                o = owner.get(rel)
                if o is None:
                    if os.path.dirname(rel) != os.path.dirname(f) and os.path.dirname(rel) != t["folder"]:
                        faults.append(f"{f} ({short(name)}) includes {inc}, which no library holds")
                elif o != name and o not in t["links"]:
                    faults.append(f"{f} ({short(name)}) includes {inc} of {short(o)}, which {short(name)} does not link")
    return faults


def folder_graph(targets):
    """Folder -> the folders it uses, each taken with its subfolders; and the cycles."""
    prod = {n: t for n, t in targets.items() if production(n, t) and t["folder"]}
    reach = {}

    def closure(n):
        if n not in reach:
            reach[n] = set()
            for l in prod.get(n, {}).get("links", []):
                if l in prod:
                    reach[n] |= {l} | closure(l)
        return reach[n]

    nodes = set()
    for t in prod.values():
        parts = t["folder"].split("/")
        nodes |= {"/".join(parts[:i]) for i in range(1, len(parts) + 1)}

    def within(n, folder):
        return prod[n]["folder"] == folder or prod[n]["folder"].startswith(folder + "/")

    def nested(a, b):
        return a == b or a.startswith(b + "/") or b.startswith(a + "/")

    direct, reaches = {}, {}
    for a in nodes:
        inside = [n for n in prod if within(n, a)]
        for b in nodes:
            if nested(a, b):
                continue
            if any(within(l, b) for n in inside for l in prod[n]["links"] if l in prod):
                direct.setdefault(a, set()).add(b)
            if any(within(l, b) for n in inside for l in closure(n)):
                reaches.setdefault(a, set()).add(b)
    cycles = sorted({tuple(sorted((a, b))) for a in reaches for b in reaches[a] if a in reaches.get(b, set())})
    return nodes, direct, cycles


def graph_text(targets, direct):
    """Each folder that holds a target of the service or the tools, with the folders
    that it (with its subfolders) links, of those that hold targets."""
    held = {t["folder"] for n, t in targets.items() if production(n, t) and t["folder"]}
    width = max(len(n) for n in held) + 1
    lines = []
    for n in sorted(held):
        uses = sorted(u for u in direct.get(n, set()) if u in held)
        lines.append(f"{n.ljust(width)}-> {', '.join(uses) if uses else '(nothing of the project)'}")
    return "\n".join(lines)


def check(targets, source_dir):
    faults = include_faults(targets, source_dir, owners(targets, source_dir))
    nodes, direct, cycles = folder_graph(targets)
    faults += [f"{a} and {b} use each other" for a, b in cycles]
    return faults, graph_text(targets, direct)


def self_test(targets, source_dir):
    """Two faults made on purpose in a copy of the lists: each must be caught."""
    cases = [
        ("the server without its link to http", "morvane_server", "morvane_http", None,
         "(server) includes http/http.hpp of http, which server does not link"),
        ("the log linking the receiver", "morvane_log", None, "morvane_tcms_receiver",
         "internal/tcms/receiver and log use each other"),
    ]
    failed = 0
    for what, target, drop, add, expected in cases:
        mutated = json.loads(json.dumps(targets))
        links = mutated[target]["links"]
        if drop:
            links[:] = [l for l in links if l != drop]
        if add:
            links.append(add)
        faults, _ = check(mutated, source_dir)
        if not any(expected in f for f in faults):
            print(f"layers: {what} is not caught (expected: {expected}); found: {faults}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


def main():
    source_dir, layers = sys.argv[1], sys.argv[2]
    write = "--write-doc" in sys.argv[3:]
    with open(layers, encoding="utf-8") as f:
        targets = json.load(f)
    if "--self-test" in sys.argv[3:]:
        return self_test(targets, source_dir)
    faults, text = check(targets, source_dir)

    graph = "```\n" + text + "\n```"
    doc_path = os.path.join(source_dir, DOC)
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    if BEGIN not in doc or END not in doc:
        faults.append(f"{DOC} has no layers markers")
    else:
        head, rest = doc.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        wanted = f"{head}{BEGIN}\n{graph}\n{END}{tail}"
        if wanted != doc:
            if write:
                with open(doc_path, "w", encoding="utf-8") as f:
                    f.write(wanted)
            else:
                faults.append(f"{DOC}: the folder graph is not the link lists' (check.py --write-doc):\n{graph}")

    for fault in faults:
        print(f"layers: {fault}", file=sys.stderr)
    print(graph)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
