// The Node peer of the proxy benchmark: http-proxy in front of TARGET with a
// keep-alive agent, on a system-chosen loopback port that it prints.
import http from 'node:http';
import httpProxy from 'http-proxy';

const target = process.argv[2];
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });
const proxy = httpProxy.createProxyServer({ target, agent, xfwd: true });
proxy.on('error', (err, req, res) => {
  if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
  res.end(`${err.message}\n`);
});
const server = http.createServer((req, res) => proxy.web(req, res));
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
