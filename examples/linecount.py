#!/usr/bin/env python3
"""Reads a ZIP archive from standard input (a pipe will do) and prints each entry's name,
size and line count, reading on through damage; a damaged entry is named with the reason."""

import sys

import zipsieve


def main():
    archive = zipsieve.Archive(sys.stdin.buffer, recover=True)
    for entry in archive:
        size = lines = 0
        while True:
            piece = entry.read(65536)
            if not piece:
                break
            size += len(piece)
            lines += piece.count(b"\n")
        line = "%s\t%d bytes\t%d lines" % (entry.name, size, lines)
        if not entry.outcome.intact:
            line += "\t%s: %s" % (entry.outcome.word, entry.outcome.reason)
        print(line)
    return 0 if archive.whole else 1


if __name__ == "__main__":
    sys.exit(main())
