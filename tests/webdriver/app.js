// The real desktop binary in a WebDriver session of its own: a temporary home with its own
// data folder (never the real sync port), the driver on a free port, and the helpers the
// end-to-end files share. Needs VYR_DESKTOP (the binary) and WEBKIT_WEBDRIVER.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, startDriver } from './webdriver.js';

// `settings`: the text of settings.json (by default port 0, any free one); `prefs`, when
// given, the text of desktop_prefs.json.
export async function startApp({ settings = '{"port":0,"deviceName":"Test"}', prefs } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vyr-webdriver-'));
  // The application started by the driver inherits this environment.
  process.env.HOME = home;
  process.env.XDG_DATA_HOME = join(home, 'share');
  process.env.XDG_CONFIG_HOME = join(home, 'config');
  const dataDir = join(home, 'share', 'com.vyr.desktop', 'vyr');
  // The window's own standard output and error, for a failing test to show.
  const outputFile = join(home, 'window.log');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), settings);
  if (prefs !== undefined) writeFileSync(join(dataDir, 'desktop_prefs.json'), prefs);
  let driver;
  let session;
  try {
    driver = await startDriver(process.env.WEBKIT_WEBDRIVER, { args: ['--host=local'], outputFile });
    session = await Session.create(driver.base, {
      'webkitgtk:browserOptions': { binary: process.env.VYR_DESKTOP, args: ['--automation'] },
    }, 60000); // the first page of a sanitizer build on a busy machine can take over 30 s
  } catch (e) {
    driver?.stop();
    rmSync(home, { recursive: true, force: true });
    throw e;
  }

  // Calls a command the way the page's transport does; the outcome as {ok} or {err}.
  const call = (cmd, args) =>
    session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.vyr.postMessage({ cmd: arguments[0], args: arguments[1] })
         .then((ok) => done({ ok }), (e) => done({ err: e, type: typeof e, message: e && e.message }));`,
      [cmd, args],
    );
  const textOf = (css) =>
    session.execute('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
  const waitText = (css, text, what) =>
    session.waitFor(async () => ((await textOf(css)) ?? '').includes(text), { what, timeoutMs: 20000 });

  // Clicks the first element under `css` whose text holds `text`, once the page shows one:
  // a click that follows the one opening its screen finds it still drawing on a busy machine.
  async function clickText(css, text) {
    const found = await session.waitFor(async () => {
      for (const el of await session.findAll(css)) if ((await session.text(el)).includes(text)) return el;
      return null;
    }, { what: `${css} holding ${JSON.stringify(text)}` });
    return session.click(found);
  }

  async function stop() {
    try {
      await session.cmd('DELETE', '');
    } catch {
      // the application may already be gone
    }
    driver.stop();
    rmSync(home, { recursive: true, force: true });
  }

  return { home, dataDir, outputFile, session, call, textOf, waitText, clickText, stop };
}
