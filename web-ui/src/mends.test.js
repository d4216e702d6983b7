// Faults the page guards against, one group each.
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { installFakeShell } from './test/fakeShell.js';
import { activeChatId } from './state/chatStores.js';
import { editingMessageIds, replyTarget } from './state/messageStores.js';
import { closePromptOpen, trayIconShown } from './state/windowStores.js';
import { selectChat } from './state/reloads.js';
import { safeCssColor, dataUrl } from './richtext/richtext.js';
import { chatLocal, onChatSwitch, pinAcceptable, setReplyTarget, replyIdFor } from './chats/chatLocal.js';
import { limitMbToBytes, setDesktopPref, desktopPrefsLoaded } from './settings/prefs.js';
import { searchCacheKey, buildSearchIndex } from './chats/search.js';
import { addPeerFromText, qrImageSrc } from './settings/devices.js';
import { onCloseRequested } from './frame/closeHandling.js';

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : [path];
  });
}

describe('no text is inserted as HTML', () => {
  it('no component uses {@html} or innerHTML', () => {
    const offenders = sources('src')
      .filter((p) => /\.(svelte|js)$/.test(p) && !p.endsWith('.test.js'))
      .filter((p) => /\{@html|innerHTML|outerHTML|insertAdjacentHTML/.test(readFileSync(p, 'utf8')));
    expect(offenders).toEqual([]);
  });
  it('the pairing QR becomes an image address, never markup', () => {
    expect(qrImageSrc('<svg viewBox="0 0 1 1"><rect/></svg>')).toMatch(/^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
    expect(qrImageSrc('<img src=x onerror=alert(1)>')).toBe(null);
    expect(qrImageSrc('')).toBe(null);
  });
});

describe('peer-supplied colours and image data', () => {
  const supports = (_, v) => !/nonsense/.test(v);
  it.each([
    ['#ff0000', '#ff0000'], ['rebeccapurple', 'rebeccapurple'], ['rgb(1, 2, 3)', 'rgb(1, 2, 3)'],
    ['red; background: url(https://x)', null], ['url(https://x)', null], ['red}body{display:none', null],
    ['nonsense', null], ['', null], [null, null], [42, null], ['red /* x */', null],
  ])('colour %j', (value, expected) => expect(safeCssColor(value, supports)).toBe(expected));
  it.each([['QUJD', 'data:image/jpeg;base64,QUJD'], ['QUI=', 'data:image/jpeg;base64,QUI='], ['QU"onerror=', null], ['QUJ', null], ['', null], [null, null]])(
    'image data %j', (b64, expected) => expect(dataUrl('image/jpeg', b64)).toBe(expected));
});

describe('a chat switch resets what belongs to the old chat', () => {
  beforeEach(() => installFakeShell({ get_chat: ({ chatId }) => ({ metadata: { id: chatId }, messages: [] }) }));
  it('closes the editors and clears the unlock field and its error', () => {
    chatLocal.set({ metaMode: 'rename', metaText: 'x', pinMode: 'change', pinCurrent: '1', pinNew: '2', pinConfirm: '2',
      pinError: "PINs don't match", unlockPin: '12', unlockError: 'Wrong PIN' });
    onChatSwitch();
    expect(get(chatLocal)).toEqual({ metaMode: null, metaText: '', pinMode: null, pinCurrent: '', pinNew: '', pinConfirm: '',
      pinError: '', unlockPin: '', unlockError: '' });
  });
  it('the reply target is cleared by a switch and never sent to another chat', async () => {
    activeChatId.set('a');
    editingMessageIds.set(new Set());
    setReplyTarget('a', { id: 'm1' });
    // A voice note recorded in chat a but finished after the switch keeps a's target.
    const recordedIn = 'a';
    const replyForVoice = replyIdFor(recordedIn);
    expect(replyIdFor('b')).toBe(null);
    await selectChat('b');
    expect([get(replyTarget), replyForVoice]).toEqual([null, 'm1']);
  });
});

describe('PINs', () => {
  it.each([[' 12 ', true], ['0', true], ['ünï', true], ['', false], [null, false]])('lock screen accepts %j: %s', (pin, ok) =>
    expect(pinAcceptable(pin)).toBe(ok));
});

describe('download limit', () => {
  it.each([[1.5, 2 * 1048576], [100, 104857600], [0.4, 0], [-1, null], ['x', null]])('%s MB', (mb, bytes) =>
    expect(limitMbToBytes(mb)).toBe(bytes));
});

describe('setDesktopPref overlays only its key on a fresh read', () => {
  it('keeps what was written meanwhile', async () => {
    let stored = { askBeforeDeleting: true, lastAutoBackupAt: 1 };
    const shell = installFakeShell({
      get_desktop_prefs: () => stored,
      update_desktop_prefs: ({ prefs }) => (stored = prefs),
    });
    expect(get(desktopPrefsLoaded)).toBe(false);
    stored = { ...stored, lastAutoBackupAt: 99 };
    await setDesktopPref('askBeforeDeleting', false);
    expect(stored).toEqual({ askBeforeDeleting: false, lastAutoBackupAt: 99 });
    expect(shell.commands()).toEqual(['get_desktop_prefs', 'update_desktop_prefs']);
  });
});

describe('search keeps nothing of a locked chat', () => {
  it('the cache key changes with the lock state', () => {
    const chats = [{ id: 'p', isProtected: true, lastMessageAt: 5 }];
    expect(searchCacheKey(chats, null, new Set(['p']))).not.toBe(searchCacheKey(chats, null, new Set()));
  });
  it('messages of a locked chat are not indexed', async () => {
    const views = {
      open: { metadata: { id: 'open', isProtected: false }, isUnlocked: true, messages: [{ id: 'm', content: [{ spans: [{ text: 'hello' }] }] }] },
      locked: { metadata: { id: 'locked', isProtected: true }, isUnlocked: false, messages: [{ id: 'x', content: [{ spans: [{ text: 'placeholder' }] }] }] },
    };
    const index = await buildSearchIndex([{ id: 'open', name: 'Open' }, { id: 'locked', name: 'Locked' }], async (id) => views[id]);
    expect(index.map((e) => [e.chat.id, e.message.id])).toEqual([['open', 'm']]);
  });
});

describe('the pairing payload never reaches the console', () => {
  it('a failed add reports the error text only', async () => {
    const secret = '{"v":1,"deviceId":"d","secret":"S3CRET"}';
    installFakeShell({ add_peer: () => { throw 'already syncing with that device'; }, list_peers: [] });
    const spies = ['log', 'warn', 'error', 'info', 'debug'].map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    const result = await addPeerFromText(secret);
    expect(result).toEqual({ ok: false, error: 'already syncing with that device' });
    for (const spy of spies) {
      expect(JSON.stringify(spy.mock.calls)).not.toContain('S3CRET');
      spy.mockRestore();
    }
  });
});

describe('closing to the tray without a tray icon', () => {
  it('the close request tells the dialog whether a tray icon can bring the window back', async () => {
    installFakeShell();
    for (const [payload, shown] of [[{ trayIcon: false }, false], [{ trayIcon: true }, true], [null, true]]) {
      closePromptOpen.set(false);
      await onCloseRequested(payload);
      expect(get(closePromptOpen)).toBe(true);
      expect(get(trayIconShown)).toBe(shown);
    }
  });
});
