// Costs of a 10,000-message chat in headless Chromium, each as a ratio to
// the same rows as a static page with the same style sheet, measured in the
// same run: reply to first paint, reload after one new message, scroll frame
// times (median, 95th percentile); and a burst of 1,000 "event-received".
// Usage: npm run bench (builds dist first); VYR_WEB_DIST, CHROMIUM,
// CHROMEDRIVER and VYR_BENCH_MESSAGES as for the browser flows.
import { readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { openBrowser, dist } from '../tests/browser/harness.js';
import { fixtures } from '../tests/browser/fixtures.js';

const N = Number(process.env.VYR_BENCH_MESSAGES ?? 10000);
const REPS = Number(process.env.VYR_BENCH_RUNS ?? 3);
const SCROLL_FRAMES = 240;

const fx = fixtures();
const span = (text) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null });
const bigMessage = (i) => ({
  ...fx.messageTemplate, id: `b${i}`, chatId: 'big', createdAt: 1765800000000 + i * 60000,
  content: [{ type: 'PARAGRAPH', spans: [span(`Message ${i} ` + 'lorem ipsum dolor sit amet '.repeat(1 + (i % 4)))] }],
  authorDeviceId: i % 3 === 0 ? 'other-device' : null, reactions: i % 10 === 0 ? ['👍'] : [],
});
fx.chats.push({ ...fx.chats[0], id: 'big', name: 'Big', isPinned: false });
fx.views.big = {
  metadata: { ...fx.views.notes.metadata, id: 'big', name: 'Big', bubbleColor: null, remoteMessagesOnLeft: true },
  isUnlocked: true, profileId: '', profileName: '', messages: Array.from({ length: N }, (_, i) => bigMessage(i)),
};

const routes = {};
const b = await openBrowser({ fixtures: fx, routes, extraArgs: ['--disable-gpu-vsync', '--disable-frame-rate-limit'], timeoutMs: 600000 });
const { session } = b;
const run = (script, args = []) => session.executeAsync(script, args);

// Resolves after the frame that shows the change has been produced.
const AFTER_PAINT = 'const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

async function openBig() {
  await b.load();
  return run(`${AFTER_PAINT}
    const [n, done] = [arguments[0], arguments[arguments.length - 1]];
    const br = window.__bridge, get = br.handlers.get_chat;
    let replyAt = null;
    br.handlers.get_chat = (a) => { const v = get(a); if (a.chatId === 'big') replyAt = performance.now(); return v; };
    const row = [...document.querySelectorAll('.sidebar .chat')].find((e) => e.innerText.includes('Big'));
    const rows = document.getElementsByClassName('row-wrap');
    row.click();
    const poll = () => {
      if (replyAt !== null && rows.length === n)
        afterPaint().then(() => done(performance.now() - replyAt));
      else setTimeout(poll, 10);
    };
    poll();`, [N]);
}

const appPaint = [];
for (let i = 0; i < REPS; i++) appPaint.push(await openBig());

// One new message: the reload of the list and of the open chat until its row shows.
const appReload = [];
for (let i = 0; i < REPS; i++) {
  appReload.push(await run(`${AFTER_PAINT}
    const [i, done] = [arguments[0], arguments[arguments.length - 1]];
    const fx = window.__fixtures, view = fx.views.big;
    view.messages = [...view.messages, { ...view.messages[1], id: 'new' + i, createdAt: Date.now() }];
    const t0 = performance.now();
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'big', eventId: 'n' + i });
    const poll = () => {
      if (document.querySelector('[data-mid="new' + i + '"]')) afterPaint().then(() => done(performance.now() - t0));
      else setTimeout(poll, 1);
    };
    poll();`, [i]));
}

const SCROLL = `
  const [frames, done] = [arguments[0], arguments[arguments.length - 1]];
  const el = document.querySelector('.messages');
  el.scrollTop = 0;
  const deltas = [];
  let last = null;
  let n = 0;
  const step = (t) => {
    if (last !== null) deltas.push(t - last);
    last = t;
    el.scrollTop += 300;
    if (++n < frames) requestAnimationFrame(step);
    else done(deltas);
  };
  requestAnimationFrame(() => requestAnimationFrame(step));`;
const appScroll = await run(SCROLL, [SCROLL_FRAMES]);

// A burst of events for a chat that is not open: what it asks of the shell and how long until it settles.
const burst = await run(`${AFTER_PAINT}
  const done = arguments[arguments.length - 1];
  const calls = window.__bridge.calls, base = calls.length;
  const lists = () => calls.slice(base).filter((c) => c.cmd === 'list_chats').length;
  const t0 = performance.now();
  for (let i = 0; i < 1000; i++) window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'notes', eventId: 'burst' + i });
  const poll = () => {
    if (lists() >= 1000) setTimeout(() => afterPaint().then(() => done({ ms: performance.now() - t0, commands: calls.length - base })), 20);
    else setTimeout(poll, 1);
  };
  poll();`);

// The same rows as a static page: the app's own markup under the same style sheet.
const css = (await readdir(join(dist, 'assets'))).find((f) => f.endsWith('.css'));
const markup = await session.execute(`return document.getElementById('app').outerHTML`);
const rootAttrs = await session.execute(`const r = document.documentElement; return ['data-theme', 'data-accent'].map((a) => a + '="' + r.getAttribute(a) + '"').join(' ')`);
routes['/static.html'] = `<!doctype html><html lang="en" ${rootAttrs}><head><meta charset="UTF-8"><link rel="stylesheet" href="/assets/${css}"></head><body>${markup}</body></html>`;

const staticPaint = [];
for (let i = 0; i < REPS; i++) {
  await session.navigate(`${b.server.url}static.html`);
  staticPaint.push(await run(`${AFTER_PAINT}
    const done = arguments[arguments.length - 1];
    const nav = performance.getEntriesByType('navigation')[0];
    afterPaint().then(() => done(performance.now() - nav.responseEnd));`));
}
const staticReload = [];
for (let i = 0; i < REPS; i++) {
  staticReload.push(await run(`${AFTER_PAINT}
    const done = arguments[arguments.length - 1];
    const list = document.querySelector('.messages');
    const t0 = performance.now();
    list.append(list.lastElementChild.cloneNode(true));
    afterPaint().then(() => done(performance.now() - t0));`));
}
const staticScroll = await run(SCROLL, [SCROLL_FRAMES]);
await b.close();

const rows = [
  ['reply to first paint (ms)', median(appPaint), median(staticPaint)],
  ['reload after one new message (ms)', median(appReload), median(staticReload)],
  ['scroll frame, median (ms)', median(appScroll), median(staticScroll)],
  ['scroll frame, 95th percentile (ms)', p95(appScroll), p95(staticScroll)],
];
console.log(`${N} messages, ${REPS} runs each (medians)`);
for (const [name, app, ref] of rows)
  console.log(`${name.padEnd(38)} page ${app.toFixed(1).padStart(8)}  static ${ref.toFixed(1).padStart(8)}  ratio ${(app / ref).toFixed(2)}`);
console.log(`burst of 1000 "event-received" for another chat: ${burst.commands} commands, settled in ${burst.ms.toFixed(0)} ms`);
