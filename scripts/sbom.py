#!/usr/bin/env python3
"""The bill of materials of a release, and the licence texts that ship with it.

    sbom.py licenses --arch x64|x86 --deps PREFIX --out DIR
        writes into DIR (the package tree's licenses/ folder) the licence
        texts of every component bundled in that architecture's package and
        SOURCES.txt, which says where the corresponding source comes from

    sbom.py document --version V --epoch SECONDS --out FILE
                     --arch ARCH TREE PREFIX PACKAGE... [--arch ...]
                     [--symbols ARCH DIR]...
        writes the SPDX 2.3 JSON document of the release: each package file
        (the zips and MSIs of ARCH, whose tree is TREE and whose GLib comes from
        PREFIX), every file of TREE with its SHA-1 and SHA-256, and every
        component inside: this project's binaries, GLib and what is linked into
        its DLLs, and the MinGW-w64 runtime parts linked statically, each with
        its version, Debian source package and revision, and licence; with
        --symbols, what is linked into this project's binaries is read off
        their unstripped copies in DIR (the build's bin/) rather than taken
        from the table below

    sbom.py check FILE DIST --arch ARCH TREE [TREE...] [--arch ...]
        reads FILE back: every package file it names is in DIST with its
        checksum; each TREE (a zip's or an MSI's unpacked tree of ARCH) holds
        exactly the files it lists for ARCH, byte for byte; every component has
        its licence texts among them, and SOURCES.txt is there. Prints what
        differs; exit status 0 when all of it holds, 1 otherwise.

PREFIX is a prefix of scripts/build-glib-mingw.sh: its
share/scribant-deps/sources.txt gives the source packages it was built from
(and the newer revisions that could not be fetched), its share/licenses/ their
licence texts. The MinGW-w64 parts are those of the Debian packages installed
on the build machine (dpkg-query), their licence texts Debian's copyright
files. The document carries only the commit's date (--epoch) and no path of
the build machine, so that two builds of one commit write the same bytes.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

TRIPLET = {"x64": "x86_64-w64-mingw32", "x86": "i686-w64-mingw32"}
DEB_ARCH = {"x64": "x86-64", "x86": "i686"}

# Which component each shipped binary holds, by its name wherever it lies in
# the tree. "built" is the component a file
# is built from, "linked" what is linked into it statically. The static parts
# were read off the links: the archive members in the linker's map of GLib's
# DLLs (libintl and PCRE2 in libglib, no libffi, zlib or winpthreads), and
# for this project's binaries the unstripped binaries' symbols that each
# archive defines (winpthreads and libstdc++ come with the C++ runtime of the
# programs and the host's library, not the plug-in); every binary starts with
# MinGW-w64's CRT code and calls libgcc's helpers.
BINARIES = {
    "gxhost.exe": ("scribant", ["mingw-w64-crt", "winpthreads", "libgcc", "libstdc++"]),
    "liborvokit.dll": ("scribant", ["mingw-w64-crt", "winpthreads", "libgcc", "libstdc++"]),
    "scribant-check.exe": ("scribant", ["mingw-w64-crt", "winpthreads", "libgcc", "libstdc++"]),
    "scribant.dll": ("scribant", ["mingw-w64-crt", "libgcc"]),
    "libglib-2.0-0.dll": ("glib2.0", ["pcre2", "gettext", "mingw-w64-crt", "libgcc"]),
    "libgmodule-2.0-0.dll": ("glib2.0", ["mingw-w64-crt", "libgcc"]),
}
LICENSES_DIR = "licenses"
SOURCES_NOTE = LICENSES_DIR + "/SOURCES.txt"

# The components. "source": where the Debian source package comes from
# ("deps": the GLib prefix's sources.txt; "dpkg": the installed binary
# package named by "deb", ARCH standing for x86-64 or i686). "texts": the
# licence texts, file names in licenses/ -> where they are copied from.
COMPONENTS = {
    "scribant": {
        "title": "Scribant printing plug-in",
        "what": "this project's binaries",
        "license": "NOASSERTION",
        "texts": {},
    },
    "glib2.0": {
        "title": "GLib",
        "what": "GLib's glib and gmodule libraries",
        "source": "deps",
        "license": "LGPL-2.1-or-later",
        "homepage": "https://gitlab.gnome.org/GNOME/glib",
        "texts": {"glib2.0-COPYING.txt": "deps:glib2.0/COPYING",
                  "glib2.0-copyright.txt": "deps:glib2.0/copyright"},
    },
    "pcre2": {
        "title": "PCRE2",
        "what": "the 8-bit PCRE2 library, linked into libglib-2.0-0.dll",
        "source": "deps",
        "license": "BSD-3-Clause WITH PCRE2-exception",
        "homepage": "https://pcre2project.github.io/pcre2/",
        "texts": {"pcre2-LICENCE.txt": "deps:pcre2/LICENCE",
                  "pcre2-copyright.txt": "deps:pcre2/copyright"},
    },
    "gettext": {
        "title": "libintl (GNU gettext)",
        "what": "gettext-runtime's intl library, linked into libglib-2.0-0.dll",
        "source": "deps",
        "license": "LGPL-2.1-or-later",
        "homepage": "https://www.gnu.org/software/gettext/",
        "texts": {"gettext-intl-COPYING.LIB.txt": "deps:gettext/COPYING.LIB",
                  "gettext-copyright.txt": "deps:gettext/copyright"},
    },
    "mingw-w64-crt": {
        "title": "MinGW-w64 CRT",
        "what": "MinGW-w64's C runtime start-up and support code, linked into every binary",
        "source": "dpkg",
        "deb": "mingw-w64-ARCH-dev",
        "license": "ZPL-2.1 AND LicenseRef-public-domain",
        "homepage": "https://www.mingw-w64.org/",
        "texts": {"mingw-w64-copyright.txt": "/usr/share/doc/mingw-w64-ARCH-dev/copyright"},
    },
    "winpthreads": {
        "title": "MinGW-w64 winpthreads",
        "what": "MinGW-w64's POSIX threads library, linked into the programs and the host's library",
        "source": "dpkg",
        "deb": "mingw-w64-ARCH-dev",
        "license": "MIT AND BSD-3-Clause",
        "homepage": "https://www.mingw-w64.org/",
        "texts": {"mingw-w64-copyright.txt": "/usr/share/doc/mingw-w64-ARCH-dev/copyright"},
    },
    "libgcc": {
        "title": "libgcc (GCC)",
        "what": "GCC's support library, linked into every binary",
        "source": "dpkg",
        "deb": "gcc-mingw-w64-ARCH-posix-runtime",
        "license": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "homepage": "https://gcc.gnu.org/",
        "texts": {"gcc-mingw-w64-copyright.txt": "/usr/share/doc/gcc-mingw-w64-base/copyright",
                  "GPL-3.txt": "/usr/share/common-licenses/GPL-3"},
    },
    "libstdc++": {
        "title": "libstdc++ (GCC)",
        "what": "GCC's C++ library, linked into the programs and the host's library",
        "source": "dpkg",
        "deb": "g++-mingw-w64-ARCH-posix",
        "license": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "homepage": "https://gcc.gnu.org/",
        "texts": {"gcc-mingw-w64-copyright.txt": "/usr/share/doc/gcc-mingw-w64-base/copyright",
                  "GPL-3.txt": "/usr/share/common-licenses/GPL-3"},
    },
}
# The runtime components linked statically, by the archives that hold them
# (found through the cross compiler). A binary holds a component when its
# symbol table (unstripped) names symbols that these archives define.
RUNTIME_ARCHIVES = {
    "mingw-w64-crt": ["libmingw32.a", "libmingwex.a"],
    "winpthreads": ["libwinpthread.a"],
    "libgcc": ["libgcc.a", "libgcc_eh.a"],
    "libstdc++": ["libstdc++.a"],
}
PUBLIC_DOMAIN = ("Parts of the MinGW-w64 runtime are in the public domain: the files marked "
                 "\"License: public-domain\" in Debian's copyright file of mingw-w64 "
                 "(licenses/mingw-w64-copyright.txt).")


def fail(message):
    print("sbom.py: " + message, file=sys.stderr)
    sys.exit(1)


def binary(file):
    """(built, linked) of a shipped binary, or None for another file."""
    return BINARIES.get(os.path.basename(file))


def components_of(arch_files):
    """The components in a tree's binaries, in the order of COMPONENTS."""
    names = set()
    for file in arch_files:
        if binary(file):
            built, linked = binary(file)
            names.add(built)
            names.update(linked)
    return [name for name in COMPONENTS if name in names]


def read_deps_sources(prefix):
    """{package: (used, newest, [missed...])} of a GLib prefix."""
    path = os.path.join(prefix, "share/scribant-deps/sources.txt")
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror} (a prefix of scripts/build-glib-mingw.sh?)")
    sources = {}
    for line in lines:
        if not line or line.startswith("#"):
            continue
        package, used, newest, missed = line.split()
        sources[package] = (used, newest, [] if missed == "-" else missed.split(","))
    return sources


def dpkg_source(binary_package):
    """(source package, source version, binary version) of an installed package."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package} ${source:Version} ${Version}",
                              binary_package], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        fail(f"{binary_package} is not installed")
    source, source_version, version = out.split()
    return source, source_version, version


def upstream_version(debian_version):
    """2.74.6-2+deb12u9 -> 2.74.6; 1:2.3-1 -> 2.3."""
    version = debian_version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


def resolve(name, arch, deps):
    """The facts of a component for one architecture."""
    component = COMPONENTS[name]
    facts = {"name": name, "title": component["title"], "what": component["what"],
             "license": component["license"], "homepage": component.get("homepage")}
    if component.get("source") == "deps":
        used, newest, missed = deps[name]
        facts.update(source=name, source_version=used, version=upstream_version(used),
                     newest=newest, missed=missed)
    elif component.get("source") == "dpkg":
        deb = component["deb"].replace("ARCH", DEB_ARCH[arch])
        source, source_version, version = dpkg_source(deb)
        facts.update(source=source, source_version=source_version, binary=deb,
                     binary_version=version, version=upstream_version(version), missed=[])
    return facts


_archive_symbols = {}


def defined_symbols(arch, path, archive=False):
    """The global symbols that a binary's symbol table or an archive defines."""
    tool = TRIPLET[arch] + "-nm"
    try:
        out = subprocess.run([tool, "--defined-only"] + (["-g"] if archive else []) + [path],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        fail(f"{tool} cannot read {path}: {error}")
    return {fields[2] for fields in (line.split() for line in out.splitlines())
            if len(fields) == 3 and fields[1] in "TDBRtdbr"}


def linked_runtime(arch, path):
    """The runtime components whose archives define symbols of the binary at path."""
    symbols = defined_symbols(arch, path)
    if not symbols:
        fail(f"{path} has no symbols: give the unstripped binary")
    found = []
    for name, archives in RUNTIME_ARCHIVES.items():
        for archive in archives:
            key = (arch, archive)
            if key not in _archive_symbols:
                where = subprocess.run([TRIPLET[arch] + "-gcc-posix", "-print-file-name=" + archive],
                                       capture_output=True, text=True).stdout.strip()
                if not os.path.isabs(where) or not os.path.isfile(where):
                    fail(f"the cross compiler does not find {archive}")
                _archive_symbols[key] = defined_symbols(arch, where, archive=True)
            if symbols & _archive_symbols[key]:
                found.append(name)
                break
    return found


def text_origin(origin, arch, deps_prefix):
    if origin.startswith("deps:"):
        return os.path.join(deps_prefix, "share/licenses", origin[len("deps:"):])
    return origin.replace("ARCH", DEB_ARCH[arch])


def sources_note(arch, facts_list):
    lines = [
        "Scribant printing plug-in: the components bundled in this package and where",
        "the corresponding source of each comes from.",
        "",
        "GLib and the libraries linked into its DLLs were built for Windows by",
        "scripts/build-glib-mingw.sh of the plug-in's source, from Debian 12's source",
        "packages named below (gettext's without Debian's patches, which change only",
        "its build system). Get one with `apt-get source PACKAGE=VERSION` on Debian 12,",
        "or from https://snapshot.debian.org/package/PACKAGE/VERSION/.",
        "The MinGW-w64 runtime parts come from Debian's binary packages named below,",
        "built from the source packages named with them.",
        "The licence texts are the other files of this folder; the release's bill of",
        "materials (scribant-VERSION.spdx.json) lists every file with its checksum.",
        "",
    ]
    for facts in facts_list:
        if facts["name"] == "scribant":
            lines.append(f"{facts['title']}: {facts['what']}; the project's own source.")
            continue
        line = (f"{facts['title']} {facts['version']}: {facts['what']}; Debian source package "
                f"{facts['source']} {facts['source_version']}")
        if facts.get("binary"):
            line += f" (binary package {facts['binary']} {facts['binary_version']})"
        line += f"; licence {facts['license']}"
        texts = sorted(COMPONENTS[facts["name"]]["texts"])
        if texts:
            line += " (" + ", ".join(texts) + ")"
        lines.append(line + ".")
        if facts["missed"]:
            lines.append(f"    Built from {facts['source_version']}: the newer "
                         f"{' and '.join(facts['missed'])} could not be fetched.")
    return "\n".join(lines) + "\n"


def cmd_licenses(args):
    deps = read_deps_sources(args.deps)
    names = components_of(BINARIES)
    os.makedirs(args.out, exist_ok=True)
    facts_list = [resolve(name, args.arch, deps) for name in names]
    for name in names:
        for text, origin in COMPONENTS[name]["texts"].items():
            path = text_origin(origin, args.arch, args.deps)
            if not os.path.isfile(path):
                fail(f"no licence text {path} for {name}")
            shutil.copyfile(path, os.path.join(args.out, text))
    with open(os.path.join(args.out, os.path.basename(SOURCES_NOTE)), "w", encoding="utf-8") as note:
        note.write(sources_note(args.arch, facts_list))


def checksums(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.hexdigest(), sha256.hexdigest()


def files_under(tree):
    found = []
    for folder, _, names in os.walk(tree):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, "/"))
    return sorted(found)


def spdx_id(*parts):
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.]+", ".", part) for part in parts)


def component_id(facts):
    """One element per component and version; the toolchain's per binary package
    too (its x86-64 and i686 builds are packages of their own)."""
    parts = [facts["name"], facts.get("source_version") or "release"]
    if facts.get("binary"):
        parts.append(facts["binary"])
    return spdx_id("Component", *parts)


def cmd_document(args):
    packages, files, relationships, components = [], [], [], {}
    described = []
    symbols = dict((arch, folder) for arch, folder in args.symbols or [])
    for arch, tree, prefix, *package_files in args.arch:
        if arch not in TRIPLET:
            fail(f"unknown architecture {arch}")
        deps = read_deps_sources(prefix)
        tree_files = files_under(tree)
        missing = sorted(set(BINARIES) - {os.path.basename(file) for file in tree_files})
        if missing:
            fail(f"{tree} lacks {', '.join(missing)}")
        file_ids = []
        for file in tree_files:
            sha1, sha256 = checksums(os.path.join(tree, file))
            file_id = spdx_id("File", arch, file)
            file_ids.append((file, file_id, sha1))
            entry = {"SPDXID": file_id, "fileName": "./" + file,
                     "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                                   {"algorithm": "SHA256", "checksumValue": sha256}],
                     "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}
            if file.startswith(LICENSES_DIR + "/"):
                entry["fileTypes"] = ["TEXT"]
            elif file.endswith((".dll", ".exe")):
                entry["fileTypes"] = ["BINARY"]
            files.append(entry)
        # What each binary holds: the table's, or for this project's binaries
        # what their unstripped copies show.
        holds = {}
        for file in tree_files:
            if binary(file):
                built, linked = binary(file)
                unstripped = os.path.join(symbols.get(arch, ""), os.path.basename(file))
                if built == "scribant" and arch in symbols and os.path.isfile(unstripped):
                    linked = linked_runtime(arch, unstripped)
                holds[file] = (built, linked)
        names = {name for built, linked in holds.values() for name in [built] + linked}
        for name in [name for name in COMPONENTS if name in names]:
            facts = resolve(name, arch, deps)
            components.setdefault(component_id(facts), facts)
        for file, file_id, _ in file_ids:
            if file in holds:
                built, linked = holds[file]
                relationships.append((file_id, "GENERATED_FROM",
                                      component_id(resolve(built, arch, deps))))
                for name in linked:
                    relationships.append((file_id, "STATIC_LINK", component_id(resolve(name, arch, deps))))
            elif file.startswith(LICENSES_DIR + "/"):
                for name in [name for name in COMPONENTS if name in names]:
                    if os.path.basename(file) in COMPONENTS[name]["texts"]:
                        relationships.append((file_id, "DOCUMENTATION_OF",
                                              component_id(resolve(name, arch, deps))))
        # SPDX's verification code: the SHA-1 of the files' sorted SHA-1s.
        code = hashlib.sha1("".join(sorted(sha1 for _, _, sha1 in file_ids)).encode()).hexdigest()
        for package_file in package_files:
            sha1, sha256 = checksums(package_file)
            base = os.path.basename(package_file)
            package_id = spdx_id("Package", base)
            described.append(package_id)
            packages.append({
                "SPDXID": package_id, "name": base, "versionInfo": args.version,
                "packageFileName": base, "supplier": "Organization: Scribant",
                "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
                "packageVerificationCode": {"packageVerificationCodeValue": code},
                "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                              {"algorithm": "SHA256", "checksumValue": sha256}],
                "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
                "copyrightText": "NOASSERTION", "primaryPackagePurpose": "INSTALL",
                "comment": f"The {arch} package: the files of the {arch} tree.",
                "hasFiles": [file_id for _, file_id, _ in file_ids],
            })
    for cid, facts in sorted(components.items()):
        entry = {"SPDXID": cid, "name": facts["title"],
                 "versionInfo": args.version if facts["name"] == "scribant" else facts["version"],
                 "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                 "licenseConcluded": "NOASSERTION", "licenseDeclared": facts["license"],
                 "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
                 "description": facts["what"]}
        if facts["name"] == "scribant":
            entry["supplier"] = "Organization: Scribant"
            entry["primaryPackagePurpose"] = "APPLICATION"
            entry["sourceInfo"] = "built from the project's own source by scripts/package.sh"
        else:
            entry["supplier"] = "Organization: Debian"
            entry["homepage"] = facts["homepage"]
            entry["externalRefs"] = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": "pkg:deb/debian/{}@{}?arch=source".format(
                                          facts["source"], facts["source_version"].replace("+", "%2B"))}]
            info = f"Debian source package {facts['source']} {facts['source_version']}"
            if facts.get("binary"):
                info += f", binary package {facts['binary']} {facts['binary_version']}"
            else:
                info += ", built by scripts/build-glib-mingw.sh"
            if facts["missed"]:
                info += (f"; older than the newest offered, {' and '.join(facts['missed'])}, "
                         "which could not be fetched (SCRIBANT_DEPS_ALLOW_OLDER=1)")
            entry["sourceInfo"] = info
        packages.append(entry)
    relations = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                  "relatedSpdxElement": package_id} for package_id in described]
    relations += [{"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b}
                  for a, kind, b in sorted(set(relationships))]
    body = {"packages": packages, "files": files, "relationships": relations}
    digest = hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()[:32]
    created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"scribant-{args.version}",
        "documentNamespace": f"https://scribant.invalid/spdx/scribant-{args.version}-{digest}",
        "creationInfo": {"created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
                         "creators": ["Organization: Scribant", "Tool: scripts/sbom.py"]},
        "documentDescribes": described,
        "hasExtractedLicensingInfos": [{"licenseId": "LicenseRef-public-domain",
                                        "name": "public domain", "extractedText": PUBLIC_DOMAIN}],
    }
    document.update(body)
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2, sort_keys=False)
        out.write("\n")


def cmd_check(args):
    problems = []
    try:
        document = json.load(open(args.file, encoding="utf-8"))
    except (OSError, ValueError) as error:
        fail(f"cannot read {args.file}: {error}")
    if document.get("spdxVersion") != "SPDX-2.3":
        problems.append("not an SPDX 2.3 document")
    files = {entry["SPDXID"]: entry for entry in document.get("files", [])}
    elements = {entry["SPDXID"]: entry for entry in document.get("packages", [])}
    relations = document.get("relationships", [])
    by_arch = {}
    for package in document.get("packages", []):
        if "packageFileName" not in package:
            continue
        path = os.path.join(args.dist, package["packageFileName"])
        if not os.path.isfile(path):
            problems.append(f"{package['packageFileName']} is not in {args.dist}")
            continue
        sha1, sha256 = checksums(path)
        wanted = {c["algorithm"]: c["checksumValue"] for c in package["checksums"]}
        if wanted.get("SHA1") != sha1 or wanted.get("SHA256") != sha256:
            problems.append(f"{package['packageFileName']}: checksum differs from the document's")
        arch = "x64" if "-x64." in package["packageFileName"] else "x86"
        listed = {files[fid]["fileName"][2:]: files[fid] for fid in package.get("hasFiles", [])}
        by_arch.setdefault(arch, listed)
    for arch, *trees in args.arch:
        listed = by_arch.get(arch)
        if listed is None:
            problems.append(f"no {arch} package in the document")
            continue
        for tree in trees:
            present = set(files_under(tree))
            for extra in sorted(present - set(listed)):
                problems.append(f"{arch}: {tree} holds {extra}, which the document does not list")
            for gone in sorted(set(listed) - present):
                problems.append(f"{arch}: {tree} lacks {gone}, which the document lists")
            for name in sorted(present & set(listed)):
                sha1, sha256 = checksums(os.path.join(tree, name))
                wanted = {c["algorithm"]: c["checksumValue"] for c in listed[name]["checksums"]}
                if wanted.get("SHA1") != sha1 or wanted.get("SHA256") != sha256:
                    problems.append(f"{arch}: {tree}/{name}: checksum differs from the document's")
        # Every component in a binary of this architecture, with its facts
        # and its licence texts in the tree.
        ids = {entry["SPDXID"]: name for name, entry in listed.items()}
        inside = {r["relatedSpdxElement"] for r in relations
                  if r["spdxElementId"] in ids and r["relationshipType"] in ("GENERATED_FROM", "STATIC_LINK")}
        for file in sorted(listed):
            if not binary(file):
                continue
            built, linked = binary(file)
            names = {elements[r["relatedSpdxElement"]]["name"] for r in relations
                     if r["spdxElementId"] == listed[file]["SPDXID"] and r["relatedSpdxElement"] in elements}
            # GLib's DLLs hold what the table says; this project's binaries at
            # least the CRT (the rest is read off their symbols).
            for name in [built] + (linked if built != "scribant" else ["mingw-w64-crt"]):
                if COMPONENTS[name]["title"] not in names:
                    problems.append(f"{arch}: {file} does not name {COMPONENTS[name]['title']}")
        for cid in sorted(inside):
            element = elements.get(cid)
            if element is None:
                problems.append(f"{arch}: {cid} is named but not described")
                continue
            for field in ("versionInfo", "licenseDeclared", "supplier"):
                if not element.get(field):
                    problems.append(f"{arch}: {element['name']} has no {field}")
            name = next(n for n, c in COMPONENTS.items() if c["title"] == element["name"])
            if name != "scribant" and not any(ref.get("referenceLocator", "").startswith(
                    "pkg:deb/debian/") and "@" in ref["referenceLocator"]
                    for ref in element.get("externalRefs", [])):
                problems.append(f"{arch}: {element['name']} names no Debian source package and revision")
            for text in COMPONENTS[name]["texts"]:
                if f"{LICENSES_DIR}/{text}" not in listed:
                    problems.append(f"{arch}: no licence text {LICENSES_DIR}/{text} of {element['name']}")
        if SOURCES_NOTE not in listed:
            problems.append(f"{arch}: no {SOURCES_NOTE}")
    for problem in problems:
        print(f"[sbom] FAIL: {problem}", file=sys.stderr)
    if not problems:
        print(f"[sbom] {args.file}: {len(files)} files, {len(elements)} packages and components, as shipped",
              file=sys.stderr)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    licenses = commands.add_parser("licenses")
    licenses.add_argument("--arch", required=True, choices=sorted(TRIPLET))
    licenses.add_argument("--deps", required=True)
    licenses.add_argument("--out", required=True)
    document = commands.add_parser("document")
    document.add_argument("--version", required=True)
    document.add_argument("--epoch", required=True, type=int)
    document.add_argument("--out", required=True)
    document.add_argument("--arch", action="append", nargs="+", required=True,
                          metavar=("ARCH", "TREE PREFIX PACKAGE"))
    document.add_argument("--symbols", action="append", nargs=2, metavar=("ARCH", "DIR"))
    check = commands.add_parser("check")
    check.add_argument("file")
    check.add_argument("dist")
    check.add_argument("--arch", action="append", nargs="+", required=True, metavar=("ARCH", "TREE"))
    args = parser.parse_args()
    if args.command == "licenses":
        cmd_licenses(args)
    elif args.command == "document":
        for arch in args.arch:
            if len(arch) < 4:
                parser.error("--arch ARCH TREE PREFIX PACKAGE...")
        cmd_document(args)
    else:
        return cmd_check(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
