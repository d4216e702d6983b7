// The real desktop binary driven through the platform's WebDriver: the page comes up on the
// application's own scheme, and command rejections come back to it as plain strings.
// Needs VYR_DESKTOP (the binary) and WEBKIT_WEBDRIVER; run on a private display and bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './app.js';

let app;
let session;
let call;
let textOf;
let waitText;

before(async () => {
  app = await startApp();
  ({ session, call, textOf, waitText } = app);
});

after(async () => {
  await app?.stop();
});

test('the page loads on the application scheme', async () => {
  let href = '';
  for (let i = 0; i < 50 && !href.startsWith('vyr://localhost/'); i++) {
    href = await session.execute('return location.href');
    if (!href.startsWith('vyr://localhost/')) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(href, /^vyr:\/\/localhost\//);
  // The page's script, style sheet and fonts are unpacked one by one: the load may still run.
  await session.waitFor(async () => (await session.execute('return document.readyState')) === 'complete',
    { what: 'the page loaded', timeoutMs: 20000 });
});

test('rejections reach the page as their text', async () => {
  const cases = [
    ['no_such_command', {}, 'Command no_such_command not found'],
    ['get_chat', {}, 'invalid args `chatId` for command `get_chat`: command get_chat missing required key chatId'],
  ];
  for (const [cmd, args, text] of cases) {
    const r = await call(cmd, args);
    assert.equal(r.ok, undefined, cmd);
    assert.equal(r.message ?? r.err, text, cmd);
  }
});

test('the interface starts with its chat list and a running status query', async () => {
  await session.waitFor(() => session.find('.sidebar'), { what: 'chat list', timeoutMs: 20000 });
  const status = await call('get_server_status', {});
  assert.equal(typeof status.ok?.status, 'string');
});

test('a new chat takes a typed message and shows it', async () => {
  await session.click(await session.find('.sidebar button.fab'));
  const name = await session.waitFor(() => session.find('.sidebar .create input'), { what: 'new-chat form' });
  await session.type(name, 'Window notes\uE007');
  await waitText('.view .title', 'Window notes', 'the new chat opened');
  await session.type(await session.find('.composer textarea'), 'hello from the window\uE007');
  await waitText('.messages', 'hello from the window', 'the sent message');
});

test('a protected chat locks and opens again with its PIN as typed', async () => {
  const chats = (await call('list_chats', {})).ok;
  const chat = chats.find((c) => c.name === 'Window notes');
  assert.ok(chat, 'the chat made above');
  assert.deepEqual(await call('protect_chat', { chatId: chat.id, pin: ' 1234 ' }), { ok: null });
  assert.deepEqual(await call('lock_chat', { chatId: chat.id }), { ok: null });
  for (const row of await session.findAll('.sidebar .chat'))
    if ((await session.text(row)).includes('Window notes')) await session.click(row);
  const pin = await session.waitFor(() => session.find('.lock-screen input'), { what: 'lock screen', timeoutMs: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; view: ${await textOf('.view')}`); });
  await session.type(pin, ' 1234 \uE007');
  await waitText('.messages', 'hello from the window', 'the unlocked chat');
});

test('a plug-in operation outside the grants is refused with its text', async () => {
  const r = await call('plugin:fs|read_file', { path: '/etc/hostname' });
  assert.equal(r.ok, undefined);
  assert.match(r.message ?? r.err, /^Command plugin:fs\|read_file /);
});
