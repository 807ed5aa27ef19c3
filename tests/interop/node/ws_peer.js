// A Node ws peer for the interop tests, on 127.0.0.1 only.
//
//   node ws_peer.js server [options]      echo server; prints "LISTENING <port>" when ready
//   node ws_peer.js client --url URL [options]
//                                         runs the exchange script against an echo server and
//                                         prints "RESULT ok ..." (exit 0) or "RESULT fail ..." (exit 1)
// options: --deflate                       offer / accept permessage-deflate (threshold 0)
//          --client-no-context-takeover    --server-no-context-takeover
//          --server-max-window-bits N      --client-max-window-bits N
//          --protocols a,b                 subprotocols to offer / support
//
// The server echoes every message with its type; the texts "info", "fragments", "big <n>" and
// "close <code>" ask for the negotiated handshake, a message in three frames, a large
// compressible text and a close with that code.
'use strict';
const WebSocket = require('ws');

function parseArgs(argv) {
  const o = { mode: argv[0], deflate: false, protocols: [] };
  for (let i = 1; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--deflate') o.deflate = true;
    else if (a === '--client-no-context-takeover') o.clientNoContextTakeover = true;
    else if (a === '--server-no-context-takeover') o.serverNoContextTakeover = true;
    else if (a === '--server-max-window-bits') o.serverMaxWindowBits = Number(argv[++i]);
    else if (a === '--client-max-window-bits') o.clientMaxWindowBits = Number(argv[++i]);
    else if (a === '--protocols') o.protocols = argv[++i].split(',');
    else if (a === '--url') o.url = argv[++i];
    else throw new Error('unknown option ' + a);
  }
  return o;
}

function deflateOptions(o) {
  if (!o.deflate) return false;
  const d = { threshold: 0 };
  if (o.clientNoContextTakeover) d.clientNoContextTakeover = true;
  if (o.serverNoContextTakeover) d.serverNoContextTakeover = true;
  if (o.serverMaxWindowBits) d.serverMaxWindowBits = o.serverMaxWindowBits;
  if (o.clientMaxWindowBits) d.clientMaxWindowBits = o.clientMaxWindowBits;
  return d;
}

function bigText(n) {
  let s = '';
  for (let i = 0; s.length < n; i++) s += 'line ' + (i % 977) + ' of the big text\n';
  return s.slice(0, n);
}

// Ends the process if nothing settles it in time.
setTimeout(() => { console.log('RESULT fail timeout'); process.exit(1); }, 20000).unref();

function runServer(o) {
  const server = new WebSocket.Server({
    host: '127.0.0.1', port: 0, perMessageDeflate: deflateOptions(o),
    handleProtocols: (protocols) => {
      for (const p of protocols) if (o.protocols.includes(p)) return p;
      return false;
    },
  });
  server.on('listening', () => console.log('LISTENING ' + server.address().port));
  server.on('connection', (ws, req) => {
    const info = JSON.stringify({ path: req.url, headers: req.headers, extensions: req.headers['sec-websocket-extensions'] || '',
      negotiated: Object.keys(ws._extensions || {}).join(','), protocol: ws.protocol });
    console.log('CONNECTED ' + info);
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        const text = data.toString('utf8');
        if (text === 'info') return ws.send(info);
        if (text === 'fragments') {
          ws.send('frag1', { fin: false });
          ws.send('frag2', { fin: false });
          return ws.send('frag3', { fin: true });
        }
        if (text.startsWith('big ')) return ws.send(bigText(Number(text.slice(4))));
        if (text.startsWith('close ')) return ws.close(Number(text.slice(6)));
      }
      ws.send(data, { binary: isBinary });
    });
    ws.on('close', (code) => console.log('CLOSED ' + code));
  });
  process.on('SIGTERM', () => { server.close(); process.exit(0); });
}

function runClient(o) {
  const ws = new WebSocket(o.url, o.protocols, { perMessageDeflate: deflateOptions(o), handshakeTimeout: 10000 });
  const fail = (why) => { console.log('RESULT fail ' + why); process.exit(1); };
  const queue = [];
  let waiting = null;
  ws.on('message', (data, isBinary) => {
    const m = { data, isBinary };
    if (waiting) { const w = waiting; waiting = null; w(m); } else queue.push(m);
  });
  const next = () => new Promise((resolve) => { if (queue.length) resolve(queue.shift()); else waiting = resolve; });
  let answered = '';
  ws.on('upgrade', (res) => { answered = res.headers['sec-websocket-extensions'] || ''; });
  ws.on('error', (e) => fail('error ' + e.message));
  ws.on('unexpected-response', (req, res) => fail('status ' + res.statusCode));
  ws.on('open', async () => {
    const expectText = async (sent, what) => {
      const m = await next();
      if (m.isBinary || m.data.toString('utf8') !== sent) fail(what + ' echo differs');
    };
    try {
      ws.send('hello');
      await expectText('hello', 'text');
      const bin = Buffer.alloc(1024);
      for (let i = 0; i < bin.length; i++) bin[i] = i & 255;
      ws.send(bin);
      const b = await next();
      if (!b.isBinary || !Buffer.from(b.data).equals(bin)) fail('binary echo differs');
      ws.send('frag1', { fin: false });
      ws.send('frag2', { fin: false });
      ws.send('frag3', { fin: true });
      await expectText('frag1frag2frag3', 'fragmented');
      const big = bigText(200000);
      ws.send(big);
      await expectText(big, 'big');
      for (let i = 0; i < 2; i++) { ws.send('repeat '.repeat(50)); await expectText('repeat '.repeat(50), 'repeat'); }
      ws.send('h\u00e9llo w\u00f6rld \u2713');
      await expectText('h\u00e9llo w\u00f6rld \u2713', 'unicode');
      ws.on('close', (code) => {
        console.log('RESULT ok extensions=' + answered + ' protocol=' + ws.protocol + ' close=' + code);
        process.exit(0);
      });
      ws.close(1000);
    } catch (e) { fail('exception ' + e.message); }
  });
}

const o = parseArgs(process.argv.slice(2));
if (o.mode === 'server') runServer(o);
else if (o.mode === 'client') runClient(o);
else { console.error('usage: ws_peer.js server|client [options]'); process.exit(2); }
