// Minimal Node.js relay of the signalling protocol, as a comparison point for
// the benchmarks: "HELLO <id>" registers, "SESSION <callee>" pairs two idle
// peers, and from then on every message either partner sends goes unchanged
// to the other. No rooms, no keep-alive, no logging.
//
// Usage: node relay.js --port N [--addr 127.0.0.1] [--cert cert.pem --key key.pem]
// With --cert and --key it serves wss: ws on an `https` server with that pair.
'use strict';

const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('--port', '8080'));
const host = option('--addr', '127.0.0.1');
const peers = new Map();  // id -> { ws, partner }

const certFile = option('--cert', null);
const keyFile = option('--key', null);
let wss;
if (certFile && keyFile) {
  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
  wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
  server.listen(port, host, () => console.log(`relay listening on ${host}:${port} (TLS)`));
} else {
  wss = new WebSocketServer({ host, port, maxPayload: 1 << 20 });
  wss.on('listening', () => console.log(`relay listening on ${host}:${port}`));
}

wss.on('connection', (ws) => {
  let self = null;  // this connection's record once registered

  ws.on('message', (data, isBinary) => {
    if (self && self.partner) {
      const other = peers.get(self.partner);
      if (other) other.ws.send(data, { binary: isBinary });
      return;
    }
    const text = data.toString();
    const [keyword, arg] = text.trim().split(/\s+/, 2);
    if (!self) {
      if (keyword !== 'HELLO' || !arg || peers.has(arg)) return ws.close(1002, 'invalid peer uid');
      self = { id: arg, ws, partner: null };
      peers.set(arg, self);
      return ws.send('HELLO');
    }
    if (text.startsWith('SESSION') && arg) {
      const callee = peers.get(arg);
      if (!callee) return ws.send(`ERROR peer '${arg}' not found`);
      if (callee.partner) return ws.send(`ERROR peer '${arg}' busy`);
      self.partner = callee.id;
      callee.partner = self.id;
      ws.send('SESSION_OK');
    }
  });

  ws.on('close', () => {
    if (!self) return;
    peers.delete(self.id);
    const other = self.partner && peers.get(self.partner);
    if (other && other.partner === self.id) {
      peers.delete(other.id);
      other.ws.close();
    }
  });
  ws.on('error', () => {});
});

