// Browser flows against the built page in headless Chromium with the fake
// bridge. VYR_WEB_DIST names the build output (default web-ui/dist);
// VYR_SCREENSHOT_DIR, when set, receives a PNG of each main screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.js';

let browser, session, server;

before(async () => {
  browser = await openBrowser();
  ({ session, server } = browser);
});

after(async () => {
  await browser?.close();
});

const calls = () => browser.calls();
const violations = () => browser.violations();
const textOf = (css) => browser.textOf(css);
const shot = (name) => browser.shot(name);

async function load() {
  await session.navigate(server.url);
  await session.waitFor(() => textOf('.sidebar'), { what: 'chat list' });
  await session.waitFor(async () => (await textOf('.sidebar')).includes('Notes'), { what: 'chats loaded' });
}

async function openChat(name) {
  const rows = await session.findAll('.sidebar .chat');
  for (const row of rows) if ((await session.text(row)).includes(name)) return session.click(row);
  throw new Error(`no chat ${name}`);
}


test('start-up loads the six lists, reads the server status and breaks no policy', async () => {
  await load();
  const cmds = (await calls()).map((c) => c.cmd);
  for (const c of ['list_chats', 'list_pairings', 'list_peers', 'get_settings', 'get_device_identity', 'list_lan_ips', 'get_advertised_host', 'get_server_status'])
    assert.ok(cmds.includes(c), c);
  assert.equal(await session.execute("return document.querySelector('.dot').className.includes('running')"), true);
  assert.equal(await session.execute('return document.documentElement.dataset.theme'), 'light');
  assert.deepEqual(await violations(), []);
});

test('message text, colours and links stay inert; links go to the shell', async () => {
  await load();
  await openChat('Notes');
  await session.waitFor(() => textOf('.messages'), { what: 'messages' });
  await shot('chat-light');
  assert.ok((await textOf('.messages')).includes('<img src=x onerror="window.__pwned=1">'));
  assert.equal(await session.execute('return window.__pwned === undefined && document.querySelectorAll(".messages .rt img").length'), 0);
  const styles = await session.execute('return [...document.querySelectorAll(".messages .rt span")].map(s => s.getAttribute("style")).filter(Boolean)');
  assert.ok(styles.every((s) => !s.includes('url(')), styles.join(' | '));
  assert.ok(styles.some((s) => s.includes('color: rgb(22, 163, 74)')), 'a plain colour applies');
  const bubbleVar = await session.execute("return [...document.querySelectorAll('.bubble')].map(b => b.style.getPropertyValue('--bubble-mine')).join('')");
  assert.equal(bubbleVar, '');
  const anchors = await session.execute('return [...document.querySelectorAll(".messages a")].map(a => a.textContent)');
  assert.deepEqual(anchors, ['the docs']);
  const link = await session.find('.messages a');
  await session.click(link);
  await session.waitFor(async () => (await calls()).some((c) => c.cmd === 'plugin:shell|open'), { what: 'shell open' });
  assert.deepEqual((await calls()).find((c) => c.cmd === 'plugin:shell|open').args, { path: 'https://example.org/docs' });
  assert.equal(await session.execute('return location.href'), server.url);
  assert.deepEqual(await violations(), []);
});

test('the composer sends parsed blocks with a null reply target', async () => {
  await load();
  await openChat('Notes');
  const box = await session.waitFor(() => session.find('.composer textarea'), { what: 'composer' });
  await session.type(box, '**hi** there\uE007');
  await session.waitFor(async () => (await calls()).some((c) => c.cmd === 'author_send_message'), { what: 'send' });
  const sent = (await calls()).find((c) => c.cmd === 'author_send_message').args;
  assert.deepEqual(Object.keys(sent), ['chatId', 'content', 'replyToId']);
  assert.equal(sent.replyToId, null);
  assert.deepEqual(sent.content.map((b) => [b.type, b.spans.map((s) => [s.text, s.bold])]), [['PARAGRAPH', [['hi', true], [' there', false]]]]);
  await session.waitFor(async () => (await textOf('.messages')).includes('hi there'), { what: 'new bubble' });
});

test('the lock screen sends the PIN as typed and then shows the chat', async () => {
  await load();
  await openChat('Vault');
  const pin = await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen' });
  await shot('lock-light');
  await session.type(pin, ' 0042 \uE007');
  await session.waitFor(async () => ((await textOf('.messages')) ?? '').includes('secret note'), { what: 'unlocked chat' });
  assert.equal((await calls()).find((c) => c.cmd === 'unlock_chat').args.pin, ' 0042 ');
});

test('a chat locked while a reload of it is on its way shows its lock screen when opened again', async () => {
  await load();
  await openChat('Vault');
  await session.type(await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen' }), ' 0042 \uE007');
  await session.waitFor(async () => ((await textOf('.messages')) ?? '').includes('secret note'), { what: 'unlocked chat' });
  // Reads of the chat are answered while it is open, but their replies are held back.
  await session.execute(`const vyr = window.webkit.messageHandlers.vyr;
    const post = vyr.postMessage.bind(vyr);
    window.__held = [];
    window.__holding = true;
    vyr.postMessage = (m) => {
      const reply = post(m);
      if (!window.__holding || m?.cmd !== 'get_chat' || m.args?.chatId !== 'vault') return reply;
      return new Promise((resolve) => window.__held.push(() => resolve(reply)));
    };
    window.__bridge.emit('sync-event', { kind: 'event-authored', chatId: 'vault', eventId: 'e' });`);
  await session.waitFor(() => session.execute('return window.__held.length > 0'), { what: 'a held read' });
  // The chat is locked by a command; opening it again reads it locked.
  await session.execute(`window.__holding = false;
    const views = window.__fixtures.views;
    views.vault = { ...views.vault, isUnlocked: false, messages: [] };`);
  await openChat('Vault');
  await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen again' });
  // The older replies land last and must not bring the messages back.
  await session.executeAsync(`const done = arguments[arguments.length - 1];
    for (const release of window.__held) release();
    setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0);`);
  assert.equal(await session.execute('return document.querySelector(".lock-screen input") !== null'), true);
  assert.equal(await textOf('.messages'), null);
});

test('devices show the pairing QR as an image and the dark theme applies', async () => {
  await load();
  await session.click(await session.find('.settings-btn'));
  const tabs = await session.findAll('.tab');
  for (const t of tabs) if ((await session.text(t)) === 'Sync') await session.click(t);
  const src = await session.waitFor(() => session.execute('const i = document.querySelector(".qr img"); return i && i.getAttribute("src")'), { what: 'qr' });
  assert.match(src, /^data:image\/svg\+xml;charset=utf-8,/);
  assert.equal(await session.execute('return document.querySelector(".qr img").naturalWidth > 0'), true);
  await shot('devices-light');
  for (const t of await session.findAll('.tab')) if ((await session.text(t)) === 'Interface') await session.click(t);
  for (const b of await session.findAll('.seg button')) if ((await session.text(b)) === 'Dark') await session.click(b);
  await session.waitFor(async () => (await session.execute('return document.documentElement.dataset.theme')) === 'dark', { what: 'dark theme' });
  assert.equal((await calls()).find((c) => c.cmd === 'update_settings').args.settings.theme, 'dark');
  await shot('settings-dark');
  await session.click(await session.find('.back'));
  await openChat('Notes');
  await session.waitFor(() => textOf('.messages'), { what: 'messages' });
  await shot('chat-dark');
  await openChat('A very long');
  await session.waitFor(async () => ((await textOf('.messages')) ?? '').includes('مرحبا'), { what: 'long chat' });
  await shot('long-dark');
  assert.deepEqual(await violations(), []);
});

test('search finds message text and opens its chat; a locked chat shows no messages', async () => {
  await load();
  await session.click(await session.find('button[aria-label="Search"]'));
  const box = await session.waitFor(() => session.find('.search input'), { what: 'search row' });
  await session.type(box, 'docs');
  await session.waitFor(async () => ((await textOf('.results')) ?? '').includes('Read the docs'), { what: 'search hit' });
  const setQuery = (q) => session.execute(`const i = document.querySelector('.search input'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }));`, [q]);
  await setQuery('secret');
  await session.waitFor(async () => ((await textOf('.results')) ?? '').includes('No matches'), { what: 'no locked hits' });
  await setQuery('groceries');
  const hit = await session.waitFor(() => session.find('.results .hit'), { what: 'hit' });
  await session.click(hit);
  await session.waitFor(async () => ((await textOf('.view .title')) ?? '') === 'Notes', { what: 'opened chat' });
});
