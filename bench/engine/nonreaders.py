# Server RSS while 20 clients send 1 MiB binary messages to an echo server and never read.
# Usage: nonreaders.py QVN_WS_SERVER SCHEDULER [SECONDS]. Prints the figures; asserts nothing.
import os, socket, sys, time, base64, subprocess, re, select
exe, sched = sys.argv[1], sys.argv[2]
p = subprocess.Popen([exe, "--port", "0", "--scheduler", sched], stdout=subprocess.PIPE, text=True)
port = None
while port is None:
    line = p.stdout.readline()
    m = re.search(r"(\d{2,5})", line)
    if "port" in line.lower() and m: port = int(re.findall(r"(\d{2,5})", line)[-1])
def rss():
    for l in open(f"/proc/{p.pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) // 1024
time.sleep(0.3)
base = rss()
socks = []
for i in range(20):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf: buf += s.recv(4096)
    s.setblocking(False)
    socks.append(s)
payload = os.urandom(1 << 20)
mask = b"\x01\x02\x03\x04"
hdr = bytes([0x82, 0x80 | 127]) + (1 << 20).to_bytes(8, "big") + mask
frame = hdr + bytes(b ^ mask[i & 3] for i, b in enumerate(payload[:4096])) * 256  # masked 1 MiB
pending = [memoryview(frame) for _ in socks]
sent = [0] * 20
end = time.time() + float(sys.argv[3] if len(sys.argv) > 3 else 6)
peak = base
while time.time() < end:
    _, w, _ = select.select([], socks, [], 0.05)
    for s in w:
        i = socks.index(s)
        try:
            n = s.send(pending[i])
            pending[i] = pending[i][n:]
            if len(pending[i]) == 0:
                sent[i] += 1
                pending[i] = memoryview(frame)
        except (BlockingIOError, ConnectionError, OSError):
            pass
    peak = max(peak, rss())
time.sleep(1)
after = rss()
for s in socks: s.close()
time.sleep(2)
closed = rss()
print(f"{sched}: RSS base {base} MiB, peak {peak} MiB (+{peak-base}), at end {after} MiB, 2 s after close {closed} MiB; messages taken per client {min(sent)}..{max(sent)}")
p.terminate(); p.wait()
