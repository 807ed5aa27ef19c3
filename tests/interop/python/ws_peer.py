"""A Python websockets peer for the interop tests, on 127.0.0.1 only (run with /usr/bin/python3).

  ws_peer.py server [options]            echo server; prints "LISTENING <port>" when ready
  ws_peer.py client --url URL [options]  runs the exchange script against an echo server and
                                         prints "RESULT ok ..." (exit 0) or "RESULT fail ..." (exit 1)
options: --deflate                       offer / accept permessage-deflate
         --client-no-context-takeover    --server-no-context-takeover
         --server-max-window-bits N      --client-max-window-bits N
         --protocols a,b                 subprotocols to offer / support

The server echoes every message with its type; the texts "info", "fragments", "big <n>" and
"close <code>" ask for the negotiated handshake, a message in three frames, a large
compressible text and a close with that code.
"""
import asyncio
import json
import sys

import websockets
from websockets.extensions.permessage_deflate import (ClientPerMessageDeflateFactory,
                                                      ServerPerMessageDeflateFactory)

TIMEOUT = 20


def parse_args(argv):
    o = {"mode": argv[0], "deflate": False, "protocols": [], "cnct": False, "snct": False,
         "smwb": None, "cmwb": None, "url": None}
    i = 1
    while i < len(argv):
        a = argv[i]
        if a == "--deflate":
            o["deflate"] = True
        elif a == "--client-no-context-takeover":
            o["cnct"] = True
        elif a == "--server-no-context-takeover":
            o["snct"] = True
        elif a == "--server-max-window-bits":
            i += 1
            o["smwb"] = int(argv[i])
        elif a == "--client-max-window-bits":
            i += 1
            o["cmwb"] = int(argv[i])
        elif a == "--protocols":
            i += 1
            o["protocols"] = argv[i].split(",")
        elif a == "--url":
            i += 1
            o["url"] = argv[i]
        else:
            raise SystemExit("unknown option " + a)
        i += 1
    return o


def big_text(n):
    parts, size, i = [], 0, 0
    while size < n:
        line = "line %d of the big text\n" % (i % 977)
        parts.append(line)
        size += len(line)
        i += 1
    return "".join(parts)[:n]


async def run_server(o):
    if o["deflate"]:
        extensions = [ServerPerMessageDeflateFactory(
            server_no_context_takeover=o["snct"], client_no_context_takeover=o["cnct"],
            server_max_window_bits=o["smwb"], client_max_window_bits=o["cmwb"])]
    else:
        extensions = []

    async def handler(ws, path=None):
        info = json.dumps({"path": ws.path, "headers": dict(ws.request_headers.raw_items()),
                           "extensions": ws.request_headers.get("Sec-WebSocket-Extensions", ""),
                           "negotiated": ws.response_headers.get("Sec-WebSocket-Extensions", ""),
                           "protocol": ws.subprotocol or ""})
        print("CONNECTED " + info, flush=True)
        try:
            async for message in ws:
                if isinstance(message, str):
                    if message == "info":
                        await ws.send(info)
                        continue
                    if message == "fragments":
                        await ws.send(["frag1", "frag2", "frag3"])
                        continue
                    if message.startswith("big "):
                        await ws.send(big_text(int(message[4:])))
                        continue
                    if message.startswith("close "):
                        await ws.close(int(message[6:]))
                        break
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        print("CLOSED %s" % ws.close_code, flush=True)

    server = await websockets.serve(handler, "127.0.0.1", 0, extensions=extensions, compression=None,
                                    subprotocols=o["protocols"] or None, max_size=16 * 1024 * 1024)
    print("LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(3600)


async def run_client(o):
    if o["deflate"]:
        extensions = [ClientPerMessageDeflateFactory(
            server_no_context_takeover=o["snct"], client_no_context_takeover=o["cnct"],
            server_max_window_bits=o["smwb"], client_max_window_bits=o["cmwb"] or True)]
    else:
        extensions = []
    async with websockets.connect(o["url"], extensions=extensions, compression=None,
                                  subprotocols=o["protocols"] or None, open_timeout=10,
                                  max_size=16 * 1024 * 1024) as ws:
        async def echo(message, what):
            await ws.send(message)
            got = await ws.recv()
            if got != message:
                raise RuntimeError(what + " echo differs")

        await echo("hello", "text")
        await echo(bytes(i & 255 for i in range(1024)), "binary")
        await ws.send(["frag1", "frag2", "frag3"])
        if await ws.recv() != "frag1frag2frag3":
            raise RuntimeError("fragmented echo differs")
        await echo(big_text(200000), "big")
        await echo("repeat " * 50, "repeat")
        await echo("repeat " * 50, "repeat")
        await echo("h\u00e9llo w\u00f6rld \u2713", "unicode")
        extensions_text = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        await ws.close(1000)
        print("RESULT ok extensions=%s protocol=%s close=%s" % (extensions_text, ws.subprotocol or "", ws.close_code),
              flush=True)


def main():
    o = parse_args(sys.argv[1:])
    try:
        if o["mode"] == "server":
            asyncio.run(run_server(o))
        elif o["mode"] == "client":
            asyncio.run(asyncio.wait_for(run_client(o), TIMEOUT))
        else:
            raise SystemExit("usage: ws_peer.py server|client [options]")
    except (Exception, asyncio.TimeoutError) as e:  # noqa: B902 - every failure is a result line
        print("RESULT fail %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
