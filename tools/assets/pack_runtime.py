#!/usr/bin/env python3
"""Packs the runtime archive: a plain zip that the program extracts at every
start.

The manifest lists one entry per line as "<entry name>\\t<source file>".
Every entry is deflated, named with "/" separators and carries a fixed time
stamp and a regular-file mode, and entries are written sorted by name, so
the same inputs always give the same bytes. Directory entries are never
written: the program creates parent folders on demand and refuses anything
that is not a regular file.

Usage: pack_runtime.py --manifest FILE --output ARCHIVE.zip
"""

import argparse
import os
import shutil
import stat
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)
REGULAR_FILE_MODE = stat.S_IFREG | 0o644
UNIX_HOST = 3

RESERVED = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | \
    {f"{p}{d}" for p in ("COM", "LPT") for d in "123456789\u00b9\u00b2\u00b3"}


def check_name(name):
    """The program refuses unsafe names at run time; failing here instead
    keeps a broken archive from ever being built."""
    if not name or name.startswith("/") or "\\" in name or name.endswith("/"):
        return False
    if ":" in name or any(ord(ch) < 0x20 for ch in name):
        return False
    for part in name.split("/"):
        if part in ("", ".", ".."):
            return False
        if part.split(".", 1)[0].rstrip(" ").upper() in RESERVED:
            return False
    return True


def read_manifest(path):
    entries = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            name, sep, source = line.partition("\t")
            if not sep:
                raise SystemExit(f"{path}:{lineno}: linha sem tabulação")
            if not check_name(name):
                raise SystemExit(f"{path}:{lineno}: nome de entrada inválido: {name!r}")
            if name in entries:
                raise SystemExit(f"{path}:{lineno}: entrada repetida: {name}")
            entries[name] = source
    return entries


def pack(entries, output):
    tmp = output + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=True) as zf:
        for name in sorted(entries, key=lambda n: n.encode("utf-8")):
            source = entries[name]
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = UNIX_HOST
            info.external_attr = REGULAR_FILE_MODE << 16
            info.file_size = os.path.getsize(source)
            with open(source, "rb") as src, zf.open(info, "w", force_zip64=info.file_size >= 0x7FFFFFFF) as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
    os.replace(tmp, output)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args(argv)
    entries = read_manifest(args.manifest)
    if not entries:
        raise SystemExit("o pacote ficaria vazio")
    pack(entries, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
