// The real window on a bare Linux session: nobody holds the tray host's name on the bus,
// no window manager runs (a probe only watches the top-level windows), and sync runs from
// start-up on a port the test chose. The sync server's sockets stay in the desktop's own
// process, so a restart of the stack binds the same port again; closing to the tray
// minimises the window, since no tray icon could bring a hidden one back.
// Needs VYR_DESKTOP, WEBKIT_WEBDRIVER and VYR_WM_PROBE; run on a private display and bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './app.js';
import { freePort } from './webdriver.js';
import { startWindowProbe } from './window_probe.js';

let app;
let session;
let port;
let probe;
let windowEvents = [];

const watcherOwned = () =>
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
    'org.kde.StatusNotifierWatcher'], { encoding: 'utf8', timeout: 5000 }).includes('true');

before(async () => {
  assert.ok(!watcherOwned(), 'no tray host on the bus');
  probe = await startWindowProbe();
  windowEvents = probe.events;
  port = await freePort();
  app = await startApp({
    settings: JSON.stringify({ port, deviceName: 'Test' }),
    prefs: JSON.stringify({ syncServerEnabled: true }),
  });
  ({ session } = app);
  await session.waitFor(() => session.find('.titlebar'), { what: 'the title bar', timeoutMs: 20000 });
});

after(async () => {
  await app?.stop();
  probe?.stop();
});

const call = (cmd, args) => app.call(cmd, args);

// The server's state once it has left "starting".
async function settledStatus() {
  return session.waitFor(async () => {
    const s = (await call('get_server_status', {})).ok;
    return s && s.status !== 'starting' ? s : null;
  }, { what: 'the sync server to settle', timeoutMs: 20000 });
}

// The inodes of the sockets listening on `port`, IPv4 and IPv6.
function listeningInodes() {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;
      if (parseInt(f[1].split(':').pop(), 16) === port) inodes.add(f[9]);
    }
  }
  return inodes;
}

const pids = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
const exeOf = (pid) => {
  try {
    return realpathSync(`/proc/${pid}/exe`);
  } catch {
    return null;  // gone meanwhile
  }
};
const parentOf = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
};

// Every process that holds one of the port's listening sockets.
function portHolders() {
  const wanted = new Set([...listeningInodes()].map((i) => `socket:[${i}]`));
  const holders = new Set();
  for (const pid of pids()) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (wanted.has(readlinkSync(join(`/proc/${pid}/fd`, fd)))) holders.add(pid);
      } catch {
        // closed meanwhile
      }
    }
  }
  return [...holders];
}

function assertOnlyTheDesktopHoldsThePort() {
  const holders = portHolders();
  const desktop = realpathSync(process.env.VYR_DESKTOP);
  assert.deepEqual(holders.map(exeOf), [desktop], `holders of port ${port}: ${holders.join(', ')}`);
  return holders[0];
}

test('a restart of the sync stack binds its port again: the web process holds none of its sockets', async () => {
  const first = await settledStatus();
  assert.equal(first.status, 'running');
  assert.ok(first.addr.endsWith(`:${port}`), first.addr);
  const desktop = assertOnlyTheDesktopHoldsThePort();
  // The page's web process runs beside it, started by the toolkit.
  const webProcesses = pids().filter((p) => parentOf(p) === desktop && /WebKitWebProcess$/.test(exeOf(p) ?? ''));
  assert.ok(webProcesses.length > 0, 'the page runs in a web process of the desktop');

  assert.equal(typeof (await call('force_full_resync', {})).ok, 'number');
  const again = await settledStatus();
  assert.equal(again.status, 'running');
  assert.ok(again.addr.endsWith(`:${port}`), again.addr);
  assert.equal(assertOnlyTheDesktopHoldsThePort(), desktop);
});

// The window probe's "iconify <id>" lines from `from` on; and whether <id> was hidden.
const iconifiedSince = (from) =>
  windowEvents.slice(from).filter((l) => l.startsWith('iconify ')).map((l) => l.split(' ')[1]);
const hiddenSince = (from, id) => windowEvents.slice(from).includes(`unmap ${id}`);

test('closing without a tray host says so, minimises instead of hiding and the next close does too', async () => {
  const before = windowEvents.length;
  await session.click(await session.find('.controls button.close'));
  const minimize = await session.waitFor(async () => {
    for (const b of await session.findAll('button'))
      if ((await session.text(b)) === 'Minimize') return b;
    return null;
  }, { what: 'the close dialog', timeoutMs: 20000 });
  const shown = await session.execute('return document.body.innerText');
  assert.match(shown, /Keep Vyr running minimized\?/);
  assert.match(shown, /This desktop shows no tray icon, so Vyr is minimized instead/);
  assert.doesNotMatch(shown, /from the tray icon/);
  await session.click(minimize);
  const [id] = await session.waitFor(async () => {
    const ids = iconifiedSince(before);
    return ids.length ? ids : null;
  }, { what: 'the window asking to be minimised', timeoutMs: 20000 });
  assert.ok(!hiddenSince(before, id), windowEvents.slice(before).join('\n'));
  assert.equal((await call('get_desktop_prefs', {})).ok.closeToTray, true);

  // With the preference stored the close rules minimise at once, without asking.
  const next = windowEvents.length;
  assert.deepEqual(await call('plugin:window|close', {}), { ok: null });
  await session.waitFor(async () => iconifiedSince(next).includes(id), {
    what: 'the second minimise', timeoutMs: 20000,
  });
  assert.ok(!hiddenSince(before, id), windowEvents.slice(before).join('\n'));
  assert.equal(await session.execute('return document.visibilityState'), 'visible');
  assert.equal(typeof (await call('get_server_status', {})).ok?.status, 'string');
});
