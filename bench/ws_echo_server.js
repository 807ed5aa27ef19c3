// The Node ws echo server of the client benchmark: no compression, prints "LISTENING <port>".
'use strict';
const WebSocket = require('ws');
const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => console.log('LISTENING ' + server.address().port));
server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
process.on('SIGTERM', () => process.exit(0));
