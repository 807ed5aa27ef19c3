"""A Python websockets echo server for the client tests, on 127.0.0.1 only (/usr/bin/python3).

  ws_client_peer.py [--cert F --key F] [--basic USER:PASS] [--redirect URL]

Prints "LISTENING <port>" when ready. --cert/--key serve wss; --basic refuses (401) a handshake
without that Basic authorization; --redirect answers every handshake with 302 to URL. Every text and binary message is echoed; "headers" returns the request
headers as JSON.
"""
import asyncio
import base64
import http
import json
import ssl
import sys

import websockets
import websockets.legacy.server


def parse(argv):
    o = {"cert": None, "key": None, "basic": None, "redirect": None}
    i = 0
    while i < len(argv):
        a = argv[i]
        i += 1
        if a == "--cert":
            o["cert"] = argv[i]
        elif a == "--key":
            o["key"] = argv[i]
        elif a == "--basic":
            o["basic"] = argv[i]
        elif a == "--redirect":
            o["redirect"] = argv[i]
        else:
            raise SystemExit("unknown option " + a)
        i += 1
    return o


OPTS = parse(sys.argv[1:])


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    async def process_request(self, path, headers):
        if OPTS["redirect"]:
            return http.HTTPStatus.FOUND, [("Location", OPTS["redirect"])], b""
        if OPTS["basic"]:
            want = "Basic " + base64.b64encode(OPTS["basic"].encode()).decode()
            if headers.get("Authorization") != want:
                print("REFUSED", flush=True)
                return http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", 'Basic realm="t"')], b"no\n"
        self.request_headers_seen = dict(headers.raw_items())
        return None


async def handler(ws, path=None):
    print("CONNECTED", flush=True)
    try:
        async for m in ws:
            if m == "headers":
                await ws.send(json.dumps(getattr(ws, "request_headers_seen", {})))
            else:
                await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    print("CLOSED", ws.close_code, flush=True)


async def main():
    ctx = None
    if OPTS["cert"]:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(OPTS["cert"], OPTS["key"])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, create_protocol=Protocol,
                                ping_interval=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("LISTENING", port, flush=True)
        await asyncio.Future()


asyncio.run(main())
