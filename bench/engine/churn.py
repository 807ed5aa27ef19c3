# Server RSS over 20 rounds of 1,000 connections that each connect, echo one message and close.
# Usage: churn.py QVN_WS_SERVER SCHEDULER. Prints the figures; asserts nothing.
import asyncio, os, base64, subprocess, re, sys, time
exe, sched = sys.argv[1], sys.argv[2]
p = subprocess.Popen([exe, "--port", "0", "--scheduler", sched], stdout=subprocess.PIPE, text=True)
port = None
while port is None:
    line = p.stdout.readline()
    if "port" in line.lower(): port = int(re.findall(r"(\d{2,5})", line)[-1])
def drain():
    import threading
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
drain()
def rss():
    for l in open(f"/proc/{p.pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) // 1024
async def one():
    r, w = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    await r.readuntil(b"\r\n\r\n")
    w.write(bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ [1,2,3,4][i % 4] for i, b in enumerate(b"hello")))
    await r.readexactly(7)
    w.write(bytes([0x88, 0x82, 1, 2, 3, 4]) + bytes(b ^ [1,2,3,4][i % 4] for i, b in enumerate(b"\x03\xe8")))
    try: await asyncio.wait_for(r.read(), 2)
    except Exception: pass
    w.close()
async def main():
    await asyncio.sleep(0.3)
    start = rss()
    peak = start
    for rnd in range(20):
        await asyncio.gather(*(one() for _ in range(1000)))
        peak = max(peak, rss())
    end = rss()
    await asyncio.sleep(3)
    later = rss()
    print(f"{sched}: churn 20x1000: RSS start {start} MiB, peak {peak} MiB, right after {end} MiB, 3 s later {later} MiB")
asyncio.run(main())
p.terminate(); p.wait()
