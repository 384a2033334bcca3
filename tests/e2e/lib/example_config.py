#!/usr/bin/python3
"""Writes a client configuration from one of the files in examples/, so that the end-to-end
tests and the demo run what the README hands a user.

    example_config.py EXAMPLE OUT [SECTION.]KEY=VALUE ...

EXAMPLE is a file name in examples/ (or a path); VALUE is a TOML value ("text", 8, true,
[]). A key the example gives has its value replaced on its own line, comments kept; a key
it lacks is added to its section (the section is added when missing). Only the values a test
fixture must own should be given: addresses, ports, key and bundle paths, data_dir, the
public nameserver lists. The result is read back with tomllib and every given key must hold
its value, so a key that lands in the wrong place fails here rather than being skipped
silently by the client.
"""
import os
import re
import sys
import tomllib

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples")
HEADER = re.compile(r"^\s*\[([A-Za-z0-9_.]+)\]\s*(#.*)?$")


def die(message):
    print(f"example_config: {message}", file=sys.stderr)
    sys.exit(2)


def set_key(lines, section, key, value):
    """Replaces or adds `key = value` in `section` ("" is the top level)."""
    current, start, end = "", 0, None  # the section's first line after its header, its end
    found_section = section == ""
    assign = re.compile(r"^\s*" + re.escape(key) + r"\s*=")
    for i, line in enumerate(lines):
        header = HEADER.match(line)
        if header or line.lstrip().startswith("[["):
            if current == section and found_section and end is None:
                end = i
            current = header.group(1) if header else None
            if current == section:
                found_section, start, end = True, i + 1, None
            continue
        if current == section and assign.match(line):
            lines[i] = f"{key} = {value}\n"
            return
    if not found_section:
        lines.append(f"\n[{section}]\n{key} = {value}\n")
        return
    if end is None:
        end = len(lines)
    # Before the blank lines and comments that lead into the next section.
    while end > start and (not lines[end - 1].strip() or lines[end - 1].lstrip().startswith("#")):
        end -= 1
    lines.insert(end, f"{key} = {value}\n")


def main():
    if len(sys.argv) < 3:
        die("usage: example_config.py EXAMPLE OUT [SECTION.]KEY=VALUE ...")
    example, out = sys.argv[1], sys.argv[2]
    path = example if os.sep in example else os.path.join(EXAMPLES, example)
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    wanted = []
    for arg in sys.argv[3:]:
        name, sep, value = arg.partition("=")
        if not sep:
            die(f"not KEY=VALUE: {arg}")
        section, _, key = name.rpartition(".")
        try:
            parsed = tomllib.loads(f"v = {value}")["v"]
        except tomllib.TOMLDecodeError as e:
            die(f"{name}: not a TOML value: {value} ({e})")
        set_key(lines, section, key, value)
        wanted.append((section, key, parsed))
    text = "".join(lines)
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        die(f"the written configuration is not TOML: {e}")
    for section, key, value in wanted:
        table = doc
        for part in filter(None, section.split(".")):
            table = table.get(part, {})
        if table.get(key) != value:
            die(f"{section + '.' if section else ''}{key} did not land in the configuration")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
