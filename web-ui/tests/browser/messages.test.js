// Flows of the open chat: bubbles and their menu, the chat settings drawer,
// message media with transfer states, the image viewer and voice recording
// (Chromium's fake microphone).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.js';

let b, session;

// A small striped PNG, served as every present image.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAABDklEQVR42u3RQQ3AMAwEsAIbnL6HJEjyDojBGoxTJEtm4PO8HXFDKmRCjmDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggWvD66OuCEVMiGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWLFiwYMGCBQsWvD+4O+KGVMiECBYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWPD+4K8jbkiFTIhgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFCxYsWLBgwYIFbw/+ASdiqtWnQzQxAAAAAElFTkSuQmCC';
const H = (c) => c.repeat(64);
const MiB = 1048576;

// Adds the "Media" chat and answers its commands inside the page.
const SETUP = `
  const [PNG, H1, H2, H3, H4, H5, H6, MiB] = arguments;
  const fx = window.__fixtures, br = window.__bridge, T = fx.messageTemplate;
  const span = (text) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null });
  const msg = (id, extra) => ({ ...T, id, chatId: 'media', createdAt: Date.now() - 3600000, ...extra });
  const present = new Set([H1, H3, H4, H6]);
  const evicted = new Set();
  fx.chats.push({ ...fx.chats[0], id: 'media', name: 'Media', isPinned: false, lastMessagePreview: 'media' });
  fx.views.media = {
    metadata: { ...fx.views.notes.metadata, id: 'media', name: 'Media', bubbleColor: '#0f766e', bubbleGradient: true, remoteMessagesOnLeft: true },
    isUnlocked: true, profileId: '', profileName: '',
    messages: [
      msg('t1', { content: [{ type: 'PARAGRAPH', spans: [span('first note')] }], tags: ['todo'] }),
      msg('t2', { content: [{ type: 'PARAGRAPH', spans: [span('a reply from the phone')] }], authorDeviceId: 'phone-1',
        replyToId: 't1', replyToPreview: 'first note', replyToType: 'TEXT', replyToCreatedAt: Date.now() - 3600000, reactions: ['👍', '🎉'] }),
      msg('v1', { type: 'VOICE', voiceFile: 'voice/' + H1 + '.m4a', voiceDurationMs: 4600 }),
      msg('v2', { type: 'VOICE', voiceFile: 'voice/' + H2 + '.m4a', voiceDurationMs: 4600, authorDeviceId: 'phone-1' }),
      msg('i1', { type: 'IMAGE', imageFiles: ['images/' + H3 + '.jpg'] }),
      msg('i2', { type: 'IMAGE', imageFiles: ['images/' + H4 + '.jpg'] }),
      msg('f1', { type: 'FILE', fileAttachments: [{ file: 'files/' + H5 + '.bin', name: 'big:video?.mp4', mimeType: null, sizeBytes: 150 * MiB }] }),
      msg('f2', { type: 'FILE', fileAttachments: [{ file: 'files/' + H6 + '.bin', name: 'notes.txt', mimeType: 'text/plain', sizeBytes: 2048 }] }),
    ],
  };
  const view = () => fx.views.media;
  Object.assign(br.handlers, {
    read_blob: ({ hash }) => (present.has(hash) ? PNG : null),
    blob_exists: ({ hash }) => present.has(hash),
    blob_evicted: ({ hash }) => evicted.has(hash),
    download_blob_anyway: () => null,
    cancel_blob_download: () => null,
    evict_blob: ({ hash }) => { present.delete(hash); evicted.add(hash); return 10; },
    save_blob: () => null,
    image_view: () => ({ dataB64: PNG, mime: 'image/png', ext: 'png' }),
    copy_image: () => null,
    save_image: () => null,
    'plugin:dialog|save': () => '/tmp/chosen',
    'plugin:dialog|open': () => '/home/u/Photo.PNG',
    author_send_image: () => null,
    author_toggle_star: () => null,
    author_toggle_reaction: () => null,
    author_delete_message: () => null,
    author_edit_text: () => null,
    author_set_reminder: () => null,
    author_send_voice: () => 'new-voice',
    author_update_chat_meta: (a) => {
      for (const k of ['name', 'isPinned', 'isArchived', 'tags', 'remoteMessagesOnLeft', 'retentionDays'])
        if (a[k] !== null) view().metadata[k] = a[k];
      return null;
    },
  });
  br.emit('sync-event', { kind: 'event-received', chatId: 'media', eventId: 'x' });
`;

const calls = (cmd) => b.calls().then((list) => list.filter((c) => c.cmd === cmd).map((c) => c.args));
const waitCall = (cmd, what = cmd) => session.waitFor(async () => (await calls(cmd)).at(-1), { what });
const exec = (script, args) => session.execute(script, args);
const clickCss = (css) => exec('document.querySelector(arguments[0]).click()', [css]);
const key = (k, extra = {}) => exec('window.dispatchEvent(new KeyboardEvent("keydown", { key: arguments[0], bubbles: true, cancelable: true, ...arguments[1] }))', [k, extra]);
const menuItems = () => exec('return [...document.querySelectorAll(".msg-menu button")].map(b => b.textContent.trim())');
const row = (id) => `.row-wrap[data-mid="${id}"]`;

async function openMedia() {
  await b.load();
  await exec(SETUP, [PNG, H('1'), H('2'), H('3'), H('4'), H('5'), H('6'), MiB]);
  await b.openChat('Media');
  await session.waitFor(() => exec('return document.querySelector(arguments[0]) !== null', [row('f2')]), { what: 'media chat' });
}

async function contextMenu(css, x, y) {
  await exec('document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: arguments[1], clientY: arguments[2] }))', [css, x, y]);
  await session.waitFor(() => exec('return document.querySelector(".msg-menu") !== null'), { what: 'message menu' });
}

async function pickMenu(label) {
  await exec('[...document.querySelectorAll(".msg-menu button")].find(b => b.textContent.trim() === arguments[0]).click()', [label]);
}

async function confirmDialog() {
  const text = await session.waitFor(() => b.textOf('[role="alertdialog"]'), { what: 'confirmation' });
  await exec('document.querySelector("[role=alertdialog] footer button:last-child").click()');
  return text;
}

before(async () => {
  b = await openBrowser({ extraArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'] });
  session = b.session;
});
after(() => b?.close());

test('bubbles: placement, reply jump, menu inside the window, reactions, star, delete, reply and edit', async () => {
  await openMedia();
  await b.shot('media-light');
  await exec('document.querySelector(".messages").scrollTop = 0');
  await b.shot('media-top-light');
  const look = await exec(`return ['t1', 't2'].map(id => { const r = document.querySelector('.row-wrap[data-mid="' + id + '"]'); const bub = r.querySelector('.bubble');
    return [r.classList.contains('remote'), bub.style.getPropertyValue('--remote-device-color'), bub.style.getPropertyValue('background')]; })`);
  assert.equal(look[0][0], false);
  assert.match(look[0][2], /^linear-gradient\(135deg, (rgb\(15, 118, 110\)|#0f766e)/);
  assert.deepEqual([look[1][0], look[1][1].startsWith('hsl('), look[1][2]], [true, true, '']);
  assert.match(await b.textOf(row('t1') + ' .meta'), /#todo/);

  await clickCss(row('t2') + ' .reply-quote');
  await session.waitFor(() => exec('return document.querySelector(arguments[0]).classList.contains("highlighted")', [row('t1')]), { what: 'highlight' });

  // Opened in the bottom-right corner, the menu stays 8px inside the window.
  await contextMenu(row('t1') + ' .bubble', 1195, 795);
  const rect = await exec('const r = document.querySelector(".msg-menu").getBoundingClientRect(); return [r.right, r.bottom, innerWidth, innerHeight]');
  assert.ok(rect[0] <= rect[2] - 8 + 0.5 && rect[1] <= rect[3] - 8 + 0.5, rect.join());
  assert.deepEqual(await menuItems(), ['Reply', 'Copy', 'Edit…', 'Add to favorites', 'Set reminder…', 'Delete']);
  await b.shot('menu-light');
  // Escape closes only the menu.
  await key('Escape');
  assert.equal(await exec('return document.querySelector(".msg-menu")'), null);

  await contextMenu(row('t1') + ' .bubble', 300, 300);
  await pickMenu('Add to favorites');
  assert.deepEqual(await waitCall('author_toggle_star'), { chatId: 'media', messageId: 't1' });

  await exec('document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("mouseenter"))', [row('t2')]);
  await session.waitFor(() => exec('return document.querySelector(arguments[0] + " .hover-strip") !== null', [row('t2')]), { what: 'hover strip' });
  const strip = await exec('return [...document.querySelectorAll(arguments[0] + " .hover-strip .react")].map(b => [b.textContent, b.title, b.classList.contains("on")])', [row('t2')]);
  assert.deepEqual(strip.slice(0, 2), [['👍', 'Remove 👍', true], ['❤️', 'React ❤️', false]]);
  await b.shot('hover-light');
  await exec('document.querySelectorAll(arguments[0] + " .hover-strip .react")[1].click()', [row('t2')]);
  assert.deepEqual(await waitCall('author_toggle_reaction'), { chatId: 'media', messageId: 't2', emoji: '❤️' });
  // The meta chips show what is stored, and each removes its own.
  await exec('document.querySelectorAll(arguments[0] + " .reactions .chip")[1].click()', [row('t2')]);
  await session.waitFor(async () => (await calls('author_toggle_reaction')).length === 2, { what: 'chip removal' });
  assert.equal((await calls('author_toggle_reaction'))[1].emoji, '🎉');

  await contextMenu(row('t2') + ' .bubble', 300, 300);
  await pickMenu('Delete');
  assert.match(await confirmDialog(), /Delete this message\? This will sync the deletion back to the phone\./);
  assert.deepEqual(await waitCall('author_delete_message'), { chatId: 'media', messageId: 't2' });

  await contextMenu(row('t1') + ' .bubble', 300, 300);
  await pickMenu('Reply');
  await session.waitFor(async () => ((await b.textOf('.reply-bar')) ?? '').includes('first note'), { what: 'reply bar' });
  const box = await session.find('.composer textarea');
  await session.type(box, 'answer\uE007');
  assert.deepEqual((await waitCall('author_send_message')).replyToId, 't1');
  assert.equal(await exec('return document.querySelector(".reply-bar")'), null);

  // ArrowUp in the empty composer edits the last own text message.
  await session.waitFor(async () => (await exec('return document.querySelector(".composer textarea").value')) === '', { what: 'draft cleared' });
  await session.type(box, '\uE013');
  const edit = await session.waitFor(() => session.find('.edit-input'), { what: 'editor' });
  await b.shot('edit-light');
  assert.equal(await exec('return document.querySelector(".edit-input").value'), 'answer');
  await exec('const e = document.querySelector(".edit-input"); e.value = "**changed**"; e.dispatchEvent(new Event("input", { bubbles: true }))');
  await session.click(edit);
  await clickCss('.edit-actions button[aria-label="Save edit"]');
  const edited = await waitCall('author_edit_text');
  assert.deepEqual(edited.blocks.map((bl) => bl.spans.map((s) => [s.text, s.bold])), [[['changed', true]]]);
  assert.deepEqual(await b.violations(), []);
});

test('a chat colour that is not one plain colour never reaches a bubble', async () => {
  await b.load();
  await b.openChat('Notes');
  await session.waitFor(() => exec('return document.querySelectorAll(".messages .bubble").length === 4'), { what: 'notes' });
  const styles = await exec('return [...document.querySelectorAll(".messages .bubble")].map(e => e.getAttribute("style") ?? "")');
  assert.deepEqual(styles, ['', '', '', '']);
});

test('chat settings: auto-delete asks and applies; a chat switch closes the editors', async () => {
  await openMedia();
  await clickCss('button[aria-label="Chat settings"]');
  await session.waitFor(() => b.textOf('.drawer'), { what: 'drawer' });
  await b.shot('chat-settings-light');
  await exec('[...document.querySelectorAll(".drawer .row")].find(b => b.textContent.trim() === "7 days").click()');
  assert.match(await confirmDialog(), /older than 7 days\? 8 existing messages are|older than 7 days\? Nothing in this chat/);
  const change = await waitCall('author_update_chat_meta');
  assert.deepEqual(change, { chatId: 'media', name: null, isPinned: null, isArchived: null, tags: null, remoteMessagesOnLeft: null, retentionDays: 7 });
  await waitCall('apply_chat_retention');
  await session.waitFor(() => exec('return [...document.querySelectorAll(".drawer .row.active")].map(b => b.textContent.trim()).join() === "7 days"'), { what: 'choice marked' });

  await exec('[...document.querySelectorAll(".drawer .row")].find(b => b.textContent.trim() === "Rename…").click()');
  assert.equal(await exec('return document.querySelector(".meta-editor input").value'), 'Media');
  await clickCss('button[aria-label="Chat settings"]');
  await exec('[...document.querySelectorAll(".drawer .row")].find(b => b.textContent.trim() === "Protect chat…").click()');
  await session.waitFor(() => exec('return document.querySelector(".pin-editor") !== null'), { what: 'pin editor' });
  await exec('const e = document.querySelector(".pin-editor input"); e.value = "12"; e.dispatchEvent(new Event("input", { bubbles: true }))');
  await b.openChat('Notes');
  await session.waitFor(async () => ((await b.textOf('.view .head')) ?? '').includes('Notes'), { what: 'notes open' });
  assert.deepEqual(await exec('return [document.querySelector(".meta-editor"), document.querySelector(".pin-editor")]'), [null, null]);
  assert.deepEqual(await b.violations(), []);
});

test('media: player, missing voice, file over the limit with progress and stop, file save, image viewer', async () => {
  await openMedia();
  assert.equal(await exec('return document.querySelectorAll(arguments[0] + " .voice-player .wbar").length', [row('v1')]), 30);
  assert.match(await b.textOf(row('v2')), /Voice message · not on this device/);
  await exec('document.querySelector(arguments[0] + " .fetch").click()', [row('v2')]);
  assert.deepEqual(await waitCall('download_blob_anyway'), { hash: H('2'), mediaType: 'voice' });
  await session.waitFor(async () => (await b.textOf(row('v2') + ' .fetch')) === 'Requested…', { what: 'requested' });

  const card = await b.textOf(row('f1') + ' .file-card');
  assert.match(card, /150\.0 MB\s+· above your 100\.0 MB automatic download limit/);
  assert.match(card, /Download anyway/);
  await clickCss(row('f1') + ' .file-card');
  await session.waitFor(async () => (await calls('download_blob_anyway')).length === 2, { what: 'file download' });
  assert.deepEqual((await calls('download_blob_anyway'))[1], { hash: H('5'), mediaType: 'file' });
  await exec('window.__bridge.emit("sync-event", { kind: "blob-progress", hash: arguments[0], received: 524288, total: 2097152 })', [H('5')]);
  await session.waitFor(async () => /25%\s*\(512\.0 KB of 2\.0 MB\)/.test((await b.textOf(row('f1'))) ?? ''), { what: 'progress' });
  await clickCss(row('f1') + ' button[aria-label="Stop downloading"]');
  assert.deepEqual(await waitCall('cancel_blob_download'), { hash: H('5'), mediaType: 'file' });
  await exec('window.__bridge.emit("sync-event", { kind: "blob-failed", hash: arguments[0], reason: "cancelled" })', [H('5')]);
  await session.waitFor(async () => ((await b.textOf(row('f1'))) ?? '').includes('download cancelled'), { what: 'cancelled' });

  assert.equal(await exec('return document.querySelector(arguments[0] + " .file-card").title', [row('f2')]), 'Save file');
  await clickCss(row('f2') + ' .file-card');
  assert.deepEqual(await waitCall('save_blob'), { hash: H('6'), mediaType: 'file', dest: '/tmp/chosen' });
  assert.deepEqual((await calls('plugin:dialog|save'))[0], { options: { defaultPath: 'notes.txt' } });

  // Remove the local copy of the played voice message.
  await contextMenu(row('v1') + ' .bubble', 300, 300);
  await pickMenu('Remove download');
  await confirmDialog();
  assert.deepEqual(await waitCall('evict_blob'), { hash: H('1'), mediaType: 'voice' });
  await session.waitFor(async () => ((await b.textOf(row('v1'))) ?? '').includes('Voice message · removed from this device'), { what: 'removed' });
  assert.equal(await b.textOf(row('v1') + ' .fetch'), 'Download again');

  await session.waitFor(() => exec('return document.querySelector(arguments[0] + " .image-btn") !== null', [row('i1')]), { what: 'image' });
  await clickCss(row('i1') + ' .image-btn');
  await session.waitFor(() => exec('return document.querySelector(".viewer img") !== null'), { what: 'viewer image' });
  assert.match(await b.textOf('.viewer .toolbar'), /1 \/ 2\s+100%/);
  await b.shot('viewer-light');
  await key('ArrowRight');
  await key('ArrowRight');
  await session.waitFor(async () => /2 \/ 2/.test(await b.textOf('.viewer .toolbar')), { what: 'second image' });
  assert.deepEqual(await exec('return [!!document.querySelector(".nav.next"), !!document.querySelector(".nav.prev")]'), [false, true]);
  await exec('document.querySelector(".stage").dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true }))');
  await session.waitFor(async () => /115%/.test(await b.textOf('.viewer .toolbar')), { what: 'zoom' });
  await key('0');
  await session.waitFor(async () => /100%/.test(await b.textOf('.viewer .toolbar')), { what: 'reset' });
  await session.waitFor(() => exec('return !document.querySelector(".viewer button[aria-label=\'Save image\']").disabled'), { what: 'loaded' });
  await clickCss('.viewer button[aria-label="Save image"]');
  assert.deepEqual(await waitCall('save_image'), { hash: H('4'), dest: '/tmp/chosen' });
  assert.deepEqual((await calls('plugin:dialog|save')).at(-1).options, { defaultPath: `vyr-image-${H('4').slice(0, 8)}.png`, filters: [{ name: 'Image', extensions: ['png'] }] });
  await session.waitFor(async () => (await b.textOf('.viewer .toast')) === 'Saved', { what: 'toast' });
  await key('Escape');
  assert.equal(await exec('return document.querySelector(".viewer")'), null);
  assert.deepEqual(await b.violations(), []);
});

test('an image no connected device has: the request ends with that said, and can be made again', async () => {
  await openMedia();
  await exec(`const v = window.__fixtures.views.media;
    v.messages = [...v.messages, { ...v.messages[4], id: 'i3', imageFiles: ['images/' + arguments[0] + '.jpg'] }];
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'media', eventId: 'i3' });`, [H('7')]);
  await session.waitFor(async () => /Image · not on this device/.test((await b.textOf(row('i3'))) ?? ''), { what: 'missing image' });
  const requests = async () => (await calls('download_blob_anyway')).filter((c) => c.hash === H('7')).length;
  for (const [button, count] of [['Download anyway', 1], ['Try again', 2]]) {
    assert.equal(await b.textOf(row('i3') + ' .fetch'), button);
    await clickCss(row('i3') + ' .fetch');
    await session.waitFor(async () => (await requests()) === count, { what: `request ${count}` });
    await session.waitFor(async () => (await b.textOf(row('i3') + ' .fetch')) === 'Requested…', { what: 'requested' });
    // Nothing comes: no device sends a byte of it.
    await session.waitFor(async () => /Image · no connected device has it/.test((await b.textOf(row('i3'))) ?? ''), { what: 'request ended', timeoutMs: 25000 });
  }
  assert.equal(await b.textOf(row('i3') + ' .fetch'), 'Try again');
  await b.shot('image-no-device-' + (await exec('return document.documentElement.dataset.theme')));
});

test('voice: a recording from the fake microphone goes out as base64 with its duration', async () => {
  await openMedia();
  await clickCss('button[aria-label="Add attachment or checklist"]');
  await exec('[...document.querySelectorAll(".add-menu button")].find(b => b.textContent.includes("Record voice message")).click()');
  await session.waitFor(() => exec('return document.querySelector(".rec-indicator") !== null'), { what: 'recording' });
  await b.shot('recording-light');
  // At least a second: a busy machine may show the timer first at a later second.
  await session.waitFor(async () => {
    const shown = (await b.textOf('.rec-time')) ?? '';
    return /^\d+:\d\d$/.test(shown) && shown !== '0:00';
  }, { what: 'one second' });
  await clickCss('button[aria-label="Stop recording"]');
  const sent = await waitCall('author_send_voice');
  assert.equal(sent.chatId, 'media');
  assert.equal(sent.replyToId, null);
  assert.ok(sent.durationMs >= 1000, String(sent.durationMs));
  assert.match(sent.bytesB64, /^[A-Za-z0-9+/]{100,}={0,2}$/);
  assert.equal(await exec('return document.querySelector(".rec-indicator")'), null);
  assert.deepEqual(await b.violations(), []);
});

test('dark theme screenshots of the open chat', async () => {
  await openMedia();
  await exec('document.documentElement.dataset.theme = "dark"; document.documentElement.style.colorScheme = "dark"');
  await b.shot('media-dark');
  await exec('document.querySelector(".messages").scrollTop = 0');
  await b.shot('media-top-dark');
  await clickCss('button[aria-label="Chat settings"]');
  await session.waitFor(() => b.textOf('.drawer'), { what: 'drawer' });
  await b.shot('chat-settings-dark');
  await key('Escape');
  assert.equal(await exec('return document.querySelector(".drawer")'), null);
  await clickCss(row('i1') + ' .image-btn');
  await session.waitFor(() => exec('return document.querySelector(".viewer img") !== null'), { what: 'viewer image' });
  await b.shot('viewer-dark');
  await key('Escape');
});

test('composer: formatting, drafts per chat, attachments, the last message as reply target, and the unseen count', async () => {
  await openMedia();
  const box = await session.find('.composer textarea');
  const draft = () => exec('return document.querySelector(".composer textarea").value');
  await clickCss('button[aria-label="Add attachment or checklist"]');
  await exec('[...document.querySelectorAll(".add-menu button")].find(b => b.textContent.trim() === "Formatting").click()');
  await session.waitFor(() => exec('return document.querySelector("[role=toolbar][aria-label=\'Message formatting\']") !== null'), { what: 'toolbar' });
  await clickCss('.toolbar button[aria-label="Bold"]');
  await session.waitFor(async () => (await draft()) === '****', { what: 'bold markers' });
  await session.type(box, 'x');
  assert.equal(await draft(), '**x**');

  await b.openChat('Notes');
  await session.waitFor(async () => ((await b.textOf('.view .head')) ?? '').includes('Notes'), { what: 'notes' });
  assert.equal(await draft(), '');
  await b.openChat('Media');
  await session.waitFor(async () => (await draft()) === '**x**', { what: 'draft back' });

  await clickCss('button[aria-label="Add attachment or checklist"]');
  await exec('[...document.querySelectorAll(".add-menu button")].find(b => b.textContent.includes("Attach file")).click()');
  assert.deepEqual(await waitCall('author_send_image'), { chatId: 'media', sourcePath: '/home/u/Photo.PNG', replyToId: null });

  await key('R', { ctrlKey: true, shiftKey: true });
  await session.waitFor(async () => ((await b.textOf('.reply-bar')) ?? '').includes('notes.txt'), { what: 'reply to the last message' });

  await exec('document.querySelector(".messages").scrollTop = 0');
  await session.waitFor(() => exec('return document.querySelector(".jump-latest") !== null'), { what: 'jump button' });
  await exec(`const v = window.__fixtures.views.media; v.messages = [...v.messages, { ...v.messages[0], id: 'late', tags: [] }];
    window.__bridge.emit('sync-event', { kind: 'event-received', chatId: 'media', eventId: 'late' })`);
  await session.waitFor(async () => ((await b.textOf('.jump-latest')) ?? '').includes('1 new'), { what: 'unseen count' });
  await clickCss('.jump-latest');
  await session.waitFor(() => exec('return document.querySelector(".jump-latest") === null'), { what: 'at the end' });
  await session.waitFor(() => exec('const l = document.querySelector(".messages"); return l.scrollHeight - l.scrollTop - l.clientHeight < 36'), { what: 'scrolled to the end' });
  assert.deepEqual(await b.violations(), []);
});

test('lock screen: a wrong PIN clears the field and says so', async () => {
  await b.load();
  await b.openChat('Vault');
  const pin = await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen' });
  assert.match(await b.textOf('.lock-screen'), /Enter the chat PIN to decrypt and view its messages on this device\./);
  await session.type(pin, '   \uE007');
  await session.waitFor(async () => ((await b.textOf('.lock-screen')) ?? '').includes('Wrong PIN'), { what: 'wrong pin' });
  assert.equal(await exec('return document.querySelector(".lock-screen input").value'), '');
  assert.equal((await calls('unlock_chat')).at(-1).pin, '   ');
});
