#!/usr/bin/env python3
"""Ends the processes a finished test file left running: those started with its HOME or a folder
below it (the apps, WebKitWebDriver and their children). A file whose node process was killed at its
time limit never ran its after hooks, so its app would go on pushing rows to the stand-in and taking
a core from the files after it.

    end_leftovers.py HOME FILE_NAME
"""
import os
import signal
import sys
import time

home, name = sys.argv[1].rstrip("/"), sys.argv[2]


def of_file(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as handle:
            entries = handle.read().split(b"\0")
    except OSError:
        return False
    wanted = b"HOME=" + os.fsencode(home)
    return any(entry == wanted or entry.startswith(wanted + b"/") for entry in entries)


def leftovers():
    me = os.getpid()
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and int(entry) != me and of_file(entry)]


# Killed outright: they are debris of a file that is over, and a stopped process starts no other.
# Listed again until none is left, since one may have forked while the list was taken.
ended = set()
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    found = leftovers()
    if not found:
        break
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
            ended.add(pid)
        except ProcessLookupError:
            pass
    time.sleep(0.1)
if ended:
    print(f"e2e: {name} left {len(ended)} processes running; ended", file=sys.stderr)
if leftovers():
    print(f"e2e: {name} left processes that would not end", file=sys.stderr)
    sys.exit(1)
