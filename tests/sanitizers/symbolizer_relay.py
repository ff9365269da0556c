#!/usr/bin/env python3
"""One llvm-symbolizer for every sanitized process of a test run.

  symbolizer_relay.py SOCKET SYMBOLIZER

Each sanitized process that ends runs its leak check, and the check names the frames of what it found
through a symbolizer, which then reads the whole executable's symbol table and address ranges before
its first answer: about a quarter of a CPU-second for the app, at every exit. Here one symbolizer per
set of options serves every process of the run (through llvm-symbolizer-relay, the client the
runtime starts), so each executable is read once a run. The answers are the symbolizer's own, byte
for byte. The relay ends with the process that started it.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

MAX_LINE = 64 * 1024  # a request: a module's path and an offset
MAX_ANSWER = 1024 * 1024  # an answer: a frame and the frames inlined into it
MAX_OPTION_SETS = 4  # each a symbolizer of its own; the runtime starts its one set
ANSWER_TIMEOUT = 120  # a first answer reads a large executable, on a loaded machine
CLIENT_TIMEOUT = 600  # a client between its requests: the runtime asks as it reports


class Symbolizer:
    def __init__(self, program, options):
        self.lock = threading.Lock()
        self.program = program
        self.options = options
        self.child = None

    def _start(self):
        self.child = subprocess.Popen([self.program, *self.options], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)

    def _stop(self):
        if self.child is not None:
            self.child.kill()
            self.child.wait()
            self.child = None

    def ask(self, request):
        """The symbolizer's answer to one request line, up to and with its closing blank line, or None."""
        with self.lock:
            try:
                if self.child is None or self.child.poll() is not None:
                    self._start()
                self.child.stdin.write(request)
                answer = b''
                fd = self.child.stdout.fileno()
                deadline = time.monotonic() + ANSWER_TIMEOUT
                while not answer.endswith(b'\n\n'):
                    left = deadline - time.monotonic()
                    ready, _, _ = select.select([fd], [], [], max(left, 0)) if left > 0 else ([], [], [])
                    chunk = os.read(fd, 65536) if ready else b''
                    if not chunk or len(answer) + len(chunk) > MAX_ANSWER:
                        raise OSError('no whole answer')
                    answer += chunk
                return answer
            except OSError:
                # A symbolizer that died, hung or ran on is replaced; the client answers this one itself.
                self._stop()
                return None


def read_line(conn, buffered):
    while b'\n' not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buffered
        buffered += chunk
        if len(buffered) > MAX_LINE and b'\n' not in buffered:
            return None, buffered
    line, _, rest = buffered.partition(b'\n')
    return line + b'\n', rest


def serve_client(conn, program, symbolizers, symbolizers_lock):
    with conn:
        conn.settimeout(CLIENT_TIMEOUT)
        try:
            # The first line: the options the runtime gave its symbolizer, one per tab.
            line, buffered = read_line(conn, b'')
            if line is None or not line.startswith(b'OPTIONS'):
                return
            options = tuple(o.decode() for o in line[len(b'OPTIONS'):].strip(b'\n').split(b'\t') if o)
            with symbolizers_lock:
                symbolizer = symbolizers.get(options)
                if symbolizer is None and len(symbolizers) < MAX_OPTION_SETS:
                    symbolizer = symbolizers[options] = Symbolizer(program, options)
            if symbolizer is None:
                return
            conn.sendall(b'READY\n')
            while True:
                line, buffered = read_line(conn, buffered)
                if line is None:
                    return
                answer = symbolizer.ask(line)
                if answer is None:
                    return
                conn.sendall(answer)
        except (OSError, UnicodeDecodeError):
            return


def main():
    path, program = sys.argv[1], sys.argv[2]
    parent = os.getppid()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(64)
    server.settimeout(1)
    symbolizers = {}
    symbolizers_lock = threading.Lock()
    # Asked to end (the run's clean-up), it ends its symbolizers first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Ready once bound: the caller waits for this line before it points the runtime here.
    print('ready', flush=True)
    try:
        while os.getppid() == parent:
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve_client, args=(conn, program, symbolizers, symbolizers_lock),
                             daemon=True).start()
    finally:
        with symbolizers_lock:
            for symbolizer in symbolizers.values():
                symbolizer._stop()


if __name__ == '__main__':
    main()
