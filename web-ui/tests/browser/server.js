// Serves the built page the way the shell does: the production policy with
// the script's hash, nosniff, no caching; plus the fake bridge, added as a
// same-origin script before the page's module.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { join, extname } from 'node:path';

export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost blob: data:; media-src 'self' blob: data:; connect-src 'self' ipc: http://ipc.localhost; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src 'none'";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2', '.woff': 'font/woff' };

// `routes` maps extra paths to page bodies served under the same policy; `prelude` runs
// between the fixtures and the bridge, for fixtures too large to send as JSON.
export async function startServer(dist, fixtures, routes = {}, prelude = '') {
  const assets = await readdir(join(dist, 'assets'));
  const script = assets.find((f) => f.endsWith('.js'));
  const hash = createHash('sha256').update(await readFile(join(dist, 'assets', script))).digest('base64');
  const policy = POLICY.replace("script-src 'self'", `script-src 'self' 'sha256-${hash}'`);
  const bridge = `window.__fixtures = ${JSON.stringify(fixtures)};\n${prelude}\n` + (await readFile(new URL('./fake-bridge.js', import.meta.url), 'utf8'));
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push(path);
    const headers = { 'Content-Security-Policy': policy, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    try {
      if (Object.hasOwn(routes, path)) {
        res.writeHead(200, { ...headers, 'Content-Type': TYPES['.html'] });
        return res.end(routes[path]);
      }
      if (path === '/__fake_bridge.js') {
        res.writeHead(200, { ...headers, 'Content-Type': TYPES['.js'] });
        return res.end(bridge);
      }
      const file = path === '/' ? '/index.html' : path;
      if (file.includes('..')) throw new Error('bad path');
      let body = await readFile(join(dist, file));
      if (file === '/index.html')
        body = body.toString().replace('<script type="module"', '<script src="/__fake_bridge.js"></script>\n    <script type="module"');
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, headers);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, close: () => new Promise((r) => server.close(r)) };
}
