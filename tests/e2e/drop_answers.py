#!/usr/bin/env python3
"""Drops the chat answers a finished test file queued at the stand-in and no request took.

    drop_answers.py ORIGIN FILE_NAME
"""
import json
import sys
import urllib.request

origin, name = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(urllib.request.Request(origin + "/test/chat-answers", method="DELETE"), timeout=30) as reply:
    dropped = json.load(reply)["dropped"]
if dropped:
    print(f"e2e: {name} left {dropped} queued chat answers; dropped", file=sys.stderr)
