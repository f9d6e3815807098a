#!/usr/bin/python3
"""The Python baseline for the 50 MiB page: the href harvest and the link
normalisation of a body already in memory (read and decoded before the
timing starts, no fetch). Prints harvest_s= and links=.

    python_harvest.py FILE TYPED_ADDRESS
"""

import re
import sys
import time


def normalise(value: str, typed: str) -> str:
    if len(value) < 4:
        value = "abcd"
    if value.startswith("http"):
        return value
    if value[1] == "/":
        return "http:" + value
    if value[0] == "/":
        return typed + value
    return ""


def main() -> int:
    path, typed = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        body = f.read().decode("utf-8")
    start = time.monotonic()
    links = [normalise(v, typed) for v in re.findall(r'href="(.*?)"', body, re.S)]
    elapsed = time.monotonic() - start
    print(f"harvest_s={elapsed:.6f} links={len(links)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
