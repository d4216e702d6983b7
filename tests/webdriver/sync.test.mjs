// The Sync page in the real window: a pasted pairing is judged when it is given (a bad one
// is refused with its field named and nothing is saved), a sync server that cannot have its
// port says why and where the port is changed, and a hub's refusal shows in the hub's own
// words. Run on a private display and bus.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './app.js';

let app;

after(async () => {
  await app?.stop();
});

// Each test's own window; the one before it is stopped first, whatever became of its test:
// a driver left running keeps the test runner from ending.
async function launch(options) {
  await app?.stop();
  app = undefined;
  app = await startApp(options);
}

async function openSyncPage() {
  const { session } = app;
  await session.waitFor(() => session.find('.sidebar'), { what: 'chat list', timeoutMs: 30000 });
  await session.click(await session.find('.settings-btn'));
  await app.clickText('.settings .tab', 'Sync');
}

// The manual pairing form; the function that pastes into it, as a paste does: the whole
// text at once, announced to the form.
async function openManualPairing() {
  const { session } = app;
  await app.clickText('.settings button', 'Manual');
  const field = await session.waitFor(() => session.find('.settings textarea[aria-label="Pairing JSON"]'),
    { what: 'the pairing form', timeoutMs: 20000 });
  return (text) => session.execute(
    `const e = arguments[0]; e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`,
    [{ 'element-6066-11e4-a52e-4f735466cecf': field }, text]);
}

async function screenshot(name) {
  writeFileSync(join(process.env.VYR_SCREENSHOT_DIR ?? app.home, name), Buffer.from(await app.session.screenshot(), 'base64'));
}

const device = '0f8fad5b-d9cb-469f-a165-70867728950e';
const secret = `${'A'.repeat(43)}=`;
const payload = (fields) => JSON.stringify({ deviceId: device, name: 'Srv1', host: '127.0.0.1', port: 9, secret, ...fields });

test('a pasted pairing with a bad field is refused with the field named and nothing is saved', async () => {
  await launch({ prefs: JSON.stringify({ syncServerEnabled: true }) });
  await openSyncPage();
  const { session } = app;
  const paste = await openManualPairing();
  const cases = [
    [payload({ secret: secret.slice(1) }), 'pairing JSON has an invalid secret: it must be base64 of at least 32 bytes'],
    [payload({ secret: 'AAAA' }), 'pairing JSON has an invalid secret: it must be base64 of at least 32 bytes'],
    [payload({ deviceId: device.slice(1) }), 'pairing JSON has an invalid deviceId: it must be a device ID (8-4-4-4-12 hexadecimal digits)'],
    [payload({ host: 'desk lan' }), 'pairing JSON has an invalid host: it must be an IP address or a host name'],
  ];
  for (const [text, error] of cases) {
    await paste(text);
    await app.clickText('.settings button', 'Add desktop');
    await app.waitText('.settings .add-error', error, error);
    assert.deepEqual((await app.call('list_peers', {})).ok, [], error);
    assert.equal(existsSync(join(app.dataDir, 'peers.json')), false, error);
  }
  await screenshot('pairing-refused.png');
  // The corrected payload is taken: nothing of the refused ones stands in its way.
  await paste(payload({}));
  await app.clickText('.settings button', 'Add desktop');
  await session.waitFor(async () => (await app.call('list_peers', {})).ok?.length === 1, { what: 'the added peer' });
  assert.equal((await app.call('list_peers', {})).ok[0].id, device);
});

test('a port another program holds shows on the Sync page with its cause and where to change it', async () => {
  const holder = createServer();
  await new Promise((resolve) => holder.listen(0, '0.0.0.0', resolve));
  const { port } = holder.address();
  try {
    await launch({
      settings: JSON.stringify({ port, deviceName: 'Test' }),
      prefs: JSON.stringify({ syncServerEnabled: true }),
    });
    await openSyncPage();
    const cause = `bind 0.0.0.0:${port}: Address already in use`;
    await app.waitText('.settings .server-error', cause, 'the failed start');
    assert.equal(await app.textOf('.settings .server-error'),
      `${cause}. Choose another port under Technical › Sync port, then restart Vyr.`);
    assert.equal(await app.textOf('.settings .status.danger'), 'Could not start');
    const status = (await app.call('get_server_status', {})).ok;
    assert.deepEqual([status.status, status.error], ['error', cause]);
    await screenshot('port-in-use.png');
  } finally {
    holder.close();
  }
});

// A headless profile as the hub, on a free port of its own; ended by its process id.
async function startHub(claimedBy) {
  const home = mkdtempSync(join(tmpdir(), 'vyr-hub-'));
  const data = join(home, 'profile');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), '{"port":0,"deviceName":"Hub"}');
  const env = { ...process.env, VYR_DATA_DIR: data, HOME: home, XDG_DATA_HOME: join(home, 'share'), XDG_CONFIG_HOME: join(home, 'config') };
  const created = spawnSync(process.env.VYR_DESKTOP, ['client', 'pair', 'create', '--name', 'window'], { env, encoding: 'utf8' });
  assert.equal(created.status, 0, created.stderr);
  // The credential already claimed by another device, as when one invitation is used twice.
  const file = join(data, 'pairings.json');
  const pairings = JSON.parse(readFileSync(file, 'utf8'));
  pairings.pairings[0].phoneId = claimedBy;
  writeFileSync(file, JSON.stringify(pairings));
  const child = spawn(process.env.VYR_DESKTOP, ['client', 'run'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  const port = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/sync server listening on [^\n]*:(\d+)\n/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error(`the hub ended: ${err}`)));
  });
  const payload = JSON.parse(created.stdout);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  // Ctrl+C by process id; SIGKILL when it does not end within the bound.
  const stop = async () => {
    process.kill(child.pid, 'SIGINT');
    const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), 20000);
    await exited;
    clearTimeout(timer);
    rmSync(home, { recursive: true, force: true });
  };
  return { payload: JSON.stringify({ ...payload, host: '127.0.0.1', port }), stop };
}

test("a hub's refusal shows on the Sync page in the hub's own words", async () => {
  const hub = await startHub('6fa459ea-ee8a-4ca4-894e-db77e160355e');
  try {
    await launch({ prefs: JSON.stringify({ syncServerEnabled: true }) });
    await openSyncPage();
    await (await openManualPairing())(hub.payload);
    await app.clickText('.settings button', 'Add desktop');
    const refusal = 'peer rejected us: identity_mismatch: Pairing credential belongs to a different device ID';
    await app.waitText('.settings .peer .line', refusal, "the hub's refusal on the peer's card");
    await screenshot('refusal-shown.png');
    const [peer] = (await app.call('list_peers', {})).ok;
    assert.equal(peer.lastError, refusal);
  } finally {
    await hub.stop();
  }
});
