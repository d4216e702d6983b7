// The window always comes back. "Quit Vyr" in the close dialog, then a launch as a desktop
// menu makes it (no terminal, output to /dev/null): the window is mapped, with a tray host
// on the bus and without one. A second launch brings the running window forward; one on a
// folder the command line holds shows a dialog instead, and the command line itself keeps
// its refusal. No window manager runs: a probe watches the display's top-level windows.
// Needs VYR_DESKTOP, WEBKIT_WEBDRIVER and VYR_WM_PROBE; run on a private display and bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './app.js';
import { holdBusName } from './bus_name.js';
import { startWindowProbe } from './window_probe.js';

let probe;
let windowEvents = [];
const apps = [];
const launched = [];

before(async () => {
  probe = await startWindowProbe();
  windowEvents = probe.events;
});

after(async () => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  for (const app of apps) await app.stop();
  probe?.stop();
});

async function until(fn, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${windowEvents.join('\n')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The ids of the windows titled `title` that were mapped since event `from`.
const mappedSince = (from, title = 'Vyr') =>
  windowEvents.slice(from).filter((l) => l.startsWith('map ') && l.split(' ').slice(2).join(' ') === title)
    .map((l) => l.split(' ')[1]);

// The process holding the data folder, from its lock file.
const lockHolder = (dataDir) => Number(readFileSync(join(dataDir, 'vyr.lock'), 'utf8').trim());
const running = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

// `vyr-desktop [args]` as a desktop menu starts it: in the driven app's environment (its
// home and data folder), standard streams to /dev/null unless `output` is asked for. The
// status is the program's own: the leak checker, which would turn the toolkit's
// allocations at exit into a status of its own, is off (as in the other window tests).
function launch(args = [], { output = false } = {}) {
  const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` };
  const child = spawn(process.env.VYR_DESKTOP, args, { env, stdio: output ? ['ignore', 'pipe', 'pipe'] : 'ignore' });
  launched.push(child);
  child.out = '';
  child.err = '';
  if (output) {
    child.stdout.on('data', (d) => (child.out += d));
    child.stderr.on('data', (d) => (child.err += d));
  }
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return child;
}

async function quitThroughTheDialog(app) {
  const { session } = app;
  await session.waitFor(() => session.find('.titlebar'), { what: 'the title bar', timeoutMs: 20000 });
  const pid = lockHolder(app.dataDir);
  await session.click(await session.find('.controls button.close'));
  await app.waitText('body', 'Quit Vyr', 'the close dialog');
  await app.clickText('button', 'Quit Vyr');
  await until(() => !running(pid), 'the window process to end');
  return JSON.parse(readFileSync(join(app.dataDir, '.window-state.json'), 'utf8')).main;
}

// Launches the window and waits for it to be mapped; its process.
async function launchShown(what) {
  const from = windowEvents.length;
  const child = launch();
  await until(() => mappedSince(from).length > 0 || child.exitCode !== null, what, 60000);
  assert.equal(child.exitCode, null, `${what}: the window process ended`);
  return child;
}

async function endByTerm(child) {
  child.kill('SIGTERM');
  assert.equal(await child.exited, 0);
}

test('without a tray host the window comes back after "Quit Vyr", and after a hidden state too', async () => {
  const app = await startApp();
  apps.push(app);
  const saved = await quitThroughTheDialog(app);
  assert.equal(saved.visible, 1, 'the state saved is the one the user saw');
  await endByTerm(await launchShown('the relaunched window'));

  // A state saved hidden (an earlier build's quit, or a hide to a tray that is gone): with
  // no tray icon to reopen it from, the window shows all the same.
  const file = join(app.dataDir, '.window-state.json');
  writeFileSync(file, readFileSync(file, 'utf8').replace('"visible":1', '"visible":0'));
  const shown = await launchShown('the window saved hidden');

  // Held by a window: the command line keeps its refusal and status.
  const client = launch(['client', 'sync', '--seconds', '1'], { output: true });
  assert.equal(await client.exited, 1);
  assert.match(client.err, /is in use by another Vyr process \(pid \d+\)/);
  await endByTerm(shown);

  // Held by the command line: a menu launch says so in a dialog and opens no window.
  const holder = launch(['client', 'run'], { output: true });
  await until(() => holder.out.includes('Press Ctrl+C to stop.') || holder.exitCode !== null, 'client run', 60000);
  assert.equal(holder.exitCode, null, holder.err);
  const from = windowEvents.length;
  const refused = launch();
  await until(() => mappedSince(from).length > 0 || refused.exitCode !== null, 'the dialog', 60000);
  assert.equal(refused.exitCode, null, 'the dialog waits for the user');
  assert.equal(mappedSince(from).length, 1, 'one window: the dialog');
  assert.equal(lockHolder(app.dataDir), holder.pid);
  refused.kill('SIGTERM');
  await refused.exited;
  holder.kill('SIGINT');
  assert.equal(await holder.exited, 0);
});

test('with a tray host a second launch brings the hidden window forward, and "Quit Vyr" brings it back', async () => {
  const trayHost = await holdBusName('org.kde.StatusNotifierWatcher');
  try {
    const start = windowEvents.length;
    const app = await startApp();
    apps.push(app);
    const { session } = app;
    await session.waitFor(() => session.find('.titlebar'), { what: 'the title bar', timeoutMs: 20000 });
    const [id] = await until(() => mappedSince(start).length > 0 && mappedSince(start), 'the window');

    // Hidden to the tray, then launched again from the menu.
    let from = windowEvents.length;
    await session.click(await session.find('.controls button.close'));
    await app.waitText('body', 'Minimize to tray', 'the close dialog');
    await app.clickText('button', 'Minimize to tray');
    await until(() => windowEvents.slice(from).includes(`unmap ${id}`), 'the window hidden');
    from = windowEvents.length;
    assert.equal(await launch().exited, 0);
    await until(() => mappedSince(from).includes(id), 'the same window shown again');
    assert.equal(await session.execute('return document.visibilityState'), 'visible');

    // Asked again on close, and quit through the dialog.
    const prefs = (await app.call('get_desktop_prefs', {})).ok;
    await app.call('update_desktop_prefs', { prefs: { ...prefs, closeToTray: false, askCloseToTray: true } });
    const saved = await quitThroughTheDialog(app);
    assert.equal(saved.visible, 1);
    await endByTerm(await launchShown('the relaunched window'));
    assert.ok(existsSync(join(app.dataDir, '.window-state.json')));
  } finally {
    trayHost.close();
  }
});
