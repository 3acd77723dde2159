#!/usr/bin/python3
"""Puts modules with their debug information into the report server's symbol store,
keyed by name, file size and link time as the reporter's module table prints them;
the crash page then shows their frames as function and source line.

    tools/upload_symbols.py --store DATA/symbols build/bin/testhost.exe [more.dll ...]

Run it from the host's build for every module it ships, onto the folder the servers
read (their --symbols, DATA/symbols by default)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server"))
from symbols.symbol_store import SymbolStore  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--store", required=True, help="the symbol store folder")
    ap.add_argument("modules", nargs="+", help="PE modules built with debug information")
    args = ap.parse_args(argv)
    store = SymbolStore(args.store)
    failed = 0
    for path in args.modules:
        try:
            name, size, stamp = store.add(path)
        except (OSError, ValueError) as e:
            print("upload_symbols: %s: %s" % (path, e), file=sys.stderr)
            failed += 1
            continue
        print("upload_symbols: %s stored as %s [%d] %s" % (path, name, size, stamp))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
