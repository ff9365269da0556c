#!/usr/bin/env python3
"""Records what a full-screen program writes to a pseudo-terminal of a given size while keys
are typed into it; the screen model's differential test replays these files.

    record.py OUT ROWS COLS 'KEYS' PROGRAM [ARGS...]

KEYS are sent one group at a time, groups split by '|', with a pause after each so the program
draws before the next ('\\e' is ESC, '\\r' Enter). Runs with TERM=xterm-256color, a fresh HOME,
LANG C.UTF-8."""
import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time


def main():
    out, rows, cols, keys = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    argv = sys.argv[5:]
    home = tempfile.mkdtemp(prefix="record-home-")
    env = {"TERM": "xterm-256color", "HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin",
           "LESS": "", "LESSHISTFILE": "-"}
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    recorded = bytearray()

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            recorded.extend(chunk)
        return True

    drain(1.0)
    for group in keys.split("|"):
        data = group.encode().decode("unicode_escape").encode("latin-1")
        os.write(fd, data)
        if not drain(0.4):
            break
    drain(1.0)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(out, "wb") as f:
        f.write(recorded)


main()
