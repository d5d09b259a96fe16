#!/usr/bin/python3
"""Writes the package's bill of materials, CycloneDX 1.5 JSON, from what the build used.

  bom.py --root STAGING --build BUILD_DIR --source SOURCE_DIR --arch DEB_ARCH
         --multiarch TRIPLET --version VERSION --commit COMMIT --epoch SOURCE_DATE_EPOCH
         [--modified] [--target NAME]... [--tool PROGRAM]... [--ninja NINJA] --output FILE
         [--name PACKAGE] [--files-only]

--files-only is for a package without compiled code (the ground's): its bill holds
the package itself and its files, nothing that a build took in.

The build folder must be a Ninja build (the project's presets make one).

Components, one per Debian package (name, version, licence, package URL):
  - the shared libraries that the packaged programs need (readelf -d: NEEDED),
    resolved to the package of the target architecture that holds them;
  - the archives and shared libraries on the programs' link lines outside the tree,
    and the compiler's own runtime archives where a link line asks for them
    (-static-libstdc++, -static-libgcc);
  - the packages whose headers the programs' objects include (from Ninja's record
    of each object's dependencies): Boost's Asio and the other header-only code.
The build's tools (compiler, linker, CMake, Ninja) with their packages' versions, for
whoever rebuilds the package to compare. Then every installed file with its SHA-256, the bill itself left out.

Everything in it comes from the commit, SOURCE_DATE_EPOCH and the installed
packages: two builds of one commit write the same bill, whatever the build folder.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

PROJECT = "morvane"
# Properties in this project's own namespace, as CycloneDX asks for custom ones.
PROP = "morvane:"


def run(args, check=True):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, LC_ALL="C.UTF-8"), check=False)
    if check and result.returncode != 0:
        sys.exit(f"bom.py: {' '.join(args)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode("utf-8", errors="replace")


def dpkg_search(paths):
    """Maps each path to the (package, architecture) pairs that dpkg says install it."""
    found = {}
    if not paths:
        return found
    # One call for all of them: dpkg reads its database once. Paths that no
    # package holds are only missing from the answer (dpkg exits 1 then).
    out = run(["dpkg-query", "-S", *sorted(paths)], check=False)
    for line in out.splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        owners, path = line.rsplit(": ", 1)
        if path not in paths:
            continue  # a pattern's match, not one of ours
        pairs = []
        for owner in owners.split(", "):
            name, _, arch = owner.partition(":")
            pairs.append((name, arch))
        found[path] = pairs
    return found


def choose(pairs, arch):
    """The owner of the target's architecture when several are installed."""
    for name, a in pairs:
        if a == arch:
            return name, a
    return pairs[0]


def package_info(name, arch):
    """Version and architecture as dpkg records them."""
    package = f"{name}:{arch}" if arch else name
    out = run(["dpkg-query", "-W", "-f", "${Version}\t${Architecture}", package])
    version, pkg_arch = out.split("\t")
    return version, pkg_arch


def copyright_licence(path):
    """The licence of a machine-readable copyright file's "Files: *" paragraph
    (else of its header paragraph); NOASSERTION for any other file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return "NOASSERTION"
    paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
    if not paragraphs or not re.match(r"Format:\s*\S*copyright-format", paragraphs[0]):
        return "NOASSERTION"

    def fields(paragraph):
        result = {}
        for line in paragraph.splitlines():
            m = re.match(r"([A-Za-z-]+):\s*(.*)", line)
            if m:
                result[m.group(1).lower()] = m.group(2).strip()
        return result

    for paragraph in paragraphs[1:]:
        f = fields(paragraph)
        if "*" in f.get("files", "").split() and f.get("license"):
            return f["license"]
    header = fields(paragraphs[0])
    return header.get("license") or "NOASSERTION"


def purl(name, version, arch, distro):
    quote = lambda s: urllib.parse.quote(s, safe="")
    return f"pkg:deb/debian/{quote(name)}@{quote(version)}?arch={quote(arch)}&distro={quote(distro)}"


def elf_files(root):
    for path in installed_files(root):
        with open(os.path.join(root, path.lstrip("/")), "rb") as f:
            if f.read(4) == b"\x7fELF":
                yield path


def installed_files(root):
    """The package's files as installed paths; the staging folder's top level holds
    only folders (CPack's own control files lie beside them)."""
    paths = []
    for top in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, top)) or os.path.islink(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in filenames:
                full = os.path.join(dirpath, name)
                if os.path.isfile(full) and not os.path.islink(full):
                    paths.append("/" + os.path.relpath(full, root))
    return sorted(paths)


def needed(root, path):
    out = run(["readelf", "-d", "-W", os.path.join(root, path.lstrip("/"))])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def build_inputs(ninja, build_dir, targets, source_dir):
    """The link inputs outside the tree, and the headers outside the tree that the
    targets' objects include, from Ninja's records."""
    inputs = run([ninja, "-C", build_dir, "-t", "inputs", *targets]).split()
    objects = [i for i in inputs if i.endswith(".o")]
    inside = (os.path.realpath(source_dir) + os.sep, os.path.realpath(build_dir) + os.sep)

    def outside(path):
        return os.path.isabs(path) and not os.path.realpath(path).startswith(inside)

    link = {os.path.normpath(i) for i in inputs
            if outside(i) and re.search(r"\.(a|so)(\.[0-9.]+)?$", i)}
    link |= static_runtime(run([ninja, "-C", build_dir, "-t", "commands", *targets]).splitlines())
    headers = set()
    deps = run([ninja, "-C", build_dir, "-t", "deps", *objects])
    for line in deps.splitlines():
        if line.startswith("    "):
            path = line.strip()
            if outside(path):
                headers.add(os.path.normpath(path))
    return link, headers


def static_runtime(commands):
    """The compiler's runtime archives that link lines take in by a flag rather than by
    a path: the C++ runtime inside the service is in its bill too."""
    archives = set()
    for line in commands:
        words = line.split()
        # Ninja's link lines begin ": && COMPILER ...".
        while words and words[0] in (":", "&&"):
            words = words[1:]
        flags = {"-static-libstdc++": ["libstdc++.a"], "-static-libgcc": ["libgcc.a", "libgcc_eh.a"]}
        for flag, names in flags.items():
            if flag not in words:
                continue
            for name in names:
                path = run([words[0], f"-print-file-name={name}"]).strip()
                if os.path.isabs(path):
                    archives.add(os.path.normpath(os.path.realpath(path)))
    return archives


def resolve_library(soname, multiarch):
    """The path of a NEEDED library where the dynamic linker looks for it, as dpkg
    records it (with the merged /usr, dpkg knows /lib's copy by its old path)."""
    return [f"{d}/{multiarch}/{soname}" for d in ("/lib", "/usr/lib")]


def distro_id():
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return "debian"
    name = values.get("ID", "debian").strip('"')
    version = values.get("VERSION_ID", "").strip('"')
    return f"{name}-{version}" if version else name


def main():
    p = argparse.ArgumentParser()
    for opt in ("root", "build", "source", "arch", "multiarch", "version", "commit", "epoch", "output"):
        p.add_argument("--" + opt, required=True)
    p.add_argument("--modified", action="store_true")
    p.add_argument("--target", action="append", default=[])
    p.add_argument("--tool", action="append", default=[])
    p.add_argument("--ninja", default="ninja")
    p.add_argument("--name", default=PROJECT)
    p.add_argument("--files-only", action="store_true")
    a = p.parse_args()

    output_path = "/" + os.path.relpath(os.path.abspath(a.output), os.path.abspath(a.root))
    distro = distro_id()

    # (package, arch) -> {"uses": set, "needed": set, "files": set}
    components = {}

    def add(pair, use, detail=None, key=None):
        c = components.setdefault(pair, {"uses": set(), "needed": set()})
        c["uses"].add(use)
        if key and detail:
            c[key].add(detail)

    # 1. NEEDED entries of every packaged program and library.
    unresolved = []
    wanted = {}
    for path in elf_files(a.root):
        for soname in needed(a.root, path):
            wanted.setdefault(soname, set()).add(path)
    candidates = {c: s for s in wanted for c in resolve_library(s, a.multiarch)}
    owners = dpkg_search(set(candidates))
    for soname in sorted(wanted):
        hits = [owners[c] for c in resolve_library(soname, a.multiarch) if c in owners]
        if not hits:
            unresolved.append(soname)
            continue
        add(choose(hits[0], a.arch), "runtime", soname, "needed")
    if unresolved:
        sys.exit(f"bom.py: no installed {a.arch} package holds {', '.join(unresolved)}")

    # 2. What the compiler and the linker took from the system.
    link, headers = (set(), set()) if a.files_only else build_inputs(a.ninja, a.build, a.target or [PROJECT], a.source)
    owners = dpkg_search(link | headers)
    for path in sorted(link):
        if path in owners:
            use = "static" if path.endswith(".a") else "link"
            add(choose(owners[path], a.arch), use)
        else:
            print(f"bom.py: warning: no package holds {path}, linked in", file=sys.stderr)
    missing_headers = sorted(h for h in headers if h not in owners)
    for path in sorted(headers):
        if path in owners:
            add(choose(owners[path], a.arch), "headers")
    if missing_headers:
        print(f"bom.py: warning: no package holds {len(missing_headers)} headers, "
              f"e.g. {missing_headers[0]}", file=sys.stderr)

    timestamp = datetime.datetime.fromtimestamp(int(a.epoch), datetime.timezone.utc)
    project_ref = f"pkg:deb/{PROJECT}/{a.name}@{urllib.parse.quote(a.version, safe='')}?arch={a.arch}"
    project_licence = copyright_licence(os.path.join(a.source, "packaging", "copyright"))

    bom_components = []
    for (name, arch) in sorted(components):
        info = components[(name, arch)]
        version, pkg_arch = package_info(name, arch)
        ref = purl(name, version, pkg_arch, distro)
        props = [{"name": PROP + "use", "value": use} for use in sorted(info["uses"])]
        props += [{"name": PROP + "needed", "value": so} for so in sorted(info["needed"])]
        bom_components.append({
            "bom-ref": ref,
            "type": "library",
            "name": name,
            "version": version,
            "licenses": [{"license": {"name": copyright_licence(f"/usr/share/doc/{name}/copyright")}}],
            "purl": ref,
            "properties": props,
        })
    for path in installed_files(a.root):
        if path == output_path:
            continue
        with open(os.path.join(a.root, path.lstrip("/")), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        bom_components.append({
            "bom-ref": "file:" + path,
            "type": "file",
            "name": path,
            "hashes": [{"alg": "SHA-256", "content": digest}],
        })

    # The tools, by the packages that hold the programs the build ran.
    tool_paths = {os.path.realpath(t) for t in a.tool}
    owners = dpkg_search(tool_paths)
    tools = {}
    for path in sorted(tool_paths):
        if path in owners:
            tools.setdefault(choose(owners[path], a.arch), path)
        else:
            print(f"bom.py: warning: no package holds the tool {path}", file=sys.stderr)
    tool_components = []
    for (name, arch) in sorted(tools):
        version, pkg_arch = package_info(name, arch)
        tool_components.append({
            "type": "application",
            "name": name,
            "version": version,
            "purl": purl(name, version, pkg_arch, distro),
        })

    project = {
        "bom-ref": project_ref,
        "type": "application",
        "name": a.name,
        "version": a.version,
        "licenses": [{"expression": project_licence}] if project_licence != "NOASSERTION"
        else [{"license": {"name": "NOASSERTION"}}],
        "purl": project_ref,
        "pedigree": {"commits": [{"uid": a.commit}]},
        "properties": [
            {"name": PROP + "commit", "value": a.commit},
            {"name": PROP + "source-modified", "value": "true" if a.modified else "false"},
            {"name": PROP + "source-date-epoch", "value": str(int(a.epoch))},
        ],
    }
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        # Named by the commit, the version and the architecture: the same bill
        # for every build of them.
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                    f"{project_ref}#{a.commit}")),
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": tool_components},
            "component": project,
        },
        "components": bom_components,
        "dependencies": [{
            "ref": project_ref,
            "dependsOn": [c["bom-ref"] for c in bom_components if c["type"] == "library"],
        }],
    }
    os.makedirs(os.path.dirname(os.path.abspath(a.output)), exist_ok=True)
    with open(a.output, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, sort_keys=False, ensure_ascii=False)
        f.write("\n")
    # Its mode as every other file's, whatever the umask.
    os.chmod(a.output, 0o644)


if __name__ == "__main__":
    main()
