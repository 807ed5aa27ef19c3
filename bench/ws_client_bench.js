// Node ws's own client doing the rows of bench_websocket_client_echo against the same echo
// server, printing the same line format.
//   node ws_client_bench.js URL [scale]
'use strict';
const WebSocket = require('ws');

const url = process.argv[2];
const scale = Math.max(1, Number(process.argv[3] || 1));
const rows = [
  ['64B_pipelined_16', 64, 16, 100000 * scale],
  ['64B_one_at_a_time', 64, 1, 10000 * scale],
  ['64KiB_pipelined_16', 65536, 16, 3000 * scale],
];

function runRow([name, size, depth, count]) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const payload = 'x'.repeat(size);
    let sent = 0, received = 0, t0 = 0;
    ws.on('open', () => {
      t0 = process.hrtime.bigint();
      for (let i = 0; i < depth && i < count; i++) { sent++; ws.send(payload); }
    });
    ws.on('message', () => {
      received++;
      if (sent < count) { sent++; ws.send(payload); }
      if (received === count) {
        const s = Number(process.hrtime.bigint() - t0) / 1e9;
        console.log(`${name} ${(count / s).toFixed(0)} msg/s rtt ${(s * 1e6 / count * depth).toFixed(1)} us`);
        ws.close();
        resolve();
      }
    });
    ws.on('error', (e) => { console.log(`${name} failed ${e.message}`); resolve(); });
  });
}

(async () => { for (const r of rows) await runRow(r); process.exit(0); })();
