"""Shared by the report server's tests: the fixture on the path and the build folder."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SERVER_DIR = os.path.join(REPO, "server")
sys.path.insert(0, SERVER_DIR)
BUILD = os.environ.get("BR_BUILD_DIR", "")

import server_fixture  # noqa: E402,F401
from payload import messages as codec  # noqa: E402,F401
from app import rules  # noqa: E402,F401


def main():
    if not BUILD or not os.path.exists(os.path.join(BUILD, "generated", "report_server.json")):
        print("BR_BUILD_DIR must name a configured build", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
