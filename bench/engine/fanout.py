# One broadcast through qvn-ws-server --broadcast to N connections: the time until each has it,
# as a Python asyncio reader sees it (the reader limits this row). Usage: fanout.py QVN_WS_SERVER N
# [server flags]. Prints the figures; asserts nothing.
import asyncio, os, base64, subprocess, re, sys, time, resource
exe, n = sys.argv[1], int(sys.argv[2])

p = subprocess.Popen([exe, "--port", "0", "--broadcast", "--max-connections", "100000"] + sys.argv[3:], stdout=subprocess.PIPE, text=True)
port = None
while port is None:
    line = p.stdout.readline()
    if "port" in line.lower(): port = int(re.findall(r"(\d{2,5})", line)[-1])
import threading
threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
async def conn():
    r, w = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    await r.readuntil(b"\r\n\r\n")
    return r, w
async def main():
    conns = []
    for i in range(0, n, 500):
        conns += await asyncio.gather(*(conn() for _ in range(min(500, n - i))))
    await asyncio.sleep(1)
    times = []
    async def recv(r):
        await r.readexactly(2 + 5)
        times.append(time.perf_counter())
    tasks = [asyncio.create_task(recv(r)) for r, w in conns]
    await asyncio.sleep(0.2)
    t0 = time.perf_counter()
    w = conns[0][1]
    w.write(bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ [1,2,3,4][i % 4] for i, b in enumerate(b"hello")))
    await asyncio.wait_for(asyncio.gather(*tasks), 30)
    d = sorted((t - t0) * 1000 for t in times)
    print(f"{n} connections: broadcast delivered to all; p50 {d[len(d)//2]:.1f} ms, p99 {d[int(len(d)*0.99)]:.1f} ms, last {d[-1]:.1f} ms (client-side, Python asyncio reader)")
asyncio.run(main())
p.terminate(); p.wait()
