#!/usr/bin/env python3
"""Drops the answers a finished test file queued at the stand-in and no request took: chat answers and
speech-to-text replies (a file that stopped part-way leaves them, and the next file would get them).

    drop_answers.py ORIGIN FILE_NAME
"""
import json
import sys
import urllib.request

origin, name = sys.argv[1], sys.argv[2]
for route, what in (("/test/chat-answers", "chat answers"), ("/test/whisper-replies", "speech-to-text replies")):
    with urllib.request.urlopen(urllib.request.Request(origin + route, method="DELETE"), timeout=30) as reply:
        dropped = json.load(reply)["dropped"]
    if dropped:
        print(f"e2e: {name} left {dropped} queued {what}; dropped", file=sys.stderr)
