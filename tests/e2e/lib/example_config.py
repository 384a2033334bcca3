#!/usr/bin/python3
"""Writes a client configuration from one of the files in examples/, so that the end-to-end
tests and the demo run what the README hands a user.

    example_config.py EXAMPLE OUT --server HOST:PORT [SECTION.]KEY=VALUE ... [--variant SECTION.KEY=VALUE ...]

EXAMPLE is a file name in examples/ (or a path); VALUE is a TOML value ("text", 8, true, []).
A run may change only what a user of the example must change too:

- the server: --server puts HOST:PORT in place of the host and port of `server_address`,
  keeping its scheme and path, which the example must get right for the server it names;
- the keys: identity_key_file, prekey_bundle, server_identity.fingerprint;
- what belongs to the machine: the listen addresses (ports may be taken) and the public
  nameserver lists (network.dns_servers, dns_proxy.nameservers).

Any other key given as KEY=VALUE is refused: if a run needs it to work, the example is at
fault. A run that tries another setting on purpose (credentials on, a second mode) says so
with --variant. A key the example gives has its value replaced on its own line, comments
kept; a key it lacks is added to its section (the section is added when missing). The
result is read back with tomllib and every given key must hold its value, so a key that
lands in the wrong place fails here rather than being skipped silently by the client.
"""
import os
import re
import sys
import tomllib

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples")
HEADER = re.compile(r"^\s*\[([A-Za-z0-9_.]+)\]\s*(#.*)?$")
# What a user changes to run an example on their machine, the server aside.
USER_KEYS = re.compile(
    r"^(identity_key_file|prekey_bundle|server_identity\.fingerprint|[a-z0-9_]+\.listen_address"
    r"|network\.dns_servers|dns_proxy\.nameservers)$")
SERVER_URL = re.compile(r"^(wss://)([^/]*)(.*)$")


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


def parse_value(name, value):
    try:
        return tomllib.loads(f"v = {value}")["v"]
    except tomllib.TOMLDecodeError as e:
        die(f"{name}: not a TOML value: {value} ({e})")


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        die("usage: example_config.py EXAMPLE OUT --server HOST:PORT [KEY=VALUE ...] [--variant KEY=VALUE ...]")
    example, out, rest = args[0], args[1], args[2:]
    server, settings = None, []  # settings: (name, value, variant)
    i = 0
    while i < len(rest):
        arg = rest[i]
        if arg in ("--server", "--variant"):
            if i + 1 >= len(rest):
                die(f"{arg} needs a value")
            if arg == "--server":
                server = rest[i + 1]
            else:
                settings.append((rest[i + 1], True))
            i += 2
            continue
        settings.append((arg, False))
        i += 1
    if server is None or "/" in server or not server:
        die("--server HOST:PORT is required (the example's path is kept)")

    path = example if os.sep in example else os.path.join(EXAMPLES, example)
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    shipped = tomllib.loads("".join(lines))

    url = SERVER_URL.match(shipped.get("server_address", ""))
    if not url:
        die(f"{example} has no wss:// server_address to point at the server")
    server_value = f'"{url.group(1)}{server}{url.group(3)}"'
    wanted = [("", "server_address", parse_value("server_address", server_value))]
    set_key(lines, "", "server_address", server_value)

    for arg, variant in settings:
        name, sep, value = arg.partition("=")
        if not sep:
            die(f"not KEY=VALUE: {arg}")
        if name == "server_address":
            die("server_address: give --server HOST:PORT; the path is the example's, as a user runs it")
        if not variant and not USER_KEYS.match(name):
            die(f"{name} is not something a user changes to run {example}: if the run needs it, fix the "
                "example; if it tries another setting on purpose, give it with --variant")
        section, _, key = name.rpartition(".")
        set_key(lines, section, key, value)
        wanted.append((section, key, parse_value(name, value)))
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
