import { describe, it, expect, beforeEach, vi } from 'vitest';
import { createApi, blobHashFromFileName } from './api.js';
import { invoke, listen, receive, connect, resetListenersForTest, RECEIVER_NAME } from './transport.js';
import { installFakeShell } from '../test/fakeShell.js';

function recordingApi() {
  const calls = [];
  const api = createApi({
    invoke: (cmd, args) => (calls.push({ cmd, args }), Promise.resolve(null)),
    listen: (event, handler) => (calls.push({ event, handler }), Promise.resolve(() => {})),
  });
  return { api, calls };
}

describe('api argument shapes', () => {
  const H = 'a'.repeat(64);
  it.each([
    ['authorSendMessage', ['c1', []], 'author_send_message', { chatId: 'c1', content: [], replyToId: null }],
    ['authorSendText', ['c1', 'hi'], 'author_send_text', { chatId: 'c1', text: 'hi', replyToId: null }],
    ['authorEditBlocks', ['c', 'm', []], 'author_edit_text', { chatId: 'c', messageId: 'm', blocks: [] }],
    ['authorUpdateChatMeta', ['c', { isPinned: true }], 'author_update_chat_meta',
      { chatId: 'c', name: null, isPinned: true, isArchived: null, tags: null, remoteMessagesOnLeft: null, retentionDays: null }],
    ['authorUpdateChatMeta', ['c', { isArchived: false }], 'author_update_chat_meta',
      { chatId: 'c', name: null, isPinned: null, isArchived: false, tags: null, remoteMessagesOnLeft: null, retentionDays: null }],
    ['downloadBlobAnyway', [H], 'download_blob_anyway', { hash: H, mediaType: 'file' }],
    ['cancelBlobDownload', [H], 'cancel_blob_download', { hash: H, mediaType: 'file' }],
    ['authorSetReminder', ['c', 'm', null], 'author_set_reminder', { chatId: 'c', messageId: 'm', reminderAt: null }],
    ['authorSendVoice', ['c', 'AAAA', 1200], 'author_send_voice', { chatId: 'c', bytesB64: 'AAAA', durationMs: 1200, replyToId: null }],
    ['authorSendFile', ['c', '/p', 'n'], 'author_send_file', { chatId: 'c', sourcePath: '/p', displayName: 'n', replyToId: null }],
    ['listChats', [], 'list_chats', {}],
    ['changeChatPin', ['c', '1', '2'], 'change_chat_pin', { chatId: 'c', oldPin: '1', newPin: '2' }],
  ])('%s sends %s', async (member, args, cmd, expected) => {
    const { api, calls } = recordingApi();
    await api[member](...args);
    expect(calls).toEqual([{ cmd, args: expected }]);
    expect(Object.keys(calls[0].args)).toEqual(Object.keys(expected));
  });

  it('covers all 73 commands plus the two subscriptions', () => {
    const { api } = recordingApi();
    expect(Object.keys(api)).toHaveLength(75);
  });
});

describe('blobHashFromFileName', () => {
  const hex = '0123456789abcdef'.repeat(4);
  it.each([
    [`voice/${hex}.m4a`, hex],
    [`images/${hex}.jpg`, hex],
    [hex, hex],
    [`voice/${hex.toUpperCase()}.m4a`, null],
    [`voice/${hex.slice(1)}.m4a`, null],
    [`voice/.${hex}`, null],
    ['voice/not-a-hash.m4a', null],
    ['', null],
    [null, null],
  ])('%s -> %s', (ref, expected) => expect(blobHashFromFileName(ref)).toBe(expected));
});

describe('transport', () => {
  beforeEach(() => resetListenersForTest());

  it('posts {cmd, args} and rejects with the plain error text', async () => {
    const shell = installFakeShell({ get_chat: ({ chatId }) => ({ id: chatId }), bad: () => { throw new Error('chat not found'); } });
    await expect(invoke('get_chat', { chatId: 'x' })).resolves.toEqual({ id: 'x' });
    await expect(invoke('bad')).rejects.toBe('chat not found');
    await expect(invoke('missing')).rejects.toBe('unknown command missing');
    expect(shell.calls[0]).toEqual({ cmd: 'get_chat', args: { chatId: 'x' } });
  });

  it('installs the receiver before saying ready', () => {
    const scope = {};
    const order = [];
    scope.webkit = { messageHandlers: { vyr: { postMessage: (m) => (order.push([m, typeof scope[RECEIVER_NAME]]), Promise.resolve()) } } };
    connect(scope);
    expect(order).toEqual([[{ ready: true }, 'function']]);
  });

  it('hands listeners the payload, drops unheard events and survives malformed ones', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    receive({ event: 'sync-event', payload: { kind: 'early' } });
    const seen = [];
    const off = await listen('sync-event', (p) => seen.push(p));
    const thrower = await listen('sync-event', () => { throw new Error('boom'); });
    for (const bad of [null, 42, 'not json', '{"event":5}', { payload: 1 }]) expect(() => receive(bad)).not.toThrow();
    receive(JSON.stringify({ event: 'sync-event', id: 2, payload: { kind: 'a' } }));
    receive({ event: 'sync-event', id: 3, payload: { kind: 'b' } });
    off();
    thrower();
    receive({ event: 'sync-event', id: 4, payload: { kind: 'c' } });
    expect(seen).toEqual([{ kind: 'a' }, { kind: 'b' }]);
    warn.mockRestore();
  });
});
