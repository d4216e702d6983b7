import { describe, it, expect, beforeEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { activeChat, activeChatId } from '../state/chatStores.js';
import { editingMessageIds, replyTarget } from '../state/messageStores.js';
import { transcribing, transcriptionErrors } from '../state/mediaStores.js';
import { settings } from '../state/settingsStores.js';
import { reloadActiveChat, selectChat } from '../state/reloads.js';
import { reuseUnchanged, withNewest } from '../state/chatViews.js';
import { installFakeShell, flush } from '../test/fakeShell.js';
import { expiredCount, retentionQuestion, parseTagsText, pinEditorError, isRemoteMessage, DAY_MS } from './chatView.js';
import { attachmentOf, formatRecordingTime, pickRecorderFormat, bytesToBase64, lastOwnTextMessage, takeReplyTarget } from './composer.js';
import { chatImageHashes, viewerIndex, viewerHash, viewerOpen, openImageViewer, stepImageViewer, clampScale, viewerSaveName, safeImageMime } from './viewer.js';
import { setReplyTarget } from './chatLocal.js';
import { startVoiceRecording, stopVoiceRecording, cancelVoiceRecording, recording } from './voiceRecorder.js';

const NOW = 1_800_000_000_000;
const H = (c) => c.repeat(64);

describe('auto-delete', () => {
  const msgs = [
    { createdAt: NOW - 10 * DAY_MS, isStarred: false, reminderAt: null },
    { createdAt: NOW - 10 * DAY_MS, isStarred: false, reminderAt: NOW - 1 }, // past reminder: expires
    { createdAt: NOW - 10 * DAY_MS, isStarred: true, reminderAt: null },
    { createdAt: NOW - 10 * DAY_MS, isStarred: false, reminderAt: NOW + 1 },
    { createdAt: NOW - 1 * DAY_MS, isStarred: false, reminderAt: null },
  ];
  it.each([[7, 2], [14, 0], [365, 0]])('%i days removes %i', (days, n) => expect(expiredCount(msgs, days, NOW)).toBe(n));
  it.each([
    [7, 0, 'Delete messages in this chat older than 7 days? Nothing in this chat is older than that yet. Starred messages and ones with an upcoming reminder are kept.'],
    [30, 1, 'Delete messages in this chat older than 30 days? 1 existing message is already older than that and will be deleted on every device. Starred messages and ones with an upcoming reminder are kept.'],
    [365, 3, 'Delete messages in this chat older than 365 days? 3 existing messages are already older than that and will be deleted on every device. Starred messages and ones with an upcoming reminder are kept.'],
  ])('question for %i days, %i expired', (days, n, text) => expect(retentionQuestion(days, n)).toBe(text));
});

describe('one-line and PIN editors', () => {
  it.each([[' a , ,b,  c  ,', ['a', 'b', 'c']], ['', []], ['  ,  ', []], ['solo', ['solo']]])('tags %j', (text, tags) =>
    expect(parseTagsText(text)).toEqual(tags));
  it.each([
    ['protect', { next: '', confirm: '' }, 'PIN cannot be empty'],
    ['protect', { next: '12', confirm: '13' }, "PINs don't match"],
    ['change', { current: '', next: '1', confirm: '1' }, 'Enter the current PIN'],
    ['protect', { next: '   ', confirm: '   ' }, null],
    ['change', { current: 'x', next: 'ünï', confirm: 'ünï' }, null],
  ])('%s %j', (mode, fields, expected) => expect(pinEditorError(mode, fields)).toBe(expected));
});

describe('message placement', () => {
  it.each([
    [{ authorDeviceId: 'other' }, true, 'me', true],
    [{ authorDeviceId: 'me' }, true, 'me', false],
    [{ authorDeviceId: null }, true, 'me', false],
    [{ authorDeviceId: 'other' }, false, 'me', false],
    // Before the identity loads every authored message counts as another device's.
    [{ authorDeviceId: 'me' }, true, undefined, true],
  ])('%j left=%s own=%s', (m, left, own, expected) => expect(isRemoteMessage(m, left, own)).toBe(expected));
});

describe('reloads reuse unchanged messages', () => {
  beforeEach(() => {
    activeChatId.set(null);
    activeChat.set(null);
  });
  it('keeps the old object for every message whose content is equal', async () => {
    let version = 1;
    const view = () => ({
      metadata: { id: 'c' }, isUnlocked: true,
      messages: [
        { id: 'a', content: [{ spans: [{ text: 'same' }] }], reactions: [] },
        { id: 'b', content: [{ spans: [{ text: `v${version}` }] }], reactions: [] },
      ],
    });
    installFakeShell({ get_chat: view });
    activeChatId.set('c');
    await reloadActiveChat();
    const [a1, b1] = get(activeChat).messages;
    version = 2;
    await reloadActiveChat();
    const [a2, b2] = get(activeChat).messages;
    expect([a2 === a1, b2 === b1, b2.content[0].spans[0].text]).toEqual([true, false, 'v2']);
    // Messages that moved (one came before them) are found by id; one key more or less is a change.
    const copy = (m) => JSON.parse(JSON.stringify(m));
    const moved = reuseUnchanged({ messages: [a2, b2] }, { messages: [{ id: 'new' }, copy(a2), { ...copy(b2), extra: null }] }).messages;
    expect([moved[1] === a2, moved[2] === b2]).toEqual([true, false]);
    // Another chat's reload never borrows these objects.
    expect(reuseUnchanged({ messages: [a1] }, { messages: [{ ...a1, reactions: ['👍'] }] }).messages[0]).not.toBe(a1);
  });
});

describe('the newest messages of a reload beside the held whole chat', () => {
  const ids = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ id: `m${from + i}` }));
  const whole = { metadata: { id: 'c', isProtected: true }, isUnlocked: true, messages: ids(5) };
  const head = (extra = {}, older = 3) => ({ metadata: { id: 'c', isProtected: true }, isUnlocked: true, messages: ids(3, older), olderMessages: older, ...extra });
  it.each([
    ['another chat shown: the reply as it is', { ...whole, metadata: { id: 'd' } }, head(), 'head'],
    ['only newest messages shown: the reply as it is', { ...whole, olderMessages: 2 }, head(), 'head'],
    ['locked meanwhile: the whole chat only', whole, head({ isUnlocked: false }), null],
    ['protection turned off meanwhile: the whole chat only', whole, head({ metadata: { id: 'c', isProtected: false } }), null],
    ['an older message gone: the whole chat only', whole, head({ olderMessages: 2 }), null],
  ])('%s', (_, shown, reply, expected) => expect(withNewest(shown, reply)).toBe(expected === 'head' ? reply : expected));
  it('two new messages: the held older ones, then the reply\'s', () => {
    const merged = withNewest(whole, head());
    expect([merged.messages.map((m) => m.id), merged.messages[0] === whole.messages[0], 'olderMessages' in merged])
      .toEqual([['m0', 'm1', 'm2', 'm3', 'm4', 'm5'], true, false]);
  });
});

describe('composer rules', () => {
  it.each([
    ['/home/u/Photo.JPG', { name: 'Photo.JPG', ext: 'jpg', isImage: true }],
    ['C:\\docs\\archive.tar.gz', { name: 'archive.tar.gz', ext: 'gz', isImage: false }],
    ['/tmp/README', { name: 'README', ext: '', isImage: false }],
    ['/tmp/dir/', { name: 'File', ext: '', isImage: false }],
    ['pic.webp', { name: 'pic.webp', ext: 'webp', isImage: true }],
  ])('attachment %s', (path, expected) => expect(attachmentOf(path)).toEqual(expected));
  it.each([[7000, '0:07'], [65000, '1:05'], [4500000, '75:00'], [999, '0:00']])('recording time %i', (ms, text) =>
    expect(formatRecordingTime(ms)).toBe(text));
  it('takes the first recorder format the view supports', () => {
    expect(pickRecorderFormat((f) => f.startsWith('audio/webm'))).toBe('audio/webm;codecs=opus');
    expect(pickRecorderFormat(() => false)).toBe(null);
    expect(pickRecorderFormat(() => { throw new Error('x'); })).toBe(null);
  });
  it('base64 of long input matches the standard encoding', () => {
    const bytes = Uint8Array.from({ length: 100001 }, (_, i) => (i * 7) & 255);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
  it('ArrowUp edits the last text written here or without an author', () => {
    const msgs = [
      { id: '1', type: 'TEXT', authorDeviceId: null },
      { id: '2', type: 'TEXT', authorDeviceId: 'me' },
      { id: '3', type: 'VOICE', authorDeviceId: 'me' },
      { id: '4', type: 'TEXT', authorDeviceId: 'other' },
    ];
    expect(lastOwnTextMessage(msgs, 'me')?.id).toBe('2');
    expect(lastOwnTextMessage(msgs.slice(0, 1), 'me')?.id).toBe('1');
    expect(lastOwnTextMessage(msgs.slice(2), 'me')).toBe(null);
  });
  it('a send uses up the target; a target of another chat is not sent', () => {
    setReplyTarget('a', { id: 'm1' });
    expect([takeReplyTarget('a'), get(replyTarget)]).toEqual(['m1', null]);
    setReplyTarget('a', { id: 'm1' });
    expect(takeReplyTarget('b')).toBe(null);
  });
});

describe('image viewer', () => {
  const img = (id, ref, type = 'IMAGE') => ({ id, type, content: [], imageFiles: ref ? [ref] : [] });
  beforeEach(() => {
    activeChat.set({ metadata: { id: 'c' }, messages: [
      img('1', `images/${H('a')}.jpg`), img('2', 'legacy.jpg'), img('3', `images/${H('b')}.jpg`, 'TEXT'), img('4', `images/${H('c')}.jpg`),
    ] });
    viewerIndex.set(-1);
  });
  it('lists the hashes of image messages only, and never wraps', () => {
    expect(get(chatImageHashes)).toEqual([H('a'), H('c')]);
    openImageViewer(H('b'));
    expect(get(viewerOpen)).toBe(false);
    openImageViewer(H('c'));
    stepImageViewer(1);
    expect([get(viewerIndex), get(viewerHash)]).toEqual([1, H('c')]);
    stepImageViewer(-1);
    stepImageViewer(-1);
    expect(get(viewerIndex)).toBe(0);
  });
  it('closes on another chat or none; a removed image leaves the index past the list', () => {
    openImageViewer(H('c'));
    activeChat.update((v) => ({ ...v, messages: v.messages.slice(0, 1) }));
    expect([get(viewerOpen), get(viewerHash)]).toEqual([true, null]);
    activeChat.set({ metadata: { id: 'other' }, messages: [] });
    expect(get(viewerIndex)).toBe(-1);
  });
  it('keeps showing its image when older images join the list before it', () => {
    const { messages } = get(activeChat);
    activeChat.set({ metadata: { id: 'c' }, messages: messages.slice(3) });
    openImageViewer(H('c'));
    activeChat.set({ metadata: { id: 'c' }, messages });
    expect([get(viewerIndex), get(viewerHash)]).toEqual([1, H('c')]);
  });
  it('zoom bounds and the proposed file name', () => {
    let scale = 1;
    for (let i = 0; i < 40; i++) scale = clampScale(scale * 1.15);
    expect(scale).toBe(8);
    for (let i = 0; i < 80; i++) scale = clampScale(scale / 1.15);
    expect(scale).toBe(0.1);
    expect(viewerSaveName(H('a'), 'png')).toBe('vyr-image-aaaaaaaa.png');
  });
  it.each([['image/png', true], ['image/svg+xml', true], ['text/html', false], ['image/png;base64,x', false], ['image/png"', false], [null, false]])(
    'image type %j is usable: %s', (mime, ok) => expect(safeImageMime(mime)).toBe(ok));
});

// A stand-in recorder: start, stop, and one chunk of the given bytes.
function fakeMedia(bytes = [1, 2, 3]) {
  const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
  class Recorder {
    static isTypeSupported = (f) => f === 'audio/webm';
    constructor(stream, opts) { this.mimeType = opts?.mimeType ?? ''; this.state = 'inactive'; }
    start() { this.state = 'recording'; }
    stop() {
      this.state = 'inactive';
      if (bytes.length) this.ondataavailable({ data: new Blob([Uint8Array.from(bytes)]) });
      this.onstop();
    }
  }
  return { media: { getUserMedia: async () => ({ getTracks: () => tracks }) }, Recorder, tracks };
}

describe('voice recording', () => {
  let shell, hooks, sending, error, clock;
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    shell = installFakeShell({
      author_send_voice: 'voice-1',
      author_transcribe_voice: () => { throw 'no model'; },
      get_chat: ({ chatId }) => ({ metadata: { id: chatId }, messages: [] }),
    });
    sending = false;
    error = null;
    clock = 1000;
    hooks = { isSending: () => sending, setSending: (v) => (sending = v), setError: (v) => (error = v), now: () => clock };
    editingMessageIds.set(new Set());
    replyTarget.set(null);
    settings.set({ transcriptionEnabled: false });
  });
  const sent = () => shell.calls.filter((c) => c.cmd === 'author_send_voice').map((c) => c.args);
  const settle = async () => { for (let i = 0; i < 5; i++) await flush(); };

  it('goes to the chat it started in with that chat\'s reply target, after a switch', async () => {
    activeChatId.set('a');
    setReplyTarget('a', { id: 'm1' });
    const { media, Recorder, tracks } = fakeMedia([104, 105]);
    await startVoiceRecording('a', hooks, media, Recorder);
    expect(get(recording)).toBe(true);
    await selectChat('b');
    setReplyTarget('b', { id: 'other' });
    clock = 66000;
    stopVoiceRecording();
    await settle();
    expect(sent()).toEqual([{ chatId: 'a', bytesB64: 'aGk=', durationMs: 65000, replyToId: 'm1' }]);
    expect([get(recording), tracks[0].stopped, get(replyTarget)?.message.id, sending]).toEqual([false, true, 'other', false]);
  });

  it('a reply cancelled while recording in the same chat is not sent', async () => {
    activeChatId.set('a');
    setReplyTarget('a', { id: 'm1' });
    const { media, Recorder } = fakeMedia();
    await startVoiceRecording('a', hooks, media, Recorder);
    replyTarget.set(null);
    stopVoiceRecording();
    await settle();
    expect(sent()[0].replyToId).toBe(null);
  });

  it.each([
    ['cancel', [1, 2], () => cancelVoiceRecording()],
    ['an empty recording', [], () => stopVoiceRecording()],
  ])('%s sends nothing and releases the microphone', async (_, bytes, end) => {
    activeChatId.set('a');
    const { media, Recorder, tracks } = fakeMedia(bytes);
    await startVoiceRecording('a', hooks, media, Recorder);
    end();
    await settle();
    expect([sent().length, tracks[0].stopped, get(recording)]).toEqual([0, true, false]);
  });

  it('a refused microphone shows its error; transcription failures go to the bubble', async () => {
    await startVoiceRecording('a', hooks, { getUserMedia: async () => { throw new Error('NotAllowedError'); } }, fakeMedia().Recorder);
    expect(error).toBe('microphone permission denied');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    settings.set({ transcriptionEnabled: true });
    const { media, Recorder } = fakeMedia();
    await startVoiceRecording('a', hooks, media, Recorder);
    stopVoiceRecording();
    await settle();
    expect(shell.commands().filter((c) => c.startsWith('author_'))).toEqual(['author_send_voice', 'author_transcribe_voice']);
    expect([get(transcriptionErrors)['voice-1'], get(transcribing).has('voice-1')]).toEqual(['no model', false]);
  });
});
