#!/usr/bin/python3
"""Checks a package's bill of materials against the CycloneDX 1.5 schema and against
the unpacked package it came with.

  bom_check.py BOM SCHEMA_DIR ROOT ARCH MULTIARCH VERSION COMMIT EPOCH

ROOT is the unpacked package. Fails (exit 1, the reasons on standard error) when:
the bill breaks the schema; a shared library that a packaged ELF file needs (its
NEEDED entries), resolved to the package of ARCH that holds it, is not a component
naming that library; the package that holds Boost's Asio header is missing; a
component's version is not the installed package's or its package URL does not say
so; an installed file is missing, extra, or has another SHA-256; the project's
version, commit or time are not VERSION, COMMIT and EPOCH.
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import warnings

import jsonschema

errors = []


def error(text):
    errors.append(text)


def validate(bom, schema_dir):
    schemas = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".schema.json"):
            with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
                schema = json.load(f)
            schemas[schema["$id"]] = schema
            # Answers the references too, which name the files as they lie here.
            schemas["http://cyclonedx.org/schema/" + name] = schema
    root = schemas["http://cyclonedx.org/schema/bom-1.5.schema.json"]

    def offline(uri):
        raise jsonschema.RefResolutionError(f"reference outside the vendored schemas: {uri}")

    # Newer jsonschema releases prefer the referencing library; Debian 12's has none.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    resolver = jsonschema.RefResolver.from_schema(
        root, store=schemas, handlers={"http": offline, "https": offline, "file": offline})
    validator = jsonschema.Draft7Validator(root, resolver=resolver,
                                           format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)
    for e in sorted(validator.iter_errors(bom), key=lambda e: list(e.absolute_path)):
        error(f"schema: at {'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message[:300]}")


def dpkg_owner(paths, arch):
    for path in paths:
        r = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
        if r.returncode != 0:
            continue
        owners = r.stdout.splitlines()[0].rsplit(": ", 1)[0].split(", ")
        names = [o.split(":")[0] for o in owners if o.endswith(":" + arch) or ":" not in o]
        if names:
            return names[0]
    return None


def main():
    bom_path, schema_dir, root, arch, multiarch, version, commit, epoch = sys.argv[1:9]
    with open(bom_path, encoding="utf-8") as f:
        bom = json.load(f)
    validate(bom, schema_dir)
    if errors:
        return

    components = bom.get("components", [])
    libraries = {c["name"]: c for c in components if c.get("type") == "library"}
    files = {c["name"]: c for c in components if c.get("type") == "file"}

    # Every installed file but the bill, with its checksum.
    bom_installed = "/usr/share/doc/morvane/morvane.cdx.json"
    installed = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            if os.path.isfile(full) and not os.path.islink(full):
                installed["/" + os.path.relpath(full, root)] = full
    if bom_installed not in installed:
        error(f"the package has no {bom_installed}")
    installed.pop(bom_installed, None)
    for path in sorted(set(installed) - set(files)):
        error(f"installed file {path} is not in the bill")
    for path in sorted(set(files) - set(installed)):
        error(f"the bill lists {path}, which the package does not install")
    for path in sorted(set(files) & set(installed)):
        with open(installed[path], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        listed = [h["content"] for h in files[path].get("hashes", []) if h["alg"] == "SHA-256"]
        if listed != [digest]:
            error(f"{path}: SHA-256 {digest}, the bill says {listed}")

    # Every library that the ELF files need, from the package of this architecture.
    for path in sorted(installed):
        with open(installed[path], "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        out = subprocess.run(["readelf", "-d", "-W", installed[path]], capture_output=True,
                             text=True, check=True).stdout
        for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
            pkg = dpkg_owner([f"/lib/{multiarch}/{soname}", f"/usr/lib/{multiarch}/{soname}"], arch)
            if pkg is None:
                error(f"{path} needs {soname}, which no installed {arch} package holds")
                continue
            c = libraries.get(pkg)
            named = [p["value"] for p in (c or {}).get("properties", []) if p["name"] == "morvane:needed"]
            if c is None or soname not in named:
                error(f"{path} needs {soname} from {pkg}, which the bill does not list with it")

    # Header-only code compiled in: Boost's Asio.
    asio = dpkg_owner(["/usr/include/boost/asio.hpp"], arch) or dpkg_owner(["/usr/include/boost/asio.hpp"], "all")
    if asio is None:
        r = subprocess.run(["dpkg-query", "-S", "/usr/include/boost/asio.hpp"], capture_output=True, text=True)
        asio = r.stdout.split(":")[0] if r.returncode == 0 else None
    if asio not in libraries or "headers" not in [p["value"] for p in libraries[asio].get("properties", [])
                                                  if p["name"] == "morvane:use"]:
        error(f"the bill does not list {asio}, whose Asio headers the programs compile in")

    # Each library: the installed version, a package URL saying it, a licence.
    for name, c in sorted(libraries.items()):
        purl_arch = re.search(r"[?&]arch=([^&]+)", c.get("purl", ""))
        package = f"{name}:{purl_arch.group(1)}" if purl_arch else name
        r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
        if r.returncode != 0 or r.stdout != c.get("version"):
            error(f"{name}: version {c.get('version')}, installed {r.stdout or 'nothing'}")
        q = lambda s: urllib.parse.quote(s, safe="")
        if not c.get("purl", "").startswith(f"pkg:deb/debian/{q(name)}@{q(c.get('version', ''))}?arch="):
            error(f"{name}: package URL {c.get('purl')}")
        if not c.get("licenses"):
            error(f"{name}: no licence")

    # The project, from this commit and its time.
    project = bom["metadata"]["component"]
    if project.get("name") != "morvane" or project.get("version") != version:
        error(f"project {project.get('name')} {project.get('version')}, expected morvane {version}")
    if [c["uid"] for c in project.get("pedigree", {}).get("commits", [])] != [commit]:
        error(f"project commit {project.get('pedigree')}, expected {commit}")
    expected_time = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if bom["metadata"].get("timestamp") != expected_time:
        error(f"timestamp {bom['metadata'].get('timestamp')}, expected {expected_time}")
    if project.get("licenses") != [{"expression": "Apache-2.0"}]:
        error(f"project licence {project.get('licenses')}")


if __name__ == "__main__":
    main()
    for e in errors:
        print("bom_check:", e, file=sys.stderr)
    sys.exit(1 if errors else 0)
