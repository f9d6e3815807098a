#!/usr/bin/python3
"""The Python baseline for capture_bench.py: a plain `requests` loop.

    requests_loop.py LIST [--ca CERT]

Fetches every address of LIST (one a line) in turn over one Session, the
way such a script is usually written, and saves each body into the current
folder under the last part of its path. Prints the loop's own time, so the
interpreter's start and the import are left out of it.
"""

import argparse
import sys
import time

import requests


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("list")
    parser.add_argument("--ca", default=None)
    args = parser.parse_args()
    with open(args.list, encoding="utf-8") as f:
        urls = f.read().split()
    verify = args.ca if args.ca else True

    start = time.perf_counter()
    with requests.Session() as session:
        for url in urls:
            response = session.get(url, verify=verify)
            name = url.rsplit("/", 1)[-1] or "index.html"
            with open(name, "wb") as out:
                out.write(response.content)
    print(f"loop_s={time.perf_counter() - start:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
