// One headless Chromium session against the built page and the fake bridge,
// for flow files that need their own browser.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, Session, ELEMENT_KEY } from '../../../tests/webdriver/webdriver.js';
import { startServer } from './server.js';
import { fixtures } from './fixtures.js';

export const dist = process.env.VYR_WEB_DIST ?? new URL('../../dist', import.meta.url).pathname;

// `root` is the build output to serve, `dist` unless a bench compares two builds.
// `prelude` is script text run before the fake bridge, after the fixtures are set.
export async function openBrowser({ extraArgs = [], fixtures: fx = fixtures(), routes = {}, timeoutMs, root = dist, prelude = '' } = {}) {
  assert.ok(existsSync(join(root, 'index.html')), `no build output in ${root}`);
  const server = await startServer(root, fx, routes, prelude);
  const driver = await startDriver(process.env.CHROMEDRIVER ?? '/usr/bin/chromedriver');
  const profile = mkdtempSync(join(tmpdir(), 'vyr-chromium-'));
  let session;
  try {
    session = await Session.create(driver.base, {
      browserName: 'chrome',
      'goog:chromeOptions': {
        binary: process.env.CHROMIUM ?? '/usr/bin/chromium',
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
          '--disable-background-networking', '--disable-component-update', '--disable-sync',
          `--user-data-dir=${profile}`, '--window-size=1200,800', ...extraArgs],
      },
    }, timeoutMs);
    if (timeoutMs) await session.cmd('POST', '/timeouts', { script: timeoutMs });
    // --window-size is the outer size, which headless Chromium gives a frame of its own:
    // grow the window by that frame so the page sees the desktop window's 1200 x 800.
    const [dw, dh] = await session.execute('return [outerWidth - innerWidth, outerHeight - innerHeight]');
    if (dw > 0 || dh > 0) await session.setWindowRect({ width: 1200 + dw, height: 800 + dh });
  } catch (e) {
    driver.stop();
    await server.close();
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const textOf = (css) => session.execute('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
  return {
    session,
    server,
    textOf,
    calls: () => session.execute('return window.__bridge.calls'),
    violations: () => session.execute('return window.__bridge.violations'),
    // Clicks the first element under `css` whose text is exactly `text`.
    async clickText(css, text) {
      const found = await session.waitFor(async () => {
        for (const el of await session.findAll(css)) if ((await session.text(el)).trim() === text) return el;
        return null;
      }, { what: `${css} "${text}"` });
      // Away from the window's edges, where the resize handles lie on top.
      await session.execute("arguments[0].scrollIntoView({ block: 'center' })", [{ [ELEMENT_KEY]: found }]);
      await session.click(found);
    },
    async load() {
      await session.navigate(server.url);
      await session.waitFor(async () => ((await textOf('.sidebar')) ?? '').includes('Notes'), { what: 'chats loaded' });
    },
    async openChat(name) {
      await session.waitFor(async () => {
        for (const row of await session.findAll('.sidebar .chat'))
          if ((await session.text(row)).includes(name)) return (await session.click(row)) ?? true;
        return false;
      }, { what: `chat ${name}` });
    },
    async shot(name) {
      const dir = process.env.VYR_SCREENSHOT_DIR;
      if (!dir) return;
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
    },
    async close() {
      await session?.delete();
      driver.stop();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page on the given fixtures, with the server's address beside it.
export async function openPage(fx) {
  const page = await openBrowser({ fixtures: fx });
  return { ...page, url: page.server.url };
}
