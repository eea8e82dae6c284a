#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads every
answer, then holds the connections open while it reads the server's resident memory.

usage: idle_conns.py PORT SERVER_PID [N] [PATH]
Prints "answered=<connections answered> open=<still open> rss_kb=<VmRSS> hwm_kb=<VmHWM>".
"""
import resource
import socket
import sys
import time


def proc_status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} not in /proc/{pid}/status")


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need + 64, soft)), hard))


def read_answer(sock, deadline):
    """Reads one HTTP/1.1 answer with a Content-Length body; returns True when complete."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return False
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    path = sys.argv[4] if len(sys.argv) > 4 else "/api/nothing"
    raise_fd_limit(count)
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: keep-alive\r\n\r\n".encode()

    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(request)
        socks.append(s)
    deadline = time.monotonic() + 30
    answered = 0
    for s in socks:
        try:
            answered += read_answer(s, deadline)
        except OSError:
            pass
    time.sleep(0.5)  # let the server settle into its idle state
    open_now = sum(still_open(s) for s in socks)
    rss = proc_status_kb(pid, "VmRSS")
    hwm = proc_status_kb(pid, "VmHWM")
    print(f"answered={answered} open={open_now} rss_kb={rss} hwm_kb={hwm}")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
