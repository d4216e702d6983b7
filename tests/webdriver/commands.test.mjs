// Chat and preference commands in the real window: what the page shows after a command and
// what the data folder holds afterwards. Run on a private display and bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { startApp } from './app.js';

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

// A real PNG of `width` x `height` opaque red pixels, so the page can decode it.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([255, 0, 0, 255]).flat())]);
  const pixels = Buffer.concat(Array(height).fill(row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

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

  await session.click(await session.find(selector));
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
