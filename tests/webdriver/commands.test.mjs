// Chat and preference commands in the real window: what the page shows after a command and
// what the data folder holds afterwards. Run on a private display and bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './app.js';
import { png } from './media.js';

let app;
let session;

before(async () => {
  app = await startApp();
  ({ session } = app);
  await session.waitFor(() => session.find('.sidebar'), { what: 'chat list', timeoutMs: 20000 });
});

after(async () => {
  await app?.stop();
});

async function createChatInWindow(name) {
  await session.click(await session.find('.sidebar button.fab'));
  const input = await session.waitFor(() => session.find('.sidebar .create input'), { what: 'new-chat form' });
  await session.type(input, `${name}\uE007`);
  await app.waitText('.view .title', name, 'the new chat opened');
  const chat = (await app.call('list_chats', {})).ok.find((c) => c.name === name);
  assert.ok(chat, `${name} is listed`);
  return chat.id;
}

test('an image sent from a local PNG path shows in its message and is held by the chat', async () => {
  const chatId = await createChatInWindow('Pictures');
  const bytes = png(3, 2);
  const path = join(app.home, 'red dot.png');
  writeFileSync(path, bytes);
  const hash = createHash('sha256').update(bytes).digest('hex');

  assert.deepEqual(await app.call('author_send_image', { chatId, sourcePath: path, replyToId: null }), { ok: null });

  const view = (await app.call('get_chat', { chatId })).ok;
  assert.equal(view.messages.length, 1);
  const [message] = view.messages;
  assert.equal(message.type, 'IMAGE');
  assert.equal(message.content[0].spans[0].inlineImage, `images/${hash}.jpg`);

  // The bubble draws the stored bytes themselves, decoded to the picture's size.
  const size = await session.waitFor(
    () => session.execute(
      `const img = document.querySelector('.messages .image-btn img');
       return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight, img.src] : null;`),
    { what: 'the image in its message', timeoutMs: 20000 },
  );
  assert.deepEqual(size.slice(0, 2), [3, 2]);
  assert.equal(size[2], `data:image/jpeg;base64,${bytes.toString('base64')}`);
});

test('a preference switched in the settings page is written to the preferences file', async () => {
  const file = join(app.dataDir, 'desktop_prefs.json');
  await session.click(await session.find('.settings-btn'));
  await app.clickText('.settings .tab', 'General');
  const selector = '.settings input[aria-label="Confirm before deleting"]';
  await session.waitFor(() => session.execute('const e = document.querySelector(arguments[0]); return e && !e.disabled;', [selector]),
    { what: 'the preferences loaded', timeoutMs: 20000 });
  assert.equal(await session.execute('return document.querySelector(arguments[0]).checked', [selector]), true);

  // Where a person clicks: the middle of the drawn switch, over which its checkbox lies unseen.
  await session.click(await session.find('.settings .switch:has(input[aria-label="Confirm before deleting"])'));
  const saved = await session.waitFor(() => {
    try {
      const prefs = JSON.parse(readFileSync(file, 'utf8'));
      return prefs.askBeforeDeleting === false ? prefs : null;
    } catch {
      return null; // not written yet
    }
  }, { what: 'the preferences file', timeoutMs: 20000 });
  // Only the switched key changed; the file and the command agree.
  assert.equal(saved.askCloseToTray, true);
  assert.equal(saved.autoBackupRetention, 10);
  assert.deepEqual((await app.call('get_desktop_prefs', {})).ok, saved);
});
