// Serves the pages to the browser tests on a free loopback port, with the
// stand-in channel in place of the program's own.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css',
  '.png': 'image/png', '.gif': 'image/gif' };

function startServer(roots) {
  const server = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    if (rel === '') rel = 'index.html';
    if (rel.split('/').includes('..')) { res.writeHead(403); res.end(); return; }
    let file = null;
    if (rel === 'qtwebchannel/qwebchannel.js') file = path.join(__dirname, 'stand-in-channel.js');
    else {
      for (const r of roots) {
        const f = path.join(r, rel);
        if (fs.existsSync(f) && fs.statSync(f).isFile()) { file = f; break; }
      }
    }
    if (!file) { res.writeHead(404); res.end(); return; }
    let body = fs.readFileSync(file);
    if (rel === 'index.html') body = Buffer.from(body.toString('utf8').replace('qrc:///qtwebchannel/qwebchannel.js', '/qtwebchannel/qwebchannel.js'));
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

module.exports = { startServer };
