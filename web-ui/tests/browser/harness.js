// One headless Chromium on the built page with the fake bridge, for a flow
// file of its own. VYR_WEB_DIST names the build output (default
// web-ui/dist); VYR_SCREENSHOT_DIR, when set, receives named PNGs.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, Session } from '../../../tests/webdriver/webdriver.js';
import { startServer } from './server.js';

const dist = process.env.VYR_WEB_DIST ?? new URL('../../dist', import.meta.url).pathname;

export async function openPage(fixtures) {
  assert.ok(existsSync(join(dist, 'index.html')), `no build output in ${dist}`);
  const server = await startServer(dist, fixtures);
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
          `--user-data-dir=${profile}`, '--window-size=1200,800'],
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
    url: server.url,
    textOf,
    calls: () => session.execute('return window.__bridge.calls'),
    violations: () => session.execute('return window.__bridge.violations'),
    async shot(name) {
      const dir = process.env.VYR_SCREENSHOT_DIR;
      if (!dir) return;
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
    },
    async close() {
      await session.delete();
      driver.stop();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
