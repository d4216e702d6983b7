// The real desktop window through the platform's WebDriver: the page it serves from the
// embedded table, closing to the tray, and what the transcription settings offer on Linux.
// Needs VYR_DESKTOP and WEBKIT_WEBDRIVER; run on a private display and session bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, startDriver } from './webdriver.js';
import { holdBusName } from './bus_name.js';

const home = mkdtempSync(join(tmpdir(), 'vyr-webdriver-shell-'));
const data = join(home, 'share', 'com.vyr.desktop', 'vyr');
let driver;
let session;
let trayHost;

const watcherOwned = () =>
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
    'org.kde.StatusNotifierWatcher'], { encoding: 'utf8', timeout: 5000 }).includes('true');

before(async () => {
  process.env.HOME = home;
  process.env.XDG_DATA_HOME = join(home, 'share');
  process.env.XDG_CONFIG_HOME = join(home, 'config');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), '{"port":0,"deviceName":"Test"}');
  // A tray host on the bus, so that the window hides to the tray rather than minimising.
  trayHost = await holdBusName('org.kde.StatusNotifierWatcher');
  for (let i = 0; i < 50 && !watcherOwned(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(watcherOwned(), 'the tray host stand-in holds its name');
  driver = await startDriver(process.env.WEBKIT_WEBDRIVER, { args: ['--host=local'] });
  session = await Session.create(driver.base, {
    'webkitgtk:browserOptions': { binary: process.env.VYR_DESKTOP, args: ['--automation'] },
  }, 60000); // a sanitizer build on a busy machine takes a while to show its first page
  await session.waitFor(() => session.find('.titlebar'), { what: 'the title bar', timeoutMs: 20000 });
});

after(async () => {
  await session?.delete();
  driver?.stop();
  trayHost?.close();
  rmSync(home, { recursive: true, force: true });
});

const call = (cmd, args) =>
  session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.vyr.postMessage({ cmd: arguments[0], args: arguments[1] })
       .then((ok) => done({ ok }), (e) => done({ err: e && e.message ? e.message : e }));`,
    [cmd, args],
  );
const visibility = () => session.execute('return document.visibilityState');
const textOf = (css) =>
  session.execute('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);

test('the page comes from the embedded table under the policy with its script hash', async () => {
  const r = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const head = (p) => fetch(p).then((r) => ({ status: r.status, type: r.headers.get('content-type'),
       csp: r.headers.get('content-security-policy') }));
     const script = document.querySelector('script[type=module]').getAttribute('src');
     Promise.all([head('/index.html'), head(script), head('/INDEX.HTML'), head('/assets/none.js')])
       .then(done, (e) => done(String(e)));`,
  );
  const [page, script, upper, missing] = r;
  assert.equal(page.status, 200);
  assert.equal(page.type, 'text/html; charset=utf-8');
  assert.match(page.csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; style-src/);
  assert.equal(script.status, 200);
  assert.equal(script.type, 'text/javascript; charset=utf-8');
  for (const m of [upper, missing]) assert.equal(m.status, 404);
  // The interface itself came up from those files: its frame is there, with its fonts' sheet.
  assert.equal(await session.execute("return document.querySelectorAll('link[rel=stylesheet]').length"), 1);
});

test('the Linux transcription branch offers the Linux runtime\'s setup and says where its files go', async () => {
  await session.click(await session.find('.titlebar .settings-btn'));
  for (const tab of await session.waitFor(() => session.findAll('.rail .tab').then((l) => l.length && l), { what: 'settings tabs' }))
    if ((await session.text(tab)) === 'Transcription') await session.click(tab);
  await session.waitFor(async () => ((await textOf('.setup-hint')) ?? '').length > 0, { what: 'the setup hint' });
  assert.equal(await textOf('.setup-hint'), 'Downloads the Whisper runtime for Linux, then the multilingual model (about 78 MB).');
  const buttons = await session.findAll('button');
  const labels = await Promise.all(buttons.map((b) => session.text(b)));
  assert.ok(labels.includes('Set up') || labels.includes('Repair setup'), labels.join('|'));
  await session.click(buttons[labels.indexOf('Show')]);
  const cli = await session.waitFor(async () => {
    const t = await session.execute(
      `const l = [...document.querySelectorAll('.field-label')].find((e) => e.innerText.startsWith('Whisper CLI'));
       return l ? l.parentElement.innerText : null`);
    return t;
  }, { what: 'the runtime field' });
  assert.match(cli, /^Whisper CLI \(whisper-cli\)/);
  assert.match(cli, /Not installed\./);
  assert.match(cli, /extract the Whisper runtime archive for Linux into the folder above: whisper-cli plus its sibling \.so libraries\./);
  // The folder the instructions point at is the one the status reports; while the status
  // cannot be had, the folder reads "…" and the instructions still show.
  const status = await call('transcription_status', {});
  if (status.ok) {
    assert.equal(status.ok.cliPresent, false);
    assert.equal(await textOf('.path'), status.ok.dir);
  } else {
    assert.equal(await textOf('.path'), '…');
  }
});

test('closing asks, goes to the tray and keeps the process running; the next close does not ask', async () => {
  assert.equal(await visibility(), 'visible');
  await session.click(await session.find('.controls button.close'));
  const minimize = await session.waitFor(async () => {
    for (const b of await session.findAll('button'))
      if ((await session.text(b)) === 'Minimize to tray') return b;
    return null;
  }, { what: 'the close dialog' });
  assert.match(await session.execute('return document.body.innerText'), /Keep Vyr running in the tray\?/);
  await session.click(minimize);
  await session.waitFor(async () => (await visibility()) === 'hidden', { what: 'the window hidden' });
  // Still running: commands answer, and the choice is stored.
  assert.equal(typeof (await call('get_server_status', {})).ok?.status, 'string');
  const prefs = (await call('get_desktop_prefs', {})).ok;
  assert.equal(prefs.closeToTray, true);
  assert.equal(JSON.parse(readFileSync(join(data, 'desktop_prefs.json'), 'utf8')).closeToTray, true);

  // With the preference set the shell hides at once: the page is never asked again.
  await session.execute(`window.__closeAsked = 0;
    const seen = () => { if (document.body.innerText.includes('Keep Vyr running in the tray?')) window.__closeAsked++; };
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });`);
  assert.deepEqual(await call('plugin:window|close', {}), { ok: null });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await session.execute('return window.__closeAsked'), 0);
  assert.equal(await visibility(), 'hidden');
  assert.equal(typeof (await call('get_server_status', {})).ok?.status, 'string');
});
