// Where the message list stands while its content changes under it (pictures that
// arrive after their rows are drawn, new messages, reloads), and a long chat, of
// which only the rows near the viewport are drawn: jumps far outside them, search
// hits, keyboard access, an edit kept while the list scrolls away. The shell's
// answers for pictures come late on purpose, as a slow disk or a large file does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.js';

let b, session;

// 160 x 100 pixels.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAABDklEQVR42u3RQQ3AMAwEsAIbnL6HJEjyDojBGoxTJEtm4PO8HXFDKmRCjmDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggWvD66OuCEVMiGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWvD+4O+KGVMiECBYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWPD+4K8jbkiFTIhgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFbw/+ASdiqtWnQzQxAAAAAElFTkSuQmCC';

// Adds the chat `name` (id `id`): `n` messages, every `pictureEvery`th a picture, then
// the pictures of `tail` ([id, hash] pairs); the last one answers message `replyTo`.
// Every picture is answered `lateMs` after it is asked for. `wordy` rows wrap to one to
// two lines, every third is another device's and every tenth has a reaction, as in the
// page bench.
const SETUP = `
  const [PNG, { id, name, n, pictureEvery = 0, tail = [], replyTo = null, lateMs = 300, wordy = false }] = arguments;
  const fx = window.__fixtures, br = window.__bridge, T = fx.messageTemplate;
  const span = (text) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null });
  const text = (i) => ({ ...T, id: 'p' + i, chatId: id, createdAt: 1765800000000 + i * 60000,
    content: [{ type: 'PARAGRAPH', spans: [span('Line ' + i + ' ' + (wordy ? 'lorem ipsum dolor sit amet '.repeat(1 + (i % 4)) : 'words '.repeat(i % 7)))] }],
    ...(wordy ? { authorDeviceId: i % 3 === 0 ? 'other-device' : null, reactions: i % 10 === 0 ? ['👍'] : [] } : {}) });
  const picture = (mid, hash) => ({ ...T, id: mid, chatId: id, type: 'IMAGE', imageFiles: ['images/' + hash + '.jpg'], createdAt: 1765900000000 });
  window.__picture = picture;
  const messages = Array.from({ length: n }, (_, i) =>
    pictureEvery && i % pictureEvery === pictureEvery - 1 ? picture('p' + i, (i % 100).toString().padStart(2, '0').repeat(32)) : text(i));
  messages.push(...tail.map(([mid, hash]) => picture(mid, hash)));
  if (replyTo) Object.assign(messages.at(-1), { replyToId: replyTo, replyToPreview: 'the start', replyToType: 'TEXT', replyToCreatedAt: 1765800000000 });
  fx.chats.push({ ...fx.chats[0], id, name, isPinned: false, lastMessagePreview: name });
  fx.views[id] = { metadata: { ...fx.views.notes.metadata, id, name, bubbleColor: null, remoteMessagesOnLeft: wordy }, isUnlocked: true, profileId: '', profileName: '', messages };
  Object.assign(br.handlers, {
    read_blob: () => new Promise((resolve) => setTimeout(() => resolve(PNG), lateMs)),
    blob_evicted: () => false,
    blob_exists: () => true,
  });
  br.emit('sync-event', { kind: 'event-received', chatId: id, eventId: 'setup' });
  // The rows marked so far, however briefly: a mark lasts a moment, which a busy machine
  // may spend before the jump that made it has brought its row to rest.
  window.__marked = new Set();
  new MutationObserver(() => {
    for (const r of document.querySelectorAll('.messages [data-mid].highlighted')) window.__marked.add(r.dataset.mid);
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
`;

const exec = (script, args) => session.execute(script, args);
const frames = (n = 2) => session.executeAsync(
  'const done = arguments[arguments.length - 1]; let k = arguments[0]; const step = () => (--k > 0 ? requestAnimationFrame(step) : done()); requestAnimationFrame(step);', [n]);
const AT_END = 'const l = document.querySelector(".messages"); return l.scrollHeight - l.scrollTop - l.clientHeight < 2';
// The first row the list shows and where it is on the screen: what a reader sees stay put.
const TOP_ROW = `const l = document.querySelector('.messages').getBoundingClientRect();
  const row = [...document.querySelectorAll('.messages [data-mid]')].find((r) => r.getBoundingClientRect().bottom > l.top);
  return [row.dataset.mid, Math.round(row.getBoundingClientRect().top - l.top)];`;
// A scroll offset is whole pixels: the row may land half a pixel off either way.
function assertStill(now, before) {
  assert.equal(now[0], before[0]);
  assert.ok(Math.abs(now[1] - before[1]) <= 1, `row ${now[0]} moved from ${before[1]} to ${now[1]}`);
}
const loadedPictures = () => exec('return [...document.querySelectorAll(".messages .image-btn img")].filter((i) => i.complete && i.naturalHeight > 0).length');
const jumpText = () => exec('const j = document.querySelector(".jump-latest"); return j ? j.textContent.trim() : null');
const drawnRows = () => exec('return document.querySelectorAll(".messages [data-mid]").length');
// Whether the row is drawn near the middle of the list, and was marked.
const centredAndMarked = (id) => exec(`const row = document.querySelector('.messages [data-mid="' + arguments[0] + '"]');
  if (!row) return false;
  const r = row.getBoundingClientRect(), l = document.querySelector('.messages').getBoundingClientRect();
  return Math.abs((r.top + r.bottom) / 2 - (l.top + l.bottom) / 2) < l.height / 4 && window.__marked.has(arguments[0]);`, [id]);
// Until the page is at rest: every command it sent the shell has its answer, and none
// followed for two frames, so whatever those answers start has started.
const quiet = () => session.executeAsync(`const done = arguments[0], br = window.__bridge;
  let seen = -1;
  const check = () => {
    if (br.pending === 0 && br.calls.length === seen) return done();
    seen = br.pending === 0 ? br.calls.length : -1;
    requestAnimationFrame(() => requestAnimationFrame(check));
  };
  check();`);
const scrollTo = (fraction) => exec('const l = document.querySelector(".messages"); l.scrollTop = (l.scrollHeight - l.clientHeight) * arguments[0]', [fraction]);

// From now on the whole chat `arguments[0]` (long2k) is held back (while `__held` is a
// list) until `__release()`; its newest messages come at once.
const HOLD_WHOLE = `const br = window.__bridge, get = br.handlers.get_chat, held = arguments[0] ?? 'long2k';
  br.handlers.get_chat = (args) => (window.__held && args.newest == null && args.chatId === held
    ? new Promise((resolve) => window.__held.push(() => resolve(get(args)))) : get(args));
  window.__release = () => { const held = window.__held; window.__held = null; held.forEach((answer) => answer()); };`;

async function openChatWith(options) {
  await b.load();
  await exec(SETUP, [PNG, options]);
  await b.openChat(options.name);
  await session.waitFor(() => exec('return document.querySelector(".messages .row-wrap") !== null'), { what: options.name });
  await frames();
}

before(async () => {
  b = await openBrowser();
  session = b.session;
});
after(() => b?.close());

test('pictures at the end that load late keep the list at its end; scrolled up, it stays put', async () => {
  await openChatWith({ id: 'pics', name: 'Pictures', n: 30, tail: [['i1', 'a1'.repeat(32)], ['i2', 'a2'.repeat(32)]] });
  await session.waitFor(async () => (await loadedPictures()) === 2, { what: 'pictures loaded' });
  await frames();
  assert.equal(await exec(AT_END), true);
  assert.equal(await jumpText(), null);

  // A little above the end, a new picture that loads late below the viewport neither
  // moves the list nor hides the button.
  await exec('const l = document.querySelector(".messages"); l.scrollTop = l.scrollHeight - l.clientHeight - 300');
  await session.waitFor(async () => (await jumpText()) !== null, { what: 'jump button' });
  const before = await exec(TOP_ROW);
  await exec(`const v = window.__fixtures.views.pics; v.messages = [...v.messages, window.__picture('i3', 'a3'.repeat(32))];
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'pics', eventId: 'i3' })`);
  await session.waitFor(async () => (await jumpText()) === '1 new', { what: 'unseen count' });
  await session.waitFor(async () => (await loadedPictures()) === 3, { what: 'third picture' });
  await frames();
  assertStill(await exec(TOP_ROW), before);
  assert.equal(await jumpText(), '1 new');

  await exec('document.querySelector(".jump-latest").click()');
  await session.waitFor(() => exec(AT_END), { what: 'at the end again' });
  await session.waitFor(async () => (await jumpText()) === null, { what: 'button gone' });
  assert.deepEqual(await b.violations(), []);
});

test('a long chat draws the rows near the viewport; a reply jumps to its message far above, drawn, in the middle and marked', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000, replyTo: 'p3' });
  assert.equal(await exec(AT_END), true);
  const drawn = await drawnRows();
  assert.ok(drawn > 5 && drawn < 120, `${drawn} rows drawn`);
  // Every row says where it stands among all of them.
  assert.deepEqual(await exec('const r = document.querySelector(".messages [data-mid=p1999]"); return [r.getAttribute("role"), r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")]'),
    ['listitem', '2000', '2000']);
  assert.equal(await exec('return document.querySelector(".messages [data-mid=p3]")'), null);

  await exec('document.querySelector(".messages [data-mid=p1999] .reply-quote").click()');
  await session.waitFor(() => centredAndMarked('p3'), { what: 'replied message in view' });
  await frames();
  assert.ok(await centredAndMarked('p3'), 'still there once its neighbours are measured');
  assert.ok((await drawnRows()) < 150);
  assert.notEqual(await jumpText(), null);

  // Back at the end, the newest messages go away.
  await exec('document.querySelector(".jump-latest").click()');
  await session.waitFor(() => exec(AT_END), { what: 'at the end' });
  await exec(`const v = window.__fixtures.views.long2k; v.messages = v.messages.slice(0, -5);
    window.__bridge.emit('sync-event', { kind: 'event-authored', chatId: 'long2k', eventId: 'deleted' })`);
  await session.waitFor(() => exec('return document.querySelector(".messages [data-mid=p1999]") === null'), { what: 'rows gone' });
  await frames();
  assert.deepEqual(await exec('const rows = [...document.querySelectorAll(".messages .rows > *")]; return [rows.at(-1).dataset.mid, rows.every((r) => r.dataset.mid)]'), ['p1994', true]);
  assert.equal(await exec(AT_END), true);
  assert.deepEqual(await b.violations(), []);
});

test('a search hit far up opens its chat at the message, from another chat and from the same one', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000 });
  await b.openChat('Notes');
  await session.waitFor(async () => ((await b.textOf('.view .title')) ?? '') === 'Notes', { what: 'notes' });
  const search = async (query, hitText) => {
    if (!(await exec('return document.querySelector(".search input") !== null')))
      await exec('document.querySelector("button[aria-label=Search]").click()');
    await session.waitFor(() => exec('return document.querySelector(".search input") !== null'), { what: 'search box' });
    await exec("const i = document.querySelector('.search input'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }));", [query]);
    await session.waitFor(() => exec('return [...document.querySelectorAll(".results .hit")].some((h) => h.textContent.includes(arguments[0]))', [hitText]), { what: `hit ${hitText}` });
    await exec('[...document.querySelectorAll(".results .hit button")].find((h) => h.textContent.includes(arguments[0])).click()', [hitText]);
  };
  await search('Line 12 words', 'Line 12 words');
  await session.waitFor(() => centredAndMarked('p12'), { what: 'hit in view' });
  assert.equal(await b.textOf('.view .title'), 'Two thousand');

  await search('Line 40 words', 'Line 40 words');
  await session.waitFor(() => centredAndMarked('p40'), { what: 'second hit in view' });
  await frames();
  assert.ok(await centredAndMarked('p40'));
  assert.deepEqual(await b.violations(), []);
});

test('pictures that load late inside and above the drawn rows leave the rows on the screen where they were', async () => {
  await openChatWith({ id: 'mixed', name: 'Mixed pictures', n: 1200, pictureEvery: 4, lateMs: 300 });
  await scrollTo(0.5);
  await frames(3);
  const before = await exec(TOP_ROW);
  // Pictures are asked for as their rows are drawn: some above the viewport, some in it.
  await session.waitFor(() => exec(`const l = document.querySelector('.messages').getBoundingClientRect();
    const imgs = [...document.querySelectorAll('.messages .image-btn img')].filter((i) => i.complete && i.naturalHeight > 0);
    return imgs.some((i) => i.getBoundingClientRect().bottom < l.top) && imgs.some((i) => i.getBoundingClientRect().top > l.top && i.getBoundingClientRect().bottom < l.bottom);`),
  { what: 'pictures above and inside the viewport' });
  await frames(3);
  assertStill(await exec(TOP_ROW), before);

  // Scrolling up over rows drawn for the first time, each picture arriving late, the
  // rows keep their order on the screen and the list never jumps back down.
  const seen = [];
  for (let k = 0; k < 6; k++) {
    await exec('document.querySelector(".messages").scrollTop -= 500');
    await frames(2);
    seen.push(await exec(TOP_ROW));
  }
  const indices = seen.map(([id]) => Number(id.slice(1)));
  assert.ok(indices.every((i, k) => k === 0 || i < indices[k - 1]), indices.join());
  assert.deepEqual(await b.violations(), []);
});

test('a reload after an event keeps the list where it stood and redraws only the message that changed', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000 });
  await scrollTo(0.4);
  await frames(3);
  const before = await exec(TOP_ROW);
  const changed = await exec(`const l = document.querySelector('.messages').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.messages [data-mid]')].filter((r) => r.getBoundingClientRect().top > l.top + 100);
    window.__changes = new Set();
    new MutationObserver((records) => {
      for (const r of records) window.__changes.add((r.target.nodeType === 1 ? r.target : r.target.parentElement).closest('[data-mid]')?.dataset.mid ?? 'list');
    }).observe(document.querySelector('.messages [data-mid]').parentElement, { childList: true, characterData: true, subtree: true });
    for (const r of document.querySelectorAll('.messages [data-mid]')) r.__drawnBefore = true;
    return rows[2].dataset.mid;`);
  // The message below the top row is edited elsewhere and a new message comes in, far below.
  const callsBefore = (await b.calls()).length;
  await exec(`const v = window.__fixtures.views.long2k, i = v.messages.findIndex((m) => m.id === arguments[0]);
    v.messages = v.messages.map((m, k) => (k === i ? { ...m, editedAt: 1765900000000, content: [{ type: 'PARAGRAPH', spans: [{ ...m.content[0].spans[0], text: 'edited on the phone' }] }] } : m));
    v.messages.push({ ...v.messages[0], id: 'fresh', createdAt: Date.now() });
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'long2k', eventId: 'edit' });`, [changed]);
  await session.waitFor(async () => ((await b.textOf(`.messages [data-mid="${changed}"]`)) ?? '').includes('edited on the phone'), { what: 'edit shown' });
  await frames(2);
  assertStill(await exec(TOP_ROW), before);
  assert.deepEqual(await exec('return [...window.__changes]'), [changed]);
  assert.equal(await exec('return [...document.querySelectorAll(".messages [data-mid]")].every((r) => r.__drawnBefore)'), true);
  assert.equal(await jumpText(), '1 new');
  // The chat was read for its newest messages and once whole, for the view; the reminder
  // count took that reading too.
  await quiet();
  assert.deepEqual((await b.calls()).slice(callsBefore).filter((c) => c.cmd === 'get_chat' && c.args.chatId === 'long2k').map((c) => c.args.newest ?? 'whole'),
    [100, 'whole']);
});

test('the keyboard reaches every message: the list takes the focus and its keys go to both ends', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000 });
  const list = await session.find('.messages');
  await exec('document.querySelector(".messages").focus()');
  assert.equal(await exec('return document.activeElement === document.querySelector(".messages")'), true);
  await session.type(list, '\uE011');
  await session.waitFor(() => exec('const r = document.querySelector(".messages [data-mid=p0]"); return r && r.getBoundingClientRect().top >= document.querySelector(".messages").getBoundingClientRect().top'), { what: 'first message by Home' });
  await session.type(list, '\uE010');
  await session.waitFor(() => exec(AT_END), { what: 'last message by End' });
  await session.waitFor(async () => (await jumpText()) === null, { what: 'following the end' });
});

test('an edit in progress stays drawn, and guarded, while the list scrolls far away from it; so does an open menu', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000 });
  await scrollTo(0);
  await frames(3);
  assert.equal(await exec('return document.querySelector(".messages [data-mid=p1999]")'), null);
  // The Up arrow in the empty composer edits the last own text message, far from the rows drawn.
  await session.type(await session.find('.composer textarea'), '\uE013');
  await session.waitFor(() => exec('return document.activeElement === document.querySelector(".messages [data-mid=p1999] .edit-input")'), { what: 'editor' });
  await session.waitFor(() => exec(AT_END), { what: 'editor in view' });
  await exec('const e = document.querySelector(".edit-input"); e.value = "half typed"; e.dispatchEvent(new Event("input", { bubbles: true }))');
  await scrollTo(0);
  await frames(3);
  assert.ok(await exec('return document.querySelector(".messages [data-mid=p0]") !== null'));
  assert.equal(await exec('return document.querySelector(".messages [data-mid=p1999] .edit-input")?.value'), 'half typed');
  await b.openChat('Notes');
  const question = await session.waitFor(() => b.textOf('[role="alertdialog"]'), { what: 'discard question' });
  assert.match(question, /Discard the unsaved message edit\?/);
  await exec('document.querySelector("[role=alertdialog] footer button:first-child").click()');
  await session.waitFor(async () => (await b.textOf('[role="alertdialog"]')) === null, { what: 'kept' });
  assert.equal(await b.textOf('.view .title'), 'Two thousand');

  // So does a row whose menu is open.
  await exec('document.querySelector(".edit-actions button[aria-label=Cancel]").click()');
  await exec('document.querySelector("[role=alertdialog] footer button:last-child").click()');
  await session.waitFor(() => exec('return document.querySelector(".edit-input") === null'), { what: 'edit closed' });
  await scrollTo(0.5);
  await frames(3);
  const row = await exec('const l = document.querySelector(".messages").getBoundingClientRect(); return [...document.querySelectorAll(".messages [data-mid]")].find((r) => r.getBoundingClientRect().top > l.top).dataset.mid');
  await exec('document.querySelector(`.messages [data-mid="${arguments[0]}"] .bubble`).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 400, clientY: 300 }))', [row]);
  await session.waitFor(() => exec('return document.querySelector(".msg-menu") !== null'), { what: 'menu' });
  await scrollTo(0);
  await frames(3);
  assert.ok(await exec('return document.querySelector(".messages [data-mid=p0]") !== null && document.querySelector(".msg-menu") !== null'));
  assert.ok(await exec('return document.querySelector(`.messages [data-mid="${arguments[0]}"]`) !== null', [row]));
});

test('a long chat opens at its newest messages before the whole chat has come; the whole chat then moves nothing', async () => {
  await b.load();
  await exec(SETUP, [PNG, { id: 'long2k', name: 'Two thousand', n: 2000 }]);
  // Once the page has read what it reads at start, the whole chat is held back until the
  // test lets it go; the newest messages come at once.
  await quiet();
  await exec(HOLD_WHOLE);
  await exec('window.__held = []');
  await b.openChat('Two thousand');
  await session.waitFor(() => exec('return window.__held.length > 0'), { what: 'whole chat asked for' });
  // The newest message is drawn at the end, numbered among all the chat's messages, and nothing counts as new.
  assert.ok(await exec(`const row = document.querySelector('.messages [data-mid="p1999"]');
    return row !== null && row.getAttribute('aria-posinset') === '2000' && row.getAttribute('aria-setsize') === '2000';`));
  await session.waitFor(() => exec(AT_END), { what: 'at the end' });
  assert.equal(await jumpText(), null);

  // Scrolled up among the newest messages, the whole chat coming in leaves the rows where they are.
  await scrollTo(0.3);
  await frames(3);
  const before = await exec(TOP_ROW);
  await exec('for (const r of document.querySelectorAll(".messages [data-mid]")) r.__drawnBefore = true; window.__release()');
  await frames(3);
  assertStill(await exec(TOP_ROW), before);
  assert.equal(await exec(`const row = document.querySelector('.messages [data-mid="' + arguments[0] + '"]'); return row.__drawnBefore === true`, [before[0]]), true);
  assert.equal(await jumpText(), '');
  // The space of the older messages goes into the scroll offset once a scroll rests.
  await exec('document.querySelector(".messages").scrollTop -= 1');
  await session.waitFor(() => exec('return document.querySelector(".messages").scrollHeight > 20000'), { what: 'whole chat' });
  await frames(3);
  const now = await exec(TOP_ROW);
  assert.equal(now[0], before[0]);
  assert.ok(Math.abs(now[1] - before[1] - 1) <= 1, `row ${now[0]} moved from ${before[1]} to ${now[1]}`);
  await scrollTo(0);
  await session.waitFor(() => exec('return document.querySelector(".messages [data-mid=p0]") !== null'), { what: 'first message' });
});

test('before the whole chat has come, a quote of an older message and the Up arrow wait for it and then act', async () => {
  await b.load();
  await exec(SETUP, [PNG, { id: 'long2k', name: 'Two thousand', n: 2000, replyTo: 'p3' }]);
  // The newest hundred messages are another device's: the last own one is older than they are.
  await exec("for (const m of window.__fixtures.views.long2k.messages.slice(-100)) m.authorDeviceId = 'other-device'");
  await quiet();
  await exec(HOLD_WHOLE);
  const openHeld = async () => {
    await exec('window.__held = []');
    await b.openChat('Two thousand');
    await session.waitFor(() => exec('return window.__held.length > 0'), { what: 'whole chat asked for' });
    await session.waitFor(() => exec(AT_END), { what: 'newest messages drawn' });
  };

  await openHeld();
  assert.equal(await exec('return document.querySelector(".messages [data-mid=p1999] .reply-quote").tagName'), 'BUTTON');
  await exec('document.querySelector(".messages [data-mid=p1999] .reply-quote").click()');
  await frames(3);
  assert.equal(await exec('return document.querySelector(".messages .highlighted")'), null);
  await exec('window.__release()');
  await session.waitFor(() => centredAndMarked('p3'), { what: 'quoted message in view' });

  await b.openChat('Notes');
  await session.waitFor(async () => ((await b.textOf('.view .title')) ?? '') === 'Notes', { what: 'notes' });
  await openHeld();
  await session.type(await session.find('.composer textarea'), '\uE013');
  await frames(3);
  assert.equal(await exec('return document.querySelector(".edit-input")'), null);
  await exec('window.__release()');
  await session.waitFor(() => exec('return document.activeElement === document.querySelector(".messages [data-mid=p1899] .edit-input")'), { what: 'editor of the last own message' });
  assert.deepEqual(await b.violations(), []);
});

test('a jump to a message just above the end lands on it; one sent while scrolled up brings the list to it', async () => {
  await openChatWith({ id: 'long2k', name: 'Two thousand', n: 2000, replyTo: 'p1995' });
  assert.equal(await exec(AT_END), true);
  // From the end, the quoted message is a few pixels below the middle: the glide to it
  // lies wholly inside the end's margin.
  const offMiddle = `const l = document.querySelector('.messages'), b = l.getBoundingClientRect(), r = l.querySelector('[data-mid=p1995]').getBoundingClientRect();
    return (b.top + b.bottom) / 2 - (r.top + r.bottom) / 2;`;
  const before = await exec(offMiddle);
  assert.ok(before > 2 && before < 36, `${before} px off the middle`);
  await exec('document.querySelector(".messages [data-mid=p1999] .reply-quote").click()');
  await session.waitFor(async () => Math.abs(await exec(offMiddle)) < 2, { what: 'quoted message in the middle' });
  await frames(20);
  assert.ok(Math.abs(await exec(offMiddle)) < 2, 'still there after the glide');
  assert.ok(await centredAndMarked('p1995'));

  await scrollTo(0.3);
  await frames(3);
  const box = await session.find('.composer textarea');
  await session.type(box, 'sent from here');
  await session.type(box, '\uE007');
  await session.waitFor(() => exec(`const row = [...document.querySelectorAll('.messages [data-mid^="sent-"]')].at(-1), l = document.querySelector('.messages').getBoundingClientRect();
    if (!row) return false;
    const r = row.getBoundingClientRect();
    return r.top >= l.top && r.bottom <= l.bottom;`), { what: 'sent message in view' });
  await frames(3);
  assert.equal(await exec(AT_END), true);
  assert.equal(await jumpText(), null);
});

test('scrolled from the end to the top of 10,000 messages, the list rests with the first message whole at the top', async () => {
  await openChatWith({ id: 'long10k', name: 'Ten thousand', n: 10000, wordy: true });
  await quiet();
  // The second time, the rows near the top have been measured and the ones between them
  // are still estimated.
  for (const pass of [1, 2]) {
    await session.executeAsync(`const done = arguments[0], el = document.querySelector('.messages');
      el.scrollTop = el.scrollHeight;
      let k = 0;
      const step = () => {
        if (k++ === 60) return done();
        el.scrollTop = Math.round((el.scrollHeight - el.clientHeight) * (1 - k / 60));
        requestAnimationFrame(step);
      };
      requestAnimationFrame(() => requestAnimationFrame(step));`);
    const FIRST = `const l = document.querySelector('.messages'), row = l.querySelector('[data-mid="p0"]');
      return [l.scrollTop, row ? row.getBoundingClientRect().top - l.getBoundingClientRect().top : null];`;
    // The pending measurements and the rest after the scroll bring the list there.
    await session.waitFor(async () => {
      const [top, rowTop] = await exec(FIRST);
      return top === 0 && rowTop !== null && rowTop >= 0 && rowTop < 40;
    }, { what: `pass ${pass}: first message whole at the top` });
    // And it stays there once the list has taken in what it drew.
    await frames(3);
    const [top, rowTop] = await exec(FIRST);
    assert.equal(top, 0, `pass ${pass}`);
    assert.ok(rowTop !== null && rowTop >= 0 && rowTop < 40, `pass ${pass}: first message at ${rowTop}`);
  }
});

test('a jump to the first of 5,000 messages draws it before the whole chat has come, and keeps it there when it comes', async () => {
  await b.load();
  await exec(SETUP, [PNG, { id: 'long5k', name: 'Five thousand', n: 5000 }]);
  await quiet();
  await exec(HOLD_WHOLE, ['long5k']);
  // The search reads every chat whole for its index before the hit is chosen.
  await exec('document.querySelector("button[aria-label=Search]").click()');
  await session.waitFor(() => exec('return document.querySelector(".search input") !== null'), { what: 'search box' });
  await exec("const i = document.querySelector('.search input'); i.value = 'Line 0 '; i.dispatchEvent(new Event('input', { bubbles: true }));");
  const hit = '[...document.querySelectorAll(".results .hit button")].find((h) => h.textContent.includes("Line 0 "))';
  await session.waitFor(() => exec(`return ${hit} !== undefined`), { what: 'hit' });
  const callsBefore = (await b.calls()).length;
  await exec('window.__held = []');
  await exec(`${hit}.click()`);
  await session.waitFor(() => exec(`const l = document.querySelector('.messages'), r = l.querySelector('[data-mid=p0]');
    return r !== null && r.classList.contains('highlighted') && r.getBoundingClientRect().top >= l.getBoundingClientRect().top;`), { what: 'first message drawn and marked' });
  assert.equal(await exec('return window.__held.length'), 1, 'the whole chat is still on its way');
  assert.equal(await exec('return document.querySelector(".messages [data-mid=p0]").getAttribute("aria-setsize")'), '5000');
  assert.deepEqual((await b.calls()).slice(callsBefore).filter((c) => c.cmd === 'get_chat' && c.args.chatId === 'long5k').map((c) => [c.args.newest ?? 'whole', c.args.around ?? null]),
    [[100, 'p0'], ['whole', null]]);

  const before = await exec(TOP_ROW);
  await exec('window.__release()');
  await session.waitFor(() => exec('return document.querySelector(".messages").scrollHeight > 100000'), { what: 'whole chat' });
  await frames(3);
  assertStill(await exec(TOP_ROW), before);
  assert.deepEqual(await b.violations(), []);
});
