// The assembled product as a user meets it: a daemon (B), the real window (A) driven
// through WebDriver, and a command-line profile (C), each with its own data folder and a
// port of its own, started and ended by process id. Run inside a network namespace with a
// local Pear bootstrap network (pear_namespace.sh), on a private display and bus.
//
// Needs VYR_DESKTOP (the binary), WEBKIT_WEBDRIVER, VYR_WHISPER_STANDIN (the stand-in
// transcriber) and VYR_PEAR_BOOTSTRAP. The steps run in order and build on each other:
// after a failed step the rest are skipped. A failure shows the step, the tail of every
// process's standard error and a screenshot of each open window; everything is kept in the
// folder printed at the start.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { connect, createServer } from 'node:net';
import {
  appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync,
  rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startApp } from '../webdriver/app.js';
import { png, toneWav } from '../webdriver/media.js';

const DESKTOP = process.env.VYR_DESKTOP;
const STANDIN = process.env.VYR_WHISPER_STANDIN;
// Generous bounds against hangs; every wait ends as soon as its state is reached.
const WAIT_MS = 45_000;
const STOP_MS = 20_000;
const TRANSCRIPT = 'hello voice';

const work = mkdtempSync(join(tmpdir(), 'vyr-e2e-'));
const suiteStart = Date.now();
const log = (text) => process.stderr.write(`[e2e ${((Date.now() - suiteStart) / 1000).toFixed(1)}s] ${text}\n`);
log(`work folder ${work}`);

// ---- processes -------------------------------------------------------------------------

const procs = [];

// One started program: its output kept in memory and in <work>/<name>.stderr.
class Proc {
  constructor(name, args, env) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.errFile = join(work, `${name}.stderr`);
    this.child = spawn(DESKTOP, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => {
      this.err += d;
      appendFileSync(this.errFile, d);
    });
    procs.push(this);
    log(`${name}: started pid ${this.pid}: ${args.join(' ')}`);
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async waitErr(pattern, what) {
    return until(() => {
      const m = this.err.match(pattern);
      if (m) return m;
      if (!this.running) throw new Error(`${this.name} ended before ${what}`);
      return null;
    }, `${this.name}: ${what}`);
  }

  // Exit status within the bound, else null.
  async exit(ms = WAIT_MS) {
    // The bound does not keep the process alive once everything else is done.
    return Promise.race([this.exited, sleep(ms, null, { ref: false })]);
  }

  // Ctrl+C by process id; SIGKILL only when the program does not end within the bound.
  async stop() {
    if (!this.running) return this.exited;
    process.kill(this.pid, 'SIGINT');
    const status = await this.exit(STOP_MS);
    if (status) return status;
    process.kill(this.pid, 'SIGKILL');
    await this.exited;
    throw new Error(`${this.name} (pid ${this.pid}) did not stop on SIGINT within ${STOP_MS} ms`);
  }
}

// Runs a command to its end; its status and output.
async function run(name, args, env) {
  const p = new Proc(name, args, env);
  p.child.stdin.end();
  const status = await p.exit();
  if (!status) {
    process.kill(p.pid, 'SIGKILL');
    throw new Error(`${name} did not finish within ${WAIT_MS} ms`);
  }
  return { ...status, out: p.out, err: p.err };
}

// Polls `fn` until it returns a truthy value; an error thrown ends the wait at once.
async function until(fn, what, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

// An environment whose home and data folders lie under `dir`.
function envIn(dir, extra = {}) {
  return {
    ...process.env, HOME: join(dir, 'home'), APPDATA: join(dir, 'appdata'),
    XDG_DATA_HOME: join(dir, 'xdg-data'), XDG_CONFIG_HOME: join(dir, 'xdg-config'), ...extra,
  };
}

// ---- data folders ----------------------------------------------------------------------

// Every stored event of a data folder, from each chat log under events/.
function storedEvents(dataDir) {
  const dir = join(dataDir, 'events');
  if (!existsSync(dir)) return [];
  const events = [];
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.ndjson'))) {
    for (const line of readFileSync(join(dir, f), 'utf8').split('\n')) {
      if (!line.trim()) continue;
      try {
        events.push({ ...JSON.parse(line), file: join(dir, f) });
      } catch {
        // a line being written
      }
    }
  }
  return events;
}

const countOf = (events, eventId) => events.filter((e) => e.eventId === eventId).length;
const holdsAll = (dataDir, ids) => {
  const events = storedEvents(dataDir);
  return ids.every((id) => countOf(events, id) > 0);
};
const deviceIdOf = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'identity.json'), 'utf8')).deviceId;

// The blob file whose name starts with `hash`, anywhere under blobs/.
function findBlob(dataDir, hash) {
  const walk = (dir) => {
    if (!existsSync(dir)) return null;
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        const found = walk(p);
        if (found) return found;
      } else if (e.name.startsWith(hash)) return p;
    }
    return null;
  };
  return walk(join(dataDir, 'blobs'));
}

// A payload printed by `server pair`, pointed at the daemon's loopback address and the port
// it reported (a daemon on port 0 cannot print the port it will be given).
function localPayload(text, port) {
  const payload = JSON.parse(text);
  return JSON.stringify({ ...payload, host: '127.0.0.1', port });
}

// ---- the daemon and the command-line profile -------------------------------------------

async function startDaemon(name, { mode = 'localOnly', transcription = false } = {}) {
  const dir = join(work, name);
  const data = join(dir, 'data');
  mkdirSync(data, { recursive: true });
  const config = join(dir, 'config.toml');
  writeFileSync(config, [
    `data_dir = "${data}"`, 'port = 0', `device_name = "${name}"`, `sync_transport_mode = "${mode}"`,
    `transcription_enabled = ${transcription}`, '',
  ].join('\n'));
  if (transcription) {
    // The stand-in transcriber under the runtime's file names, and a model telling it what
    // to write: no real transcriber or speech model can be had here.
    const whisper = join(data, 'whisper');
    mkdirSync(whisper, { recursive: true });
    copyFileSync(STANDIN, join(whisper, 'whisper-cli'));
    chmodSync(join(whisper, 'whisper-cli'), 0o755);
    for (const lib of ['libwhisper.so.1', 'libggml.so.0', 'libggml-base.so.0', 'libggml-cpu.so.0'])
      writeFileSync(join(whisper, lib), 'lib');
    writeFileSync(join(whisper, 'ggml-tiny.bin'), `lmgg\ntranscript=${TRANSCRIPT}\n`);
  }
  const env = envIn(dir);
  const p = new Proc(name, ['server', '--config', config], env);
  await p.waitErr("vyr-server up. Type 'help'", 'its console');
  const port = Number((await p.waitErr(/sync server listening on [^\n]*:(\d+)\n/, 'its port'))[1]);
  if (transcription) await p.waitErr('auto-transcription enabled', 'transcription on');
  log(`${name}: listening on port ${port}`);
  const admin = (args) => run(`${name}-${args[0]}`, ['server', '--config', config, ...args], env);
  const pair = async (label) => {
    const before = (p.err.match(/pairing registry reloaded/g) ?? []).length;
    const r = await admin(['pair', '-n', label]);
    assert.equal(r.code, 0, r.err);
    // The daemon takes a new slot at once; waiting for its reload keeps the log readable.
    await until(() => (p.err.match(/pairing registry reloaded/g) ?? []).length > before, `${name} reloading its pairings`);
    return localPayload(r.out, port);
  };
  return { name, proc: p, data, port, admin, pair };
}

function makeProfile(name, settings) {
  const dir = join(work, name);
  const data = join(dir, 'profile');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings.json'), JSON.stringify(settings));
  const env = envIn(dir, { VYR_DATA_DIR: data });
  let n = 0;
  return {
    name, data,
    run: (args) => run(`${name}-${args[0]}-${++n}`, ['client', ...args], env),
    // A sync window longer than any wait here: the caller ends it once its state is reached.
    sync: () => {
      const p = new Proc(`${name}-sync-${++n}`, ['client', 'sync', '--seconds', '600'], env);
      p.child.stdin.end();
      return p;
    },
  };
}

// A sync window stopped once the state waited for is reached: its session got in, and it
// synced, or it was stopped while the peer may still have been sending.
function assertGotIn(status, sync) {
  assert.ok(status.code === 0 || /\): not fully synced: /.test(sync.out), `${sync.out}\n${sync.err}`);
}

// A text message authored on a command-line profile: the same record its own store writes,
// a new message made from `like` (one of its stored MessageCreated events, whose text was
// `was`) with `text`. The profile has no authoring command of its own; its next sync sends
// what its log holds. `writtenAt` (ms) stamps it, earlier for a message written offline.
function authorOnProfile(profile, like, was, text, writtenAt = Date.now()) {
  const device = deviceIdOf(profile.data);
  const messageId = randomUUID();
  const original = JSON.stringify(like.payload);
  const payload = JSON.parse(original.replaceAll(like.payload.id, messageId).replaceAll(was, text));
  payload.createdAt = writtenAt;
  if ('authorDeviceId' in payload) payload.authorDeviceId = device;
  const event = {
    v: like.v, type: 'MessageCreated', eventId: randomUUID(),
    hlc: { physicalMs: writtenAt, logical: 0, nodeId: device }, originDevice: device, chatId: like.chatId,
    profileId: like.profileId, profileName: like.profileName, payload,
  };
  appendFileSync(like.file, JSON.stringify(event) + '\n');
  return event;
}

// ---- steps -----------------------------------------------------------------------------

const windows = [];
let failed = null;
const times = [];

// One step of the suite: timed and logged; a failure shows the processes' stderr and the
// windows as they were.
function step(name, fn) {
  test(name, async (t) => {
    if (failed) {
      t.skip(`an earlier step failed: ${failed}`);
      return;
    }
    const start = Date.now();
    log(`step: ${name}`);
    try {
      await fn();
      const s = (Date.now() - start) / 1000;
      times.push([name, s]);
      log(`step done in ${s.toFixed(1)} s: ${name}`);
    } catch (e) {
      failed = name;
      log(`step FAILED after ${((Date.now() - start) / 1000).toFixed(1)} s: ${name}\n${e.stack ?? e}`);
      for (const p of procs) {
        if (!p.err) continue;
        log(`--- ${p.name} (pid ${p.pid}${p.running ? ', running' : ''}) stderr, last lines (all in ${p.errFile}):\n${p.err.split('\n').filter((l) => !/[\u2580-\u259f]/.test(l)).slice(-40).join('\n')}`);
      }
      for (const [label, app] of windows) {
        try {
          const out = readFileSync(app.outputFile, 'utf8').split('\n').slice(-40).join('\n');
          log(`--- ${label} output, last lines:\n${out}`);
        } catch (o) {
          log(`no output of ${label}: ${o.message}`);
        }
        try {
          const file = join(work, `${label}.png`);
          writeFileSync(file, Buffer.from(await app.session.screenshot(), 'base64'));
          log(`screenshot of ${label}: ${file}`);
        } catch (s) {
          log(`no screenshot of ${label}: ${s.message}`);
        }
      }
      throw e;
    }
  });
}

after(async () => {
  for (const [, app] of windows) await app.stop();
  for (const p of procs) {
    if (p.running) await p.stop().catch((e) => log(e.message));
  }
  log('times:');
  for (const [name, s] of times) log(`  ${s.toFixed(1).padStart(6)} s  ${name}`);
  log(`suite: ${((Date.now() - suiteStart) / 1000).toFixed(1)} s`);
  // A failure's logs and screenshots stay for the reader; a pass leaves nothing behind.
  if (!failed) rmSync(work, { recursive: true, force: true });
  else log(`logs and screenshots kept in ${work}`);
});

// Shared by the steps, in order.
let B;
let A;
let C;
let chatId;
const sent = {}; // kind -> message id
let aEvents = {}; // kind -> event id of its MessageCreated
let imageHash;
let fromC;
let backupPath;
let chatsOfA;

async function openDevicesAndAdd(app, payload) {
  const { session } = app;
  await session.click(await session.find('.settings-btn'));
  await app.clickText('.settings .tab', 'Sync');
  // Sync starts switched off; the devices panel takes no input until it is on.
  const toggle = 'input[aria-label="Sync between devices"]';
  await session.waitFor(() => session.execute('const e = document.querySelector(arguments[0]); return e && !e.disabled', [toggle]),
    { what: 'the sync switch', timeoutMs: WAIT_MS });
  if (!(await session.execute('return document.querySelector(arguments[0]).checked', [toggle])))
    await session.click(await session.find(toggle));
  await session.waitFor(() => session.find('.devices:not(.off-section) .devices-panel'), { what: 'the devices panel', timeoutMs: WAIT_MS });
  await app.clickText('.devices-panel button', 'Manual');
  const box = await session.waitFor(() => session.find('.devices-panel textarea[aria-label="Pairing JSON"]'),
    { what: 'the pairing box', timeoutMs: WAIT_MS });
  await session.type(box, payload);
  await app.clickText('.devices-panel button', 'Add desktop');
  await session.waitFor(() => session.find('.devices-panel .card-row.peer .dot.ok'),
    { what: 'the added desktop connected', timeoutMs: WAIT_MS })
    .catch(async (e) => { throw new Error(`${e.message}; panel: ${await app.textOf('.devices-panel')}`); });
  await session.click(await session.find('.settings button.back'));
  await session.waitFor(() => session.find('.sidebar'), { what: 'the chat list', timeoutMs: WAIT_MS });
}

async function createChat(app, name) {
  const { session } = app;
  await session.click(await session.find('.sidebar button.fab'));
  const input = await session.waitFor(() => session.find('.sidebar .create input'), { what: 'new-chat form', timeoutMs: WAIT_MS });
  await session.type(input, `${name}\uE007`);
  await app.waitText('.view .title', name, 'the new chat opened');
  const chat = (await app.call('list_chats', {})).ok.find((c) => c.name === name);
  assert.ok(chat, `${name} is listed`);
  return chat.id;
}

async function typeMessage(app, text) {
  await app.session.type(await app.session.find('.composer textarea'), `${text}\uE007`);
  await app.waitText('.messages', text, 'the sent message');
}

// The MessageCreated event ids of `ids` (message ids) in a data folder.
function createdEvents(dataDir, ids) {
  const byMessage = {};
  for (const e of storedEvents(dataDir))
    if (e.type === 'MessageCreated' && ids.includes(e.payload?.id)) byMessage[e.payload.id] = e;
  return byMessage;
}

step('daemon B starts on a port of its own with transcription on', async () => {
  B = await startDaemon('daemon-B', { transcription: true });
});

step('window A adds the payload of `server pair -n Desk` on the Devices page', async () => {
  const payload = await B.pair('Desk');
  A = await startApp({ settings: '{"port":0,"deviceName":"Window A"}' });
  windows.push(['window-A', A]);
  await A.session.waitFor(() => A.session.find('.sidebar'), { what: 'the chat list', timeoutMs: WAIT_MS });
  await openDevicesAndAdd(A, payload);
});

step('window A creates a chat and sends a text, a checklist, an image and a voice note', async () => {
  chatId = await createChat(A, 'Trip');
  await typeMessage(A, 'hello from the window');
  // The picker and the recorder are the toolkit's and the microphone's: the files go in
  // through the commands they would call.
  const image = png(4, 3);
  imageHash = createHash('sha256').update(image).digest('hex');
  const imagePath = join(A.home, 'beach.png');
  writeFileSync(imagePath, image);
  const voice = toneWav();
  const outcomes = {
    checklist: await A.call('author_send_checklist', { chatId, items: ['tickets', 'towels'], replyToId: null }),
    image: await A.call('author_send_image', { chatId, sourcePath: imagePath, replyToId: null }),
    voice: await A.call('author_send_voice', { chatId, bytesB64: voice.toString('base64'), durationMs: 200, replyToId: null }),
  };
  for (const [kind, r] of Object.entries(outcomes)) assert.equal(r.err, undefined, `${kind}: ${r.message ?? r.err}`);
  const view = (await A.call('get_chat', { chatId })).ok;
  const byType = { TEXT: 'text', CHECKLIST: 'checklist', IMAGE: 'image', VOICE: 'voice' };
  for (const m of view.messages) sent[byType[m.type]] = m.id;
  assert.deepEqual(Object.keys(sent).sort(), ['checklist', 'image', 'text', 'voice']);
  const created = createdEvents(A.dataDir, Object.values(sent));
  aEvents = Object.fromEntries(Object.entries(sent).map(([kind, id]) => [kind, created[id]?.eventId]));
  for (const [kind, id] of Object.entries(aEvents)) assert.ok(id, `A stored the ${kind} message`);
});

step("A's messages reach B's store, each event once", async () => {
  const ids = Object.values(aEvents);
  await until(() => holdsAll(B.data, ids), "A's four messages in B's store");
  const events = storedEvents(B.data);
  for (const [kind, id] of Object.entries(aEvents)) assert.equal(countOf(events, id), 1, kind);
});

step("B transcribes the voice note and A's open chat shows the transcript", async () => {
  await A.session.waitFor(async () => ((await A.textOf('.messages .transcript')) ?? '').includes(TRANSCRIPT),
    { what: 'the transcript in the open chat', timeoutMs: WAIT_MS });
  const edited = storedEvents(B.data).filter((e) => e.type === 'MessageEdited' && e.payload?.id === sent.voice);
  assert.equal(edited.length, 1);
  assert.equal(edited[0].originDevice, deviceIdOf(B.data));
});

step("profile C pairs with B's second payload and syncs A's messages and the image", async () => {
  const payload = await B.pair('Laptop');
  C = makeProfile('profile-C', { port: 0, deviceName: 'Profile C' });
  const added = await C.run(['pair', 'add', '--json', payload]);
  assert.equal(added.code, 0, added.err);
  const sync = C.sync();
  await until(() => holdsAll(C.data, Object.values(aEvents)) && findBlob(C.data, imageHash), "A's messages and the image on C");
  assertGotIn(await sync.stop(), sync);
  const events = storedEvents(C.data);
  for (const [kind, id] of Object.entries(aEvents)) assert.equal(countOf(events, id), 1, kind);
  const blob = readFileSync(findBlob(C.data, imageHash));
  assert.equal(createHash('sha256').update(blob).digest('hex'), imageHash);
});

step("a message authored on C reaches A's open chat while A stays connected", async () => {
  const like = createdEvents(C.data, [sent.text])[sent.text];
  fromC = authorOnProfile(C, like, 'hello from the window', 'hello from the command line');
  const href = await A.session.execute('return location.href');
  const sync = C.sync();
  // The daemon relays what it stored from C to the window's live session at once.
  await A.waitText('.messages', 'hello from the command line', "C's message in A's open chat");
  assertGotIn(await sync.stop(), sync);
  assert.equal(await A.session.execute('return location.href'), href);
  assert.equal(countOf(storedEvents(B.data), fromC.eventId), 1);
  assert.equal(countOf(storedEvents(A.dataDir), fromC.eventId), 1);
});

// A profile syncs until `done()` holds, then ends its window.
async function syncUntil(profile, done, what) {
  const sync = profile.sync();
  await until(done, what);
  assertGotIn(await sync.stop(), sync);
}
// A profile syncs until its store holds `ids`, each once.
async function syncUntilHeld(profile, ids, what) {
  await syncUntil(profile, () => holdsAll(profile.data, ids), what);
  const events = storedEvents(profile.data);
  for (const id of ids) assert.equal(countOf(events, id), 1, `${id} on ${profile.name}`);
}

step('a message written offline reaches a profile that synced before it and was away meanwhile', async () => {
  const [F, L, O] = ['F', 'L', 'O'].map((n) => makeProfile(`profile-${n}`, { port: 0, deviceName: `Profile ${n}` }));
  for (const p of [F, L, O]) {
    const added = await p.run(['pair', 'add', '--json', await B.pair(p.name)]);
    assert.equal(added.code, 0, added.err);
    await syncUntilHeld(p, [aEvents.text], `A's text on ${p.name}`);
  }
  // F writes now; L syncs it and goes away, its watermark past what O writes next.
  const fromF = authorOnProfile(F, createdEvents(F.data, [sent.text])[sent.text], 'hello from the window', 'hello from F');
  await syncUntil(F, () => holdsAll(B.data, [fromF.eventId]), "F's message on the daemon");
  await syncUntilHeld(L, [fromF.eventId], "F's message on L");
  // O, offline, wrote two minutes ago and syncs only now.
  const fromO = authorOnProfile(O, createdEvents(O.data, [sent.text])[sent.text], 'hello from the window',
    'hello from O, written offline', Date.now() - 120_000);
  await syncUntil(O, () => holdsAll(B.data, [fromO.eventId]), "O's message on the daemon");
  await syncUntilHeld(L, [fromO.eventId], "O's offline message on L, back from away");
});

// A TCP path to `port` that can freeze: both sockets stay open and nothing is forwarded, as
// when a laptop sleeps or a NAT forgets its mapping.
async function frozenPathTo(port) {
  const sockets = [];
  let frozen = false;
  const server = createServer((client) => {
    const target = connect(port, '127.0.0.1');
    for (const [from, to] of [[client, target], [target, client]]) {
      sockets.push(from);
      from.on('data', (d) => { if (!frozen) to.write(d); });
      from.on('error', () => {});
      from.on('close', () => { if (!frozen) to.destroy(); });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    // Stops reading on every socket: nothing more arrives at either end, not even a close.
    freeze: () => { frozen = true; for (const s of sockets) s.pause(); },
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

function setPeerPort(profile, port) {
  const file = join(profile.data, 'peers.json');
  const peers = JSON.parse(readFileSync(file, 'utf8'));
  peers.peers[0].port = port;
  writeFileSync(file, JSON.stringify(peers));
}

step("C comes back by a new path while its session over a frozen one still holds its place", async () => {
  const path = await frozenPathTo(B.port);
  setPeerPort(C, path.port);
  const device = deviceIdOf(C.data);
  const started = (B.proc.err.match(new RegExp(`session with device ${device} at \\S+ started`, 'g')) ?? []).length;
  const away = C.sync();
  await until(() => (B.proc.err.match(new RegExp(`session with device ${device} at \\S+ started`, 'g')) ?? []).length > started,
    "C's session over the path on B");
  // The path freezes and C goes away without a word: B's session still holds C's place.
  path.freeze();
  process.kill(away.pid, 'SIGKILL');
  await away.exited;
  const back = authorOnProfile(C, createdEvents(C.data, [sent.text])[sent.text], 'hello from the window',
    'back by another path');
  setPeerPort(C, B.port);
  const returned = Date.now();
  const sync = C.sync();
  await until(() => holdsAll(B.data, [back.eventId]), "C's message, sent by the new path, in B's store", 15_000);
  log(`C back by a new path: its message in B's store ${((Date.now() - returned) / 1000).toFixed(1)} s after it dialled`);
  await B.proc.waitErr(new RegExp(`session with device ${device} at \\S+ ended: replaced`), "the frozen session replaced");
  assertGotIn(await sync.stop(), sync);
  path.close();
});

step("`server revoke` of C's slot refuses C's next sync", async () => {
  const listed = await B.admin(['pairings']);
  assert.equal(listed.code, 0, listed.err);
  const line = listed.out.split('\n').find((l) => l.split('\t')[1] === 'Laptop');
  assert.ok(line, listed.out);
  const reloads = () => (B.proc.err.match(/pairing registry reloaded/g) ?? []).length;
  const before = reloads();
  const revoked = await B.admin(['revoke', '--id', line.split('\t')[0]]);
  assert.equal(revoked.code, 0, revoked.err);
  // The command writes the file; the daemon's watcher takes the change on its next poll.
  // Once it has, C's Hello matches no slot: refused there, C has synced nothing.
  await until(() => reloads() > before, 'B reloading its pairings without the slot');
  const sync = C.sync();
  const peerOfC = () => JSON.parse(readFileSync(join(C.data, 'peers.json'), 'utf8')).peers[0];
  const refusal = 'peer rejected us: bad_auth: HMAC mismatch';
  await until(() => peerOfC().lastError === refusal, "C's session refused at its Hello");
  await sync.waitErr('persistent pairing failure suspends automatic retries', 'its retries suspended');
  assert.ok(sync.err.includes(`peer session ended: ${refusal}`), sync.err);
  assert.equal(peerOfC().nextRetryAt, null);
  const stopped = await sync.stop();
  assert.equal(stopped.code, 1, sync.err);
  assert.ok(sync.err.includes('error: no enabled peer was synced'), sync.err);
});

step("a backup is exported from A's page", async () => {
  backupPath = join(work, 'backup-A.zip');
  const exported = await A.call('export_backup', { destPath: backupPath });
  assert.equal(exported.err, undefined, exported.message ?? exported.err);
  assert.ok(existsSync(backupPath));
  chatsOfA = (await A.call('list_chats', {})).ok.map((c) => [c.id, c.name]).sort();
  assert.ok(chatsOfA.some(([id]) => id === chatId));
});

// The window for the Pear path is the fresh profile: it imports A's backup first.
let P;
let B2;
step('the backup imports into a fresh window profile on pearOnly with the same chat list', async () => {
  P = await startApp({ settings: '{"port":0,"deviceName":"Window P","syncTransportMode":"pearOnly"}' });
  windows.push(['window-P', P]);
  await P.session.waitFor(() => P.session.find('.sidebar'), { what: 'the chat list', timeoutMs: WAIT_MS });
  const imported = await P.call('import_backup', { srcPath: backupPath });
  assert.equal(imported.err, undefined, imported.message ?? imported.err);
  const chats = (await P.call('list_chats', {})).ok.map((c) => [c.id, c.name]).sort();
  assert.deepEqual(chats, chatsOfA);
});

step('over the Pear path a message goes from the window to the daemon and back from a profile', async () => {
  B2 = await startDaemon('daemon-B2', { mode: 'pearOnly' });
  const payload = await B2.pair('Desk');
  assert.match(payload, /"pearPublicKey":"[0-9a-f]{64}"/);
  await openDevicesAndAdd(P, payload);
  for (const row of await P.session.findAll('.sidebar .chat'))
    if ((await P.session.text(row)).includes('Trip')) await P.session.click(row);
  await P.waitText('.view .title', 'Trip', 'the imported chat opened');
  await typeMessage(P, 'hello over pear');
  const fromP = (await P.call('get_chat', { chatId })).ok.messages.find((m) => JSON.stringify(m).includes('hello over pear'));
  assert.ok(fromP);
  const pEvent = createdEvents(P.dataDir, [fromP.id])[fromP.id];
  await until(() => holdsAll(B2.data, [pEvent.eventId]), "the window's message in B2's store");

  // The other way: a profile on pearOnly authors a message that reaches the open chat.
  const Q = makeProfile('profile-Q', { port: 0, deviceName: 'Profile Q', syncTransportMode: 'pearOnly' });
  const added = await Q.run(['pair', 'add', '--json', await B2.pair('Tablet')]);
  assert.equal(added.code, 0, added.err);
  let sync = Q.sync();
  await until(() => holdsAll(Q.data, [pEvent.eventId]), "the window's message on Q over Pear");
  assertGotIn(await sync.stop(), sync);
  const fromQ = authorOnProfile(Q, createdEvents(Q.data, [fromP.id])[fromP.id], 'hello over pear',
    'hello back over pear');
  sync = Q.sync();
  await until(() => holdsAll(B2.data, [fromQ.eventId]), "Q's message in B2's store over Pear");
  await P.waitText('.messages', 'hello back over pear', "Q's message in the window over Pear");
  assertGotIn(await sync.stop(), sync);
  assert.equal(countOf(storedEvents(B2.data), fromQ.eventId), 1);
  assert.equal(countOf(storedEvents(P.dataDir), fromQ.eventId), 1);
});

step('every program ends by its process id with status 0', async () => {
  for (const [, app] of windows.splice(0)) await app.stop();
  for (const d of [B, B2]) {
    const status = await d.proc.stop();
    assert.deepEqual(status, { code: 0, signal: null }, d.proc.err.split('\n').slice(-20).join('\n'));
  }
});
