#!/usr/bin/env node
// Headless Chromium (Debian's /usr/bin/chromium, driven by puppeteer-core; nothing downloads a
// browser) as a peer of the server: it loads a page, waits for the page's qvnWebSocket to open,
// sends texts (and binary messages when the transport carries them) and waits for each to come
// back from an echo server.
//
//   node browser_peer.js --url http://127.0.0.1:PORT/qvnWebSockets.html [options]
//     --no-websocket          the page runs without the browser's WebSocket (fallback transports)
//     --no-fetch              without fetch streaming, so the emulation reads through EventSource
//     --transport NAME        the transport the page must end up on (websocket, sse)
//     --protocols a,b         subprotocols the page offers; --expect-protocol NAME checks the choice
//     --messages N            texts to exchange (3); --binary N binary messages (websocket only)
//     --await-reconnect       after the exchange, print "WAITING reconnect", wait until the page
//                             has reconnected on its own (the server went away and came back)
//                             and exchange again
//     --ignore-cert-errors    accept the test PKI's certificate
//     --timeout MS            for every wait (15000)
// Prints "RESULT ok transport=<t> protocol=<p> received=<n>" and exits 0, or prints what went
// wrong, the page's log and console, and exits 1.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function parseArgs(argv) {
  const o = { url: '', noWebSocket: false, noFetch: false, transport: '', protocols: '', expectProtocol: null, messages: 3,
              binary: 0, awaitReconnect: false, ignoreCertErrors: false, timeout: 15000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => { if (i + 1 >= argv.length) throw new Error(a + ' needs a value'); return argv[++i]; };
    if (a === '--url') o.url = next();
    else if (a === '--no-websocket') o.noWebSocket = true;
    else if (a === '--no-fetch') o.noFetch = true;
    else if (a === '--transport') o.transport = next();
    else if (a === '--protocols') o.protocols = next();
    else if (a === '--expect-protocol') o.expectProtocol = next();
    else if (a === '--messages') o.messages = Number(next());
    else if (a === '--binary') o.binary = Number(next());
    else if (a === '--await-reconnect') o.awaitReconnect = true;
    else if (a === '--ignore-cert-errors') o.ignoreCertErrors = true;
    else if (a === '--timeout') o.timeout = Number(next());
    else throw new Error('unknown option ' + a);
  }
  if (!o.url) throw new Error('--url is required');
  return o;
}

async function exchange(page, o, round) {
  const texts = [];
  for (let i = 0; i < o.messages; i++) texts.push('browser message ' + round + '.' + i + ' ' + 'x'.repeat(i * 37));
  texts.push('round ' + round + ' line one\nline two\n\nafter an empty line');
  for (const t of texts) await page.evaluate((t) => { qvnPage.socket.send(t); }, t);
  await page.waitForFunction((texts) => {
    const got = qvnPage.log.filter((e) => e.kind === 'received').map((e) => e.text);
    return texts.every((t) => got.includes('< ' + t));
  }, {}, texts);
  // Order is kept.
  const order = await page.evaluate((texts) => {
    const got = qvnPage.log.filter((e) => e.kind === 'received' && texts.includes(e.text.slice(2))).map((e) => e.text.slice(2));
    return got.slice(0, texts.length);
  }, texts);
  if (JSON.stringify(order) !== JSON.stringify(texts)) throw new Error('echoes out of order: ' + JSON.stringify(order));

  for (let i = 0; i < o.binary; i++) {
    const n = 1 + i * 1000;
    const ok = await page.evaluate((n) => new Promise((resolve) => {
      const bytes = new Uint8Array(n);
      for (let k = 0; k < n; k++) bytes[k] = (k * 31 + n) & 255;
      const ws = qvnPage.socket;
      const onMessage = (e) => {
        if (typeof e.data === 'string') return;
        ws.removeEventListener('message', onMessage);
        const back = new Uint8Array(e.data);
        resolve(back.length === n && back.every((b, k) => b === bytes[k]));
      };
      ws.addEventListener('message', onMessage);
      ws.send(bytes.buffer);
    }), n);
    if (!ok) throw new Error('binary message of ' + n + ' bytes came back altered');
  }
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  if (o.ignoreCertErrors) args.push('--ignore-certificate-errors');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
                                           userDataDir: profile, timeout: o.timeout });
  const consoleLines = [];
  let page;
  try {
    page = await browser.newPage();
    page.setDefaultTimeout(o.timeout);
    page.on('console', (m) => consoleLines.push('console: ' + m.text()));
    page.on('pageerror', (e) => consoleLines.push('pageerror: ' + e.message));
    if (o.noWebSocket) await page.evaluateOnNewDocument(() => { delete window.WebSocket; window.WebSocket = undefined; });
    if (o.noFetch) await page.evaluateOnNewDocument(() => { delete window.fetch; window.fetch = undefined; });
    const query = [];
    if (o.protocols) query.push('protocols=' + encodeURIComponent(o.protocols));
    if (o.awaitReconnect) query.push('reconnectDelay=200');
    const url = o.url + (query.length ? '#' + query.join('&') : '');
    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || response.status() !== 200) throw new Error('page answered ' + (response && response.status()));
    await page.waitForFunction(() => window.qvnPage && window.qvnPage.opened > 0);
    const info = await page.evaluate(() => ({ transport: qvnPage.socket.transport, protocol: qvnPage.socket.protocol }));
    if (o.transport && info.transport !== o.transport) throw new Error('transport ' + info.transport + ', wanted ' + o.transport);
    if (o.expectProtocol !== null && info.protocol !== o.expectProtocol)
      throw new Error('subprotocol "' + info.protocol + '", wanted "' + o.expectProtocol + '"');

    await exchange(page, o, 1);
    if (o.awaitReconnect) {
      console.log('WAITING reconnect');
      await page.waitForFunction(() => qvnPage.opened > 1 && qvnPage.socket.readyState === 1, { timeout: o.timeout * 2 });
      await exchange(page, o, 2);
    }
    const received = await page.evaluate(() => qvnPage.log.filter((e) => e.kind === 'received').length);
    await page.evaluate(() => qvnPage.socket.close(1000, 'done'));
    await page.waitForFunction(() => qvnPage.closed > 0);
    console.log('RESULT ok transport=' + info.transport + ' protocol=' + info.protocol + ' received=' + received);
  } catch (e) {
    console.log('FAILED ' + (e && e.message || e));
    if (page) {
      try {
        const log = await page.evaluate(() => (window.qvnPage ? qvnPage.log : []).map((e) => e.kind + ' ' + e.text));
        for (const l of log) console.log('page: ' + l);
      } catch (ignored) { /* page gone */ }
    }
    for (const l of consoleLines) console.log(l);
    process.exitCode = 1;
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => { console.log('FAILED ' + (e && e.stack || e)); process.exit(1); });
