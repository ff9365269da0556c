#!/usr/bin/env python3
"""Puts the stand-in back to how it starts once a test file is over (POST /test/reset), so the next file
of the group finds nothing of this one's: accounts, sessions, recorded requests, queued answers,
employees, hosted databases, wallets, modes. Names the file when it left queued chat answers or
speech-to-text replies no request took (one that stopped part-way leaves them).

    reset_stand_in.py ORIGIN FILE_NAME
"""
import json
import sys
import urllib.error
import urllib.request

origin, name = sys.argv[1], sys.argv[2]
try:
    request = urllib.request.Request(origin + "/test/reset", method="POST")
    with urllib.request.urlopen(request, timeout=60) as reply:
        dropped = json.loads(reply.read(65536))["dropped"]
except (OSError, ValueError, KeyError) as error:
    detail = error.read(4096).decode("utf-8", "replace") if isinstance(error, urllib.error.HTTPError) else error
    print(f"e2e: the stand-in could not be reset after {name}: {detail}", file=sys.stderr)
    sys.exit(1)
for key, what in (("chat_answers", "chat answers"), ("whisper_replies", "speech-to-text replies")):
    if dropped.get(key):
        print(f"e2e: {name} left {dropped[key]} queued {what}; dropped", file=sys.stderr)
