#!/usr/bin/env python3
"""Compares the plan of scribant-check --json with what the real run then did.

    check-plan.py --report CHECK.json --before DUMP --after DUMP
                  --roots KEY... --processes LOG --plugin-starts N
                  --service-before STATE --service-after STATE
                  [--log CONTAINER=RAWLOG ...]

DUMP is `winetool dump "" KEY...` of the printing components' keys (both
views) before the check and after the real run; LOG the recorder's log of the
command lines started; N how often the plug-in's net start started the
service. The registry after the real run must be the registry before with
every planned value set (keys created as needed), the recorded command lines
the planned ones other than net start, the number of starts the planned net
starts, the service's state the one the planned start leaves, and each
container's log the real raw log. Prints what differs; exit status 0 when all
agree, 1 otherwise.
"""

import argparse
import json
import re
import sys

LOCAL_MACHINE = "HKEY_LOCAL_MACHINE\\"
POINTER_LINE = re.compile(r"^(Registry redirect: found (?:kernel32|IsWow64Process) ).*$")


def parse_dump(text):
    """Sections of a dump, in order: [(path, [value lines])]."""
    sections = []
    for line in text.splitlines():
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1], []))
        elif sections:
            sections[-1][1].append(line)
        else:
            raise ValueError("value line before any key: " + line)
    return sections


def shown_string(text):
    """A REG_SZ written with its NUL, as winetool shows its UTF-16 units."""
    out = '"'
    for ch in text + "\0":
        code = ord(ch)
        if code == 0:
            out += "\\0"
        elif ch in '\\"':
            out += "\\" + ch
        elif 0x20 <= code < 0x7F:
            out += ch
        else:
            out += "\\u%04x" % code
    return out + '"'


def value_name(line):
    match = re.match(r'^"((?:[^"\\]|\\.)*)" type ', line)
    return match.group(1) if match else line


def sort_key(roots, path):
    lowered = path.lower()
    for index, root in enumerate(roots):
        if lowered == root.lower() or lowered.startswith(root.lower() + "\\"):
            return (index, [part.lower() for part in path.split("\\")])
    return (len(roots), [part.lower() for part in path.split("\\")])


def render(roots, sections):
    ordered = sorted(sections.items(), key=lambda item: sort_key(roots, item[1][0]))
    out = []
    for _, (path, lines) in ordered:
        out.append("[%s]" % path)
        out.extend(sorted(lines, key=lambda line: value_name(line).lower()))
    return "\n".join(out)


def root_of(roots, path):
    for root in roots:
        if path.lower() == root.lower() or path.lower().startswith(root.lower() + "\\"):
            return root
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--roots", nargs="+", required=True)
    parser.add_argument("--processes", required=True)
    parser.add_argument("--plugin-starts", type=int, required=True)
    parser.add_argument("--service-before", required=True)
    parser.add_argument("--service-after", required=True)
    parser.add_argument("--log", action="append", default=[])
    args = parser.parse_args()

    problems = []
    with open(args.report, encoding="utf-8") as f:
        try:
            report = json.load(f)
        except ValueError as error:
            print("the check's JSON does not parse: %s" % error)
            return 1

    def read(path):
        """A file's text without carriage returns and outer line ends; "" when it is missing."""
        try:
            with open(path, encoding="latin-1") as f:
                return f.read().replace("\r", "").strip("\n")
        except FileNotFoundError:
            return ""

    before_text = read(args.before)
    sections = {}
    for path, lines in parse_dump(before_text):
        sections[path.lower()] = (path, list(lines))
    if render(args.roots, sections) != before_text:
        problems.append("the registry dump before cannot be rendered back as it was")

    planned_lines = []
    planned_starts = 0
    for container in report["containers"]:
        for change in container["registry"]:
            key = change["key"]
            if not key.startswith(LOCAL_MACHINE) or change["type"] != "REG_SZ":
                problems.append("unexpected planned change %r" % change)
                continue
            path = key[len(LOCAL_MACHINE):]
            root = root_of(args.roots, path)
            if root is None:
                problems.append("planned key %s lies outside the keys compared" % path)
                continue
            # The key and every key between it and the root, created as needed.
            parts = path.split("\\")
            for depth in range(len(root.split("\\")), len(parts) + 1):
                partial = "\\".join(parts[:depth])
                sections.setdefault(partial.lower(), (partial, []))
            lines = sections[path.lower()][1]
            lines[:] = [line for line in lines
                        if value_name(line).lower() != change["name"].lower()]
            lines.append('"%s" type 1 = %s' % (change["name"], shown_string(change["after"])))
        for process in container["processes"]:
            if process["commandLine"].startswith("net start "):
                planned_starts += 1
            else:
                planned_lines.append(process["commandLine"])
        for name_and_file in args.log:
            name, _, path = name_and_file.partition("=")
            if name != container["container"]:
                continue
            real = [POINTER_LINE.sub(r"\1{ptr}", line) for line in read(path).split("\n") if line]
            planned = [POINTER_LINE.sub(r"\1{ptr}", line) for line in container["log"]]
            if real != planned:
                problems.append("log of %s: the check's %r, the real run's %r"
                                % (name, planned, real))

    expected = render(args.roots, sections)
    actual = read(args.after)
    if expected != actual:
        problems.append("registry after the real run differs from before + plan:\n"
                        "--- expected\n%s\n--- actual\n%s" % (expected, actual))

    recorded = [line for line in read(args.processes).split("\n") if line]
    if recorded != planned_lines:
        problems.append("command lines: planned %r, recorded %r" % (planned_lines, recorded))
    if planned_starts != args.plugin_starts:
        problems.append("net start: planned %d, the service started %d time(s)"
                        % (planned_starts, args.plugin_starts))

    started = any("SBAutoConnSvc" == s for c in report["containers"] for s in c["services"])
    state = "running" if started and args.service_before == "stopped" else args.service_before
    if state != args.service_after:
        problems.append("service: the plan leaves it %s, the real run %s"
                        % (state, args.service_after))

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
