#!/usr/bin/env python3
"""After a grouped window-test run that failed: what each file that failed for good said, short, at the
very end of the log, where a reader of its last lines (CI's) finds it. The groups' logs hold it, but long
before the end.
  failure_recap.py FLAKY_FILE GROUP_LOG...
A file named in FLAKY_FILE passed on its second run and is left out.
"""
import os
import re
import sys

kLinesPerTest = 6
kLinesInAll = 40

took = re.compile(r"^e2e: (\S+) took \d+ s$")
retried = re.compile(r"^e2e: (\S+) failed; running it once more")
# What ends a file's node output in a group's log.
output_end = re.compile(r"^(e2e: |== e2e group |\u25b6 )")
# The fields node prints after an assertion's message.
dumped_field = re.compile(r"^(generatedMessage|code|actual|expected|operator|failureType|cause): ")


def sections_of(lines):
    """Yields (file, [failing-test blocks]) for each file whose run ended with failing tests, in order."""
    pending, block, capturing = [], None, False
    for line in lines:
        if line.startswith("\u2716 failing tests:"):
            capturing = True
            continue
        if capturing and output_end.match(line):
            capturing = False
        if capturing:
            if line.startswith("\u2716 "):
                block = [line]
                pending.append(block)
            elif block is not None and line.strip() and not line.startswith("test at "):
                block.append(line)
            continue
        match = retried.match(line) or took.match(line)
        if match and pending:
            yield match.group(1), pending
            pending, block = [], None


def message_lines(block):
    """The test's name and the first lines of its error: no stack frames, no dumped error fields."""
    kept = [block[0]]
    for line in block[1:]:
        text = line.strip()
        if text.startswith("at ") or text in ("{", "}") or text.endswith("{") or dumped_field.match(text):
            continue
        kept.append("    " + text)
        if len(kept) > kLinesPerTest:
            break
    return kept


def main(flaky_file, logs):
    flaky = set()
    if os.path.exists(flaky_file):
        flaky = {line.strip() for line in open(flaky_file) if line.strip()}
    last = {}
    for log in logs:
        with open(log, errors="replace") as handle:
            for name, blocks in sections_of(handle.read().splitlines()):
                last[name] = blocks  # a second run's blocks replace its first's
    failed = [(name, blocks) for name, blocks in last.items() if name not in flaky]
    if not failed:
        return
    out = ["e2e: what failed, again:"]
    for name, blocks in failed:
        out.append(f"e2e: {name}")
        for block in blocks:
            out.extend("  " + line for line in message_lines(block))
    if len(out) > kLinesInAll:
        out = out[: kLinesInAll - 1] + [f"e2e: ... {len(out) - kLinesInAll + 1} lines more in the groups' logs above"]
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
