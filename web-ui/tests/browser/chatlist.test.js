// The chat-list side in the browser: list, filters, row menu, new chat and
// profiles; search; favourites and reminders. Plug-in and command calls are
// read from the fake bridge's record.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fixtures } from './fixtures.js';
import { openPage } from './harness.js';

const DAY = 86_400_000;
const avatarHash = 'cd'.repeat(32);
let page, session;

function sidebarFixtures() {
  const fx = fixtures();
  const base = fx.chats[2];
  const msg = (id, chatId, text, extra = {}) => ({
    ...fx.messageTemplate, id, chatId, createdAt: 1765800000000,
    content: text ? [{ type: 'PARAGRAPH', spans: [{ ...fx.views.notes.messages[0].content[0].spans[0], text }] }] : [], ...extra,
  });
  const later = Date.now() + 3 * DAY;
  fx.chats.push(
    { ...base, id: 'work', name: 'Work plan', avatarFile: `avatar/${avatarHash}.jpg`, tags: ['plans'], profileId: 'p-work', profileName: 'Work', lastMessagePreview: 'Ship it' },
    { ...base, id: 'old', name: 'Old stuff', isArchived: true, lastMessagePreview: 'gone' },
    { ...base, id: 'wn', name: 'work notes', profileId: 'p-other', profileName: ' work ', lastMessagePreview: null, lastMessageAt: null },
  );
  const meta = (id, name) => ({ ...fx.views.long.metadata, id, name });
  fx.views.work = { metadata: meta('work', 'Work plan'), isUnlocked: true, profileId: 'p-work', profileName: 'Work', messages: [
    msg('w1', 'work', 'Ship it', { reminderAt: later + DAY }),
    msg('w2', 'work', '', { type: 'VOICE', voiceFile: `voice/${'ef'.repeat(32)}.m4a`, transcript: 'call the work phone', isStarred: true, createdAt: 1765900000000 }),
    msg('w3', 'work', '', { type: 'CHECKLIST', checklistItems: [{ id: 'i', text: 'buy milk', checked: true }, { id: 'j', text: 'eggs', checked: false }], reminderAt: later }),
  ] };
  fx.views.old = { metadata: meta('old', 'Old stuff'), isUnlocked: true, messages: [msg('o1', 'old', 'archived words')] };
  fx.views.wn = { metadata: meta('wn', 'work notes'), isUnlocked: true, messages: [] };
  fx.views.vault.messages = [msg('locked_1', 'vault', 'Protected message')];
  fx.blobs = { [avatarHash]: 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGN4VqEBRwzEcQCF8hhhNHECOAAAAABJRU5ErkJggg==' };
  return fx;
}

before(async () => {
  page = await openPage(sidebarFixtures());
  session = page.session;
});
after(async () => page?.close());

const js = (script, args = []) => session.execute(script, args);
// textContent, not innerText: captions are upper-cased by their style only.
const texts = (css) => js('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', [css]);
const textOf = async (css) => (await texts(css))[0] ?? null;
const rowNames = () => texts('.sidebar .chat .name');
const key = (k, extra = {}) => js('window.dispatchEvent(new KeyboardEvent("keydown", { key: arguments[0], bubbles: true, cancelable: true, ...arguments[1] }))', [k, extra]);
const clickText = (css, text) => js('const e = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.trim() === arguments[1]); if (!e) return false; e.click(); return true', [css, text]);
const label = (l) => `[aria-label="${l}"]`;
const callsOf = async (cmd) => (await page.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const setQuery = (q) => js("const i = document.querySelector('.search input'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }));", [q]);

async function load() {
  await session.navigate(page.url);
  await session.waitFor(async () => (await rowNames()).includes('Work plan'), { what: 'chat list' });
}

test('chat list: rows, filters, the row menu, a new chat and profiles', async () => {
  await load();
  assert.deepEqual((await rowNames()).map((n) => n.slice(0, 12)), ['Notes', 'Vault', 'A very long ', 'Work plan', 'work notes']);
  assert.ok((await textOf('.sidebar')).includes('No messages yet'));
  assert.equal(await js(`return document.querySelectorAll('.sidebar .chat ${label('Protected')}').length`), 1);
  await session.waitFor(() => js('const i = document.querySelector(".sidebar .chat img"); return i && i.alt === "Work plan" && i.naturalWidth > 0'), { what: 'avatar image' });
  await page.shot('chatlist-light');

  // Filters: archived chats only in their own section; a tag narrows the list.
  await session.click(await session.find(label('Filter chats')));
  assert.ok(await clickText('.sidebar [role=menu] button', 'Show archived chats'));
  await session.waitFor(async () => (await textOf('.sidebar')).includes('Archived chats'), { what: 'archived section' });
  assert.deepEqual(await texts('.sidebar .section + ul .chat .name'), ['Old stuff']);
  await page.shot('filters-light');
  assert.ok(await clickText('.sidebar [role=menu] button', '#plans'));
  await session.waitFor(async () => (await rowNames()).join() === 'Work plan', { what: 'tag filter' });
  assert.equal(await textOf('.filter-count'), '2');
  assert.equal(await js(`return document.querySelector('[role=menu]')`), null);
  await session.click(await session.find(label('Filter chats')));
  assert.ok(await clickText('.sidebar [role=menu] button', 'Clear filters'));
  await session.waitFor(async () => (await rowNames()).length === 5, { what: 'filters cleared' });
  assert.equal(await js(`return document.querySelector('.filter-count')`), null);

  // The row menu stays inside the window and sends one flag, the rest null.
  await js(`const row = [...document.querySelectorAll('.sidebar .chat')].find((r) => r.innerText.includes('Vault'));
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1150, clientY: 700 }));`);
  const at = await js(`const m = document.querySelector('.chat-list ~ .menu, .menu[role=menu]'); return m && [m.style.left, m.style.top]`);
  const [w, h] = await js('return [innerWidth, innerHeight]');
  assert.deepEqual(at, [`${Math.min(1150, w - 190)}px`, `${Math.min(700, h - 250)}px`]);
  assert.ok(h - 250 < 700, 'the pointer was near the bottom edge');
  const listsBefore = (await callsOf('list_chats')).length;
  assert.ok(await clickText('.menu[role=menu] button', 'Pin'));
  await session.waitFor(async () => (await callsOf('list_chats')).length > listsBefore, { what: 'reload after pin' });
  assert.deepEqual(await callsOf('author_update_chat_meta'), [
    { chatId: 'vault', name: null, isPinned: true, isArchived: null, tags: null, remoteMessagesOnLeft: null, retentionDays: null },
  ]);

  // Ctrl+N opens the form focused; the Default profile's chat switches the view to that bucket.
  await key('n', { ctrlKey: true });
  await session.waitFor(() => js('return document.activeElement?.placeholder === "Chat name"'), { what: 'new-chat form' });
  await session.type(await session.find('.create input'), '  Inbox \uE007');
  await session.waitFor(async () => (await callsOf('author_create_chat')).length === 1, { what: 'create' });
  assert.deepEqual((await callsOf('author_create_chat'))[0], { name: 'Inbox', profileId: '', profileName: '' });
  await session.waitFor(async () => (await callsOf('get_chat')).some((a) => a.chatId.startsWith('new-')), { what: 'new chat opened' });
  await session.waitFor(() => js(`return !!document.querySelector('${label('Switch profile. Current profile: Default')}')`), { what: 'Default bucket' });
  assert.equal(await js('return document.querySelector(".create")'), null);

  // A profile whose name matches an older one apart from case and blanks joins its bucket.
  await session.click(await session.find('[aria-label^="Switch profile"]'));
  assert.deepEqual(await texts('.profile [role=menu] button'), ['All chats', 'Work', 'Default', 'Manage profiles…']);
  assert.ok(await clickText('.profile [role=menu] button', 'Manage profiles…'));
  await session.waitFor(() => session.find('[role=dialog] input'), { what: 'profile manager' });
  await page.shot('profiles-light');
  await session.type(await session.find('[aria-label="Profile name"]'), ' WORK ');
  await session.type(await session.find('[aria-label="First chat name"]'), 'Extra');
  await session.click(await session.find('[role=dialog] button[type=submit]'));
  await session.waitFor(async () => (await callsOf('author_create_chat')).length === 2, { what: 'profile create' });
  const made = (await callsOf('author_create_chat'))[1];
  assert.match(made.profileId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual([made.name, made.profileName], ['Extra', 'WORK']);
  await session.waitFor(() => js(`return !!document.querySelector('${label('Switch profile. Current profile: All chats')}') && !document.querySelector('[role=dialog]')`), { what: 'All chats' });

  // Escape closes the search row first, then the profile menu.
  await session.click(await session.find(label('Search')));
  await session.click(await session.find('[aria-label^="Switch profile"]'));
  await key('Escape');
  assert.deepEqual(await js(`return [!!document.querySelector('.search input'), !!document.querySelector('.profile [role=menu]')]`), [false, true]);
  await key('Escape');
  assert.equal(await js(`return !!document.querySelector('.profile [role=menu]')`), false);
  assert.deepEqual(await page.violations(), []);
});

test('search: chats and messages, keyboard selection, nothing of a locked chat', async () => {
  await load();
  await key('k', { ctrlKey: true });
  await session.waitFor(() => js('return document.activeElement === document.querySelector(".search input")'), { what: 'search focused' });
  await setQuery('groceries');
  await session.waitFor(async () => ((await textOf('.results')) ?? '').includes('Messages'), { what: 'message hit' });
  assert.deepEqual(await texts('.results h3'), ['Messages']);

  await setQuery(' Notes ');
  await session.waitFor(async () => (await texts('.results .chat-hit mark')).length > 0, { what: 'chat hits' });
  assert.deepEqual(await texts('.results .chat-hit mark'), ['Notes', 'notes']);

  await setQuery('work');
  await session.waitFor(async () => (await texts('.results [data-search-index]')).length === 3, { what: 'work hits' });
  await page.shot('search-light');
  const selected = () => js('return document.querySelector(".results .selected")?.closest("[data-search-index]")?.dataset.searchIndex');
  assert.equal(await selected(), '0');
  const box = await session.find('.search input');
  await session.type(box, '\uE013');
  assert.equal(await selected(), '2');
  assert.ok((await textOf('.results [data-search-index="2"]')).includes('call the work phone'));
  await session.type(box, '\uE015');
  assert.equal(await selected(), '0');
  const gets = (await callsOf('get_chat')).length;
  await session.type(box, '\uE007');
  await session.waitFor(async () => (await callsOf('get_chat')).slice(gets).some((a) => a.chatId === 'work'), { what: 'opened by Enter' });

  await setQuery('Protected');
  await session.waitFor(async () => ((await textOf('.results')) ?? '') === 'No matches for "Protected".', { what: 'no placeholder hits' });
  await setQuery('secret');
  await session.waitFor(async () => ((await textOf('.results')) ?? '').includes('No matches'), { what: 'locked chat hidden' });

  // Unlocking sends no sync event and leaves the chats alone; the index is still rebuilt.
  await key('Escape');
  await clickText('.sidebar .chat .name', 'Vault');
  const pin = await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen' });
  await session.type(pin, ' 0042 \uE007');
  await session.waitFor(async () => (await callsOf('unlock_chat')).length === 1 && !(await js('return document.querySelector(".lock-screen")')), { what: 'unlocked' });
  await session.click(await session.find(label('Search')));
  await setQuery('secret');
  await session.waitFor(async () => ((await textOf('.results')) ?? '').includes('secret note'), { what: 'unlocked chat found' });
  assert.deepEqual(await page.violations(), []);
});

test('favourites and reminders list their messages and open the chat', async () => {
  await load();
  await session.waitFor(() => js(`return !!document.querySelector('${label('2 reminders')}')`), { what: 'reminder badge' });
  await session.click(await session.find(label('Favorites')));
  await session.waitFor(async () => (await texts('.sidebar .hit')).length === 2, { what: 'favourites' });
  const favs = await texts('.sidebar .hit');
  assert.ok(favs[0].includes('Work plan') && favs[0].includes('call the work phone'), favs[0]);
  assert.ok(favs[1].includes('Notes') && favs[1].includes('const x = 1;'), favs[1]);
  await page.shot('favorites-light');

  await session.click(await session.find(label('Reminders')));
  await session.waitFor(async () => (await texts('.sidebar .entry')).length === 2, { what: 'reminders' });
  const rows = await texts('.sidebar .entry .preview');
  assert.deepEqual(rows, ['1/2 buy milk', 'Ship it']);
  assert.ok((await texts('.sidebar .entry .when')).every((t) => /\d{4}/.test(t)));
  await page.shot('reminders-light');
  const gets = (await callsOf('get_chat')).length;
  await session.click((await session.findAll('.sidebar .entry'))[0]);
  await session.waitFor(async () => (await page.calls()).slice(0).filter((c) => c.cmd === 'get_chat').length > gets, { what: 'open from reminders' });

  // Ctrl+N from another pane switches to the chats and opens the form there.
  await key('n', { metaKey: true });
  await session.waitFor(() => js('return document.activeElement?.placeholder === "Chat name"'), { what: 'form from reminders' });
  assert.equal(await js(`return document.querySelector('${label('Chats')}').getAttribute('aria-pressed')`), 'true');

  // The dark theme, for the eye.
  await js("document.documentElement.dataset.theme = 'dark'; document.documentElement.style.colorScheme = 'dark'");
  await page.shot('newchat-dark');
  await session.click(await session.find(label('Favorites')));
  await session.waitFor(async () => (await texts('.sidebar .hit')).length === 2, { what: 'favourites dark' });
  await page.shot('favorites-dark');
  await session.click(await session.find(label('Chats')));
  await key('k', { ctrlKey: true });
  await setQuery('work');
  await session.waitFor(async () => (await texts('.results [data-search-index]')).length === 3, { what: 'search dark' });
  await page.shot('search-dark');
  await key('Escape');
  await session.click(await session.find(label('Filter chats')));
  await page.shot('filters-dark');
  assert.deepEqual(await page.violations(), []);
});
