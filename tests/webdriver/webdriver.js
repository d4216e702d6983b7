// A small W3C WebDriver client on node's fetch: every request has a time
// limit, and the driver process belongs to the caller (started on a free
// port, ended by its process id).
import { spawn } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function request(base, method, path, body, timeoutMs) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) {
    const err = json?.value ?? {};
    throw new Error(`webdriver ${method} ${path}: ${err.error ?? res.status}: ${err.message ?? ''}`);
  }
  return json.value;
}

// Starts `driverPath` on a free port and waits until it answers /status. With `outputFile`
// the driver's output goes there, and with it that of the application it starts, which
// inherits it: a window that dies then leaves its last words.
export async function startDriver(driverPath, { timeoutMs = 15000, args = [], outputFile } = {}) {
  const port = await freePort();
  const out = outputFile ? openSync(outputFile, 'a') : 'ignore';
  const child = spawn(driverPath, [`--port=${port}`, ...args], { stdio: ['ignore', out, out] });
  if (outputFile) closeSync(out);
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const status = await request(base, 'GET', '/status', undefined, 1000);
      if (status?.ready) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error(`webdriver: ${driverPath} did not start`);
    }
    await sleep(100);
  }
  return {
    base,
    pid: child.pid,
    stop() {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    },
  };
}

export class Session {
  constructor(base, id, timeoutMs) {
    this.base = base;
    this.id = id;
    this.timeoutMs = timeoutMs;
  }

  static async create(base, capabilities, timeoutMs = 30000) {
    const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
    return new Session(base, value.sessionId, timeoutMs);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body, this.timeoutMs);
  }

  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  async find(css) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return el[ELEMENT_KEY];
  }
  async findAll(css) {
    const list = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return list.map((el) => el[ELEMENT_KEY]);
  }
  click(id) {
    return this.cmd('POST', `/element/${id}/click`, {});
  }
  type(id, text) {
    return this.cmd('POST', `/element/${id}/value`, { text });
  }
  text(id) {
    return this.cmd('GET', `/element/${id}/text`);
  }
  attribute(id, name) {
    return this.cmd('GET', `/element/${id}/attribute/${name}`);
  }
  screenshot() {
    return this.cmd('GET', '/screenshot');
  }
  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  // Polls `fn` until it returns a truthy value or the time is up. The limit is reached only
  // when what is awaited never comes; a sanitizer build beside a loaded machine takes many
  // seconds for a step, so it is generous.
  async waitFor(fn, { timeoutMs = 30000, what = 'condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last}`);
      await sleep(50);
    }
  }

  async delete() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`, undefined, 10000);
    } catch {
      // the driver is stopped by pid anyway
    }
  }
}
