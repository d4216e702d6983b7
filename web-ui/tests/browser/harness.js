// One headless Chromium on the built page behind the fake bridge, for a test
// file: the server, the driver, the session and their clean-up.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, Session, ELEMENT_KEY } from '../../../tests/webdriver/webdriver.js';
import { startServer } from './server.js';

export const dist = process.env.VYR_WEB_DIST ?? new URL('../../dist', import.meta.url).pathname;
const shots = process.env.VYR_SCREENSHOT_DIR;

export async function openBrowser(fx, { args = [] } = {}) {
  assert.ok(existsSync(join(dist, 'index.html')), `no build output in ${dist}`);
  const server = await startServer(dist, fx);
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
          `--user-data-dir=${profile}`, '--window-size=1200,800', ...args],
      },
    });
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
    calls: () => session.execute('return window.__bridge.calls'),
    violations: () => session.execute('return window.__bridge.violations'),
    textOf,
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
    async shot(name) {
      if (!shots) return;
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
    },
    async close() {
      await session?.delete();
      driver.stop();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The same page, with the server's address beside it.
export async function openPage(fx) {
  const page = await openBrowser(fx);
  return { ...page, url: page.server.url };
}
