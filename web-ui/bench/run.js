// Costs of long chats in headless Chromium, each a median of VYR_BENCH_RUNS
// repetitions and a ratio to a reference measured in the same run:
//   open        click on the row of a chat of N short messages until its newest
//               message is painted, against the first paint of a static page
//               holding the same first screen of rows under the same style sheet;
//               beside it, the time until the page holds the whole chat;
//   open 10x    the same for a chat of 10 N messages, against the open of N;
//   reload      one new message of the open chat, from its event until its row is
//               painted, against the same static first paint; with the reads of
//               the open chat (get_chat) the reload caused and the time until the
//               last of them came back;
//   scroll      the whole chat from its end to its top in 60 steps, one a frame:
//               the 95th percentile of frame times against a static page holding
//               every row of the chat, scrolled the same way;
//   jump        a search hit on the first message of the chat of 10 N messages, from
//               the click on the hit until that message is painted, against the open of
//               that chat (its newest screen);
// and a burst of 1,000 "event-received" for a chat that is not open.
// Usage: npm run bench (builds dist first). VYR_BENCH_DISTS="before=/a/dist,after=dist"
// measures several builds in one run (default: VYR_WEB_DIST or dist alone);
// CHROMIUM and CHROMEDRIVER as for the browser flows; VYR_BENCH_MESSAGES (10000),
// VYR_BENCH_RUNS (3).
import { readdir } from 'node:fs/promises';
import { cpus, loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { openBrowser, dist } from '../tests/browser/harness.js';
import { fixtures } from '../tests/browser/fixtures.js';

const N = Number(process.env.VYR_BENCH_MESSAGES ?? 10000);
const REPS = Number(process.env.VYR_BENCH_RUNS ?? 3);
const STEPS = 60;
const builds = (process.env.VYR_BENCH_DISTS ?? `page=${dist}`).split(',').map((entry) => {
  const [label, path] = entry.includes('=') ? entry.split('=') : ['page', entry];
  return { label, root: resolve(path) };
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

// The chats are made in the page before the app starts: a hundred thousand messages
// are too many to send as fixture JSON.
const prelude = (chats) => `(() => {
  const fx = window.__fixtures, T = fx.messageTemplate;
  const span = (text) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null });
  for (const [id, n] of ${JSON.stringify(chats)}) {
    const msg = (i) => ({ ...T, id: id + '-' + i, chatId: id, createdAt: 1765800000000 + i * 60000,
      content: [{ type: 'PARAGRAPH', spans: [span('Message ' + i + ' ' + 'lorem ipsum dolor sit amet '.repeat(1 + (i % 4)))] }],
      authorDeviceId: i % 3 === 0 ? 'other-device' : null, reactions: i % 10 === 0 ? ['👍'] : [] });
    fx.chats.push({ ...fx.chats[0], id, name: 'Big ' + id, isPinned: false });
    fx.views[id] = { metadata: { ...fx.views.notes.metadata, id, name: 'Big ' + id, bubbleColor: null, remoteMessagesOnLeft: true },
      isUnlocked: true, profileId: '', profileName: '', messages: Array.from({ length: n }, (_, i) => msg(i)) };
  }
})();`;

// Resolves after the frame that shows the change has been produced.
const AFTER_PAINT = 'const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));';
const SHOWN = `const shown = (id) => {
    const row = document.querySelector('[data-mid="' + id + '"]'), list = document.querySelector('.messages');
    if (!row || !list) return false;
    const r = row.getBoundingClientRect(), l = list.getBoundingClientRect();
    return r.bottom > l.top && r.top < l.bottom;
  };`;

async function browserFor(root, chats, routes = {}) {
  return openBrowser({ root, fixtures: fixtures(), routes, prelude: prelude(chats), timeoutMs: 600000,
    extraArgs: ['--disable-gpu-vsync', '--disable-frame-rate-limit'] });
}

// Until the page has asked nothing of the shell for 300 ms: what start-up reads is done.
const quiet = (b) => b.session.executeAsync(`
  const done = arguments[0], calls = window.__bridge.calls;
  let seen = -1;
  const check = () => (calls.length === seen ? done() : ((seen = calls.length), setTimeout(check, 300)));
  check();`);

// From the click on the chat's row to its newest message painted; to the shell's first
// reply; and to its last reply, once the page has the whole chat. The row is looked for
// before each frame, so the frame that paints it is the one timed, even when the page
// is kept busy right after it.
async function openChat(b, id, n) {
  await b.load();
  await quiet(b);
  const opened = await b.session.executeAsync(`${AFTER_PAINT} ${SHOWN}
    const [id, n, done] = arguments;
    const shell = window.webkit.messageHandlers.vyr, post = shell.postMessage;
    let replyAt = null, lastReplyAt = null;
    shell.postMessage = (m) => {
      const p = post.call(shell, m);
      if (m?.cmd === 'get_chat' && m.args.chatId === id) p.then(() => { replyAt ??= performance.now(); lastReplyAt = performance.now(); });
      return p;
    };
    window.__openReplies = () => lastReplyAt;
    const row = [...document.querySelectorAll('.sidebar .chat')].find((e) => e.innerText.includes('Big ' + id));
    const t0 = performance.now();
    window.__openAt = t0;
    row.click();
    const poll = () => {
      if (shown(id + '-' + (n - 1))) afterPaint().then(() => done({ ms: performance.now() - t0, reply: replyAt - t0 }));
      else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);`, [id, n]);
  await quiet(b);
  opened.whole = await b.session.execute('return window.__openReplies() - window.__openAt');
  return opened;
}

// From the click on the search hit of the chat's first message, the search index already
// built, until that message is painted.
async function jumpToFirst(b, id) {
  await b.load();
  await quiet(b);
  await b.session.execute('document.querySelector("button[aria-label=Search]").click()');
  await b.session.waitFor(() => b.session.execute('return document.querySelector(".search input") !== null'), { what: 'search box' });
  await b.session.execute("const i = document.querySelector('.search input'); i.value = 'Message 0 lorem'; i.dispatchEvent(new Event('input', { bubbles: true }));");
  await b.session.waitFor(() => b.session.execute('return document.querySelector(".results .hit button") !== null'), { what: 'search hit', timeoutMs: 600000 });
  await quiet(b);
  const jumped = await b.session.executeAsync(`${AFTER_PAINT} ${SHOWN}
    const [id, done] = arguments;
    const hit = [...document.querySelectorAll('.results .hit button')].find((h) => h.textContent.includes('Message 0 lorem'));
    const t0 = performance.now();
    hit.click();
    const poll = () => {
      if (shown(id + '-0')) afterPaint().then(() => done(performance.now() - t0));
      else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);`, [id]);
  await quiet(b);
  return jumped;
}

async function measureBuild({ label, root }) {
  const routes = {};
  const b = await browserFor(root, [['big', N]], routes);
  const { session } = b;
  const run = (script, args = []) => session.executeAsync(script, args);
  const out = { label };
  try {
    const opens = [];
    for (let i = 0; i < REPS; i++) opens.push(await openChat(b, 'big', N));
    out.open = median(opens.map((o) => o.ms));
    out.openReply = median(opens.map((o) => o.reply));
    out.openWhole = median(opens.map((o) => o.whole));

    // One new message of the open chat: the reload of the list and of the chat until its row
    // shows, looked for before each frame as in the open; and until the last reply of the
    // chat's reads, once the page holds the whole chat again.
    const reloads = [];
    for (let i = 0; i < REPS; i++) {
      reloads.push(await run(`${AFTER_PAINT} ${SHOWN}
        const [i, done] = arguments;
        const view = window.__fixtures.views.big, calls = window.__bridge.calls, base = calls.length;
        const shell = window.webkit.messageHandlers.vyr, post = shell.postMessage;
        let lastReplyAt = null;
        shell.postMessage = (m) => {
          const p = post.call(shell, m);
          if (m?.cmd === 'get_chat' && m.args.chatId === 'big') p.then(() => { lastReplyAt = performance.now(); });
          return p;
        };
        view.messages = [...view.messages, { ...view.messages[1], id: 'new' + i, createdAt: Date.now() }];
        const t0 = performance.now();
        window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'big', eventId: 'n' + i });
        const reads = () => calls.slice(base).filter((c) => c.cmd === 'get_chat' && c.args.chatId === 'big').length;
        const poll = () => {
          if (shown('new' + i)) afterPaint().then(() => {
            const ms = performance.now() - t0;
            // Reads that come after the row is painted count too.
            setTimeout(() => {
              shell.postMessage = post;
              done({ ms, reads: reads(), whole: lastReplyAt - t0 });
            }, 1500);
          });
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);`, [i]));
    }
    out.reload = median(reloads.map((r) => r.ms));
    out.reloadWhole = median(reloads.map((r) => r.whole));
    out.reads = median(reloads.map((r) => r.reads));

    // The first screen of rows as a static page: the app's markup with every row the
    // list does not show left out.
    const css = (await readdir(join(root, 'assets'))).find((f) => f.endsWith('.css'));
    const page = await session.execute(`
      const list = document.querySelector('.messages'), l = list.getBoundingClientRect();
      const keep = new Set([...list.querySelectorAll('[data-mid]')].filter((r) => {
        const x = r.getBoundingClientRect();
        return x.bottom > l.top && x.top < l.bottom;
      }).map((r) => r.dataset.mid));
      const app = document.getElementById('app').cloneNode(true);
      const rows = app.querySelector('.messages [data-mid]').parentElement;
      rows.removeAttribute('style');
      for (const child of [...rows.childNodes]) if (!(child.nodeType === 1 && keep.has(child.dataset.mid))) child.remove();
      const r = document.documentElement;
      return { app: app.outerHTML, attrs: ['data-theme', 'data-accent'].map((a) => a + '="' + r.getAttribute(a) + '"').join(' ') };`);
    const html = (app) => `<!doctype html><html lang="en" ${page.attrs}><head><meta charset="UTF-8"><link rel="stylesheet" href="/assets/${css}"></head><body>${app}</body></html>`;
    routes['/static.html'] = html(page.app);

    // Every row of the chat for the static scroll: the rows repeat their shape every 60
    // messages, so 60 drawn rows are the pattern for all of them.
    const pattern = await run(`${AFTER_PAINT}
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('.messages'), found = {};
      const collect = () => {
        for (const r of list.querySelectorAll('[data-mid^="big-"]')) found[Number(r.dataset.mid.slice(4)) % 60] ??= [Number(r.dataset.mid.slice(4)), r.outerHTML];
        return Object.keys(found).length >= 60;
      };
      const step = () => {
        if (collect() || list.scrollTop === 0) return done(Object.values(found));
        list.scrollTop -= list.clientHeight / 2;
        afterPaint().then(step);
      };
      step();`);
    const template = new Map(pattern.map(([i, markup]) => [i % 60, [i, markup]]));
    const rowsHtml = Array.from({ length: N }, (_, i) => {
      const [k, markup] = template.get(i % 60);
      return markup.replaceAll(`big-${k}"`, `big-${i}"`).replace(`Message ${k} `, `Message ${i} `)
        .replace(`aria-posinset="${k + 1}"`, `aria-posinset="${i + 1}"`);
    }).join('');
    routes['/static-all.html'] = html(page.app);
    const SCROLL = `
      const done = arguments[arguments.length - 1];
      const el = document.querySelector('.messages');
      const deltas = [];
      let last = null, k = 0;
      const step = (t) => {
        if (last !== null) deltas.push(t - last);
        last = t;
        if (k++ === ${STEPS}) return done(deltas);
        el.scrollTop = Math.round((el.scrollHeight - el.clientHeight) * (1 - k / ${STEPS}));
        requestAnimationFrame(step);
      };
      el.scrollTop = el.scrollHeight;
      requestAnimationFrame(() => requestAnimationFrame(step));`;
    const appScroll = [];
    for (let i = 0; i < REPS; i++) {
      appScroll.push(p95(await run(SCROLL)));
      await run(`${AFTER_PAINT} const done = arguments[0]; const el = document.querySelector('.messages'); el.scrollTop = el.scrollHeight; afterPaint().then(done);`);
    }
    out.scroll = median(appScroll);

    // A burst of events for a chat that is not open: what it asks of the shell and how long until it settles.
    out.burst = await run(`${AFTER_PAINT}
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

    out.statics = { routes, rowsHtml, SCROLL };
  } finally {
    await b.close();
  }

  // The static pages in a browser of their own, so that nothing of the app's page (its
  // rows, its memory) weighs on them.
  const { routes: pages, rowsHtml, SCROLL } = out.statics;
  delete out.statics;
  const st = await browserFor(root, [], pages);
  try {
    const run = (script, args = []) => st.session.executeAsync(script, args);
    const staticPaint = [];
    for (let i = 0; i < REPS; i++) {
      await st.session.navigate(`${st.server.url}static.html`);
      staticPaint.push(await run(`${AFTER_PAINT}
        const done = arguments[arguments.length - 1];
        const nav = performance.getEntriesByType('navigation')[0];
        afterPaint().then(() => done(performance.now() - nav.responseEnd));`));
    }
    out.staticPaint = median(staticPaint);
    await st.session.navigate(`${st.server.url}static-all.html`);
    await run(`${AFTER_PAINT} const [rows, done] = arguments; document.querySelector('.messages [data-mid]').parentElement.innerHTML = rows; afterPaint().then(done);`, [rowsHtml]);
    const staticScroll = [];
    for (let i = 0; i < REPS; i++) staticScroll.push(p95(await run(SCROLL)));
    out.staticScroll = median(staticScroll);
    out.staticRows = await st.session.execute('return document.querySelectorAll(".messages [data-mid]").length');
  } finally {
    await st.close();
  }

  // Ten times as many messages, in a browser of its own: a tab that gives up takes
  // nothing else with it.
  const huge = await browserFor(root, [['huge', 10 * N]]);
  try {
    const opens = [];
    for (let i = 0; i < REPS; i++) opens.push(await openChat(huge, 'huge', 10 * N));
    out.openHuge = median(opens.map((o) => o.ms));
    out.openHugeReply = median(opens.map((o) => o.reply));
    out.openHugeWhole = median(opens.map((o) => o.whole));
    const jumps = [];
    for (let i = 0; i < REPS; i++) jumps.push(await jumpToFirst(huge, 'huge'));
    out.jumpHuge = median(jumps);
  } catch (e) {
    out.openHugeError = String(e.message ?? e).split('\n')[0].slice(0, 160);
  } finally {
    await huge.close().catch(() => {});
  }
  return out;
}

const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
console.log(`${N} messages, ${REPS} runs each (medians); ${cpus().length} cores, load average ${load()}`);
const results = [];
for (const build of builds) results.push(await measureBuild(build));
console.log(`load average after: ${load()}`);

const f = (x) => (typeof x === 'number' ? x.toFixed(1) : '—').padStart(8);
const ratio = (a, b) => (typeof a === 'number' && typeof b === 'number' ? (a / b).toFixed(2) : '—');
for (const r of results) {
  console.log(`\n${r.label}`);
  const rows = [
    [`open ${N} (ms), click to newest painted`, r.open, 'static first screen', r.staticPaint, 2],
    [`open ${10 * N} (ms)`, r.openHuge, `open ${N}`, r.open, 2],
    ['reload after one new message (ms)', r.reload, 'static first screen', r.staticPaint, 2],
    [`scroll end to top in ${STEPS} steps, p95 frame (ms)`, r.scroll, `static, all ${r.staticRows} rows`, r.staticScroll, 1.2],
    [`jump to the first of ${10 * N} (ms)`, r.jumpHuge, `open ${10 * N}`, r.openHuge, 2],
  ];
  for (const [name, app, refName, ref, goal] of rows)
    console.log(`  ${name.padEnd(46)} ${f(app)}  ${refName.padEnd(22)} ${f(ref)}  ratio ${ratio(app, ref).padStart(5)}  (goal ≤ ${goal})`);
  if (r.openHugeError) console.log(`  open ${10 * N}: ${r.openHugeError}`);
  const after = (open, reply) => (typeof open === 'number' ? open - reply : undefined);
  console.log(`  of the opens, click to the shell's reply / the page's part after it (ms): ${N}: ${f(r.openReply).trim()} / ${f(after(r.open, r.openReply)).trim()}, `
    + `${10 * N}: ${f(r.openHugeReply).trim()} / ${f(after(r.openHuge, r.openHugeReply)).trim()} (ratio ${ratio(after(r.openHuge, r.openHugeReply), after(r.open, r.openReply))})`);
  console.log(`  of the opens, click to the whole chat in the page (its last get_chat reply; ms): ${N}: ${f(r.openWhole).trim()}, ${10 * N}: ${f(r.openHugeWhole).trim()}`);
  console.log(`  reads of the open chat (get_chat) per reload: ${r.reads}; event to the last reply, the whole chat in the page (ms): ${f(r.reloadWhole).trim()}`);
  console.log(`  burst of 1000 "event-received" for another chat: ${r.burst.commands} commands, settled in ${r.burst.ms.toFixed(0)} ms`);
}
