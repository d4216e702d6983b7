// Where the message list stands while its content changes under it: pictures
// that arrive after their rows are drawn, new messages, reloads. The shell's
// answers for pictures come late on purpose, as a slow disk or a large file does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.js';

let b, session;

// 160 x 100 pixels.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAABDklEQVR42u3RQQ3AMAwEsAIbnL6HJEjyDojBGoxTJEtm4PO8HXFDKmRCjmDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggWvD66OuCEVMiGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWvD+4O+KGVMiECBYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWPD+4K8jbkiFTIhgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFbw/+ASdiqtWnQzQxAAAAAElFTkSuQmCC';

// Adds the chat "Pictures" (`n` text messages, then the given pictures) and answers
// every picture `lateMs` after it is asked for.
const SETUP = `
  const [PNG, n, pictures, lateMs] = arguments;
  const fx = window.__fixtures, br = window.__bridge, T = fx.messageTemplate;
  const span = (text) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null });
  const text = (i) => ({ ...T, id: 'p' + i, chatId: 'pics', createdAt: 1765800000000 + i * 60000,
    content: [{ type: 'PARAGRAPH', spans: [span('Line ' + i + ' ' + 'words '.repeat(i % 7))] }] });
  const picture = (id, hash) => ({ ...T, id, chatId: 'pics', type: 'IMAGE', imageFiles: ['images/' + hash + '.jpg'], createdAt: 1765900000000 });
  window.__picture = picture;
  fx.chats.push({ ...fx.chats[0], id: 'pics', name: 'Pictures', isPinned: false, lastMessagePreview: 'pictures' });
  fx.views.pics = {
    metadata: { ...fx.views.notes.metadata, id: 'pics', name: 'Pictures', bubbleColor: null },
    isUnlocked: true, profileId: '', profileName: '',
    messages: [...Array.from({ length: n }, (_, i) => text(i)), ...pictures.map(([id, hash]) => picture(id, hash))],
  };
  Object.assign(br.handlers, {
    read_blob: () => new Promise((resolve) => setTimeout(() => resolve(PNG), lateMs)),
    blob_evicted: () => false,
  });
  br.emit('sync-event', { kind: 'event-received', chatId: 'pics', eventId: 'setup' });
`;

const exec = (script, args) => session.execute(script, args);
const frames = (n = 2) => session.executeAsync(
  'const done = arguments[arguments.length - 1]; let k = arguments[0]; const step = () => (--k > 0 ? requestAnimationFrame(step) : done()); requestAnimationFrame(step);', [n]);
const AT_END = 'const l = document.querySelector(".messages"); return l.scrollHeight - l.scrollTop - l.clientHeight < 2';
const loadedPictures = () => exec('return [...document.querySelectorAll(".messages .image-btn img")].filter((i) => i.complete && i.naturalHeight > 0).length');
const jumpText = () => exec('const j = document.querySelector(".jump-latest"); return j ? j.textContent.trim() : null');

async function openPictures(n, pictures, lateMs = 300) {
  await b.load();
  await exec(SETUP, [PNG, n, pictures, lateMs]);
  await b.openChat('Pictures');
  await session.waitFor(() => exec('return document.querySelector(".messages .row-wrap") !== null'), { what: 'pictures chat' });
}

before(async () => {
  b = await openBrowser();
  session = b.session;
});
after(() => b?.close());

test('pictures at the end that load late keep the list at its end; scrolled up, it stays put', async () => {
  await openPictures(30, [['i1', 'a1'.repeat(32)], ['i2', 'a2'.repeat(32)]]);
  await session.waitFor(async () => (await loadedPictures()) === 2, { what: 'pictures loaded' });
  await frames();
  assert.equal(await exec(AT_END), true);
  assert.equal(await jumpText(), null);

  // Away from the end, a new picture that loads late neither moves the list nor hides the button.
  await exec('document.querySelector(".messages").scrollTop = 0');
  await session.waitFor(async () => (await jumpText()) !== null, { what: 'jump button' });
  await exec(`const v = window.__fixtures.views.pics; v.messages = [...v.messages, window.__picture('i3', 'a3'.repeat(32))];
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'pics', eventId: 'i3' })`);
  await session.waitFor(async () => (await jumpText()) === '1 new', { what: 'unseen count' });
  await session.waitFor(async () => (await loadedPictures()) === 3, { what: 'third picture' });
  await frames();
  assert.equal(await exec('return document.querySelector(".messages").scrollTop'), 0);
  assert.equal(await jumpText(), '1 new');

  await exec('document.querySelector(".jump-latest").click()');
  await session.waitFor(() => exec(AT_END), { what: 'at the end again' });
  await session.waitFor(async () => (await jumpText()) === null, { what: 'button gone' });
  assert.deepEqual(await b.violations(), []);
});
