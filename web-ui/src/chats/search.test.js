import { describe, it, expect, beforeEach } from 'vitest';
import { chats, unlockedChats } from '../state/chatStores.js';
import { lastSyncEvent } from '../state/syncStores.js';
import {
  searchIndexCache, searchCacheKey, buildSearchIndex, loadSearchIndex, searchHits, searchableText, displayText,
  highlightPieces, readableEntries, wrapIndex,
} from './search.js';

const para = (...texts) => ({ type: 'PARAGRAPH', spans: texts.map((text) => ({ text })) });
const msg = (id, createdAt, extra = {}) => ({ id, type: 'TEXT', content: [], transcript: null, checklistItems: [], fileAttachments: [], createdAt, ...extra });
const chat = (id, extra = {}) => ({ id, name: id, isProtected: false, isArchived: false, profileId: '', profileName: '', lastMessagePreview: null, ...extra });

describe('searchable and display text', () => {
  it.each([
    ['text blocks and transcript', msg('1', 0, { content: [para('a', 'b'), para('c')], transcript: 't' }), 'ab c t', 'ab c t'],
    ['checklist items, then transcript', msg('1', 0, { type: 'CHECKLIST', checklistItems: [{ text: 'x' }, { text: 'y' }], transcript: 'said' }), 'x y said', 'x y'],
    ['voice with transcript only', msg('1', 0, { type: 'VOICE', transcript: 'hello there' }), 'hello there', 'hello there'],
    ['voice without anything', msg('1', 0, { type: 'VOICE' }), '', ''],
    ['file names are not searched', msg('1', 0, { type: 'FILE', fileAttachments: [{ name: 'report.pdf' }] }), '', ''],
    ['nulls where lists and texts belong', msg('1', 0, { content: [null, { spans: null }, { spans: [{ text: null }, { text: 'x' }] }], checklistItems: null }), '  x', '  x'],
    ['a checklist of nulls', msg('1', 0, { type: 'CHECKLIST', checklistItems: null, transcript: null }), '', ''],
  ])('%s', (_, m, searchable, display) => {
    expect(searchableText(m)).toBe(searchable);
    expect(displayText(m)).toBe(display);
  });
});

describe('matching', () => {
  const chats = [
    chat('n', { name: 'notes', lastMessagePreview: 'alpha' }),
    chat('w', { name: 'Work', profileId: 'p', profileName: 'Job', isArchived: true }),
    chat('ab', { name: 'a b' }),
    chat('nameless', { name: null }),
  ];
  const entries = [
    { chat: chats[0], message: msg('m1', 2, { content: [para('Alpha beta')] }) },
    { chat: chats[1], message: msg('m2', 1, { type: 'VOICE', transcript: 'call the WORK phone' }) },
    { chat: chats[2], message: msg('m3', 0, { type: 'FILE', fileAttachments: [{ name: 'notes.txt' }] }) },
  ];
  const ids = ({ chatHits, messageHits }) => [chatHits.map((c) => c.id), messageHits.map((e) => e.message.id)];
  it.each([
    ['blanks only', '   ', [[], []]],
    ['trimmed, case-blind, whole name marked later', ' Notes ', [['n'], []]],
    ['two inner blanks stay two', 'a  b', [[], []]],
    ['a preview alone is no chat hit', 'alpha', [[], ['m1']]],
    ['archived chat of another profile, by transcript', 'work', [['w'], ['m2']]],
    ['profile names are not searched', 'job', [[], []]],
    ['a chat without a name is skipped, not thrown on', 'null', [[], []]],
  ])('%s', (_, query, expected) => expect(ids(searchHits(chats, entries, query))).toEqual(expected));
});

describe('highlighting', () => {
  const marks = (text, q) => highlightPieces(text, q).map((p) => (p.marked ? `[${p.text}]` : p.text));
  it.each([
    ['aaaa', 'aa', ['[aa]', '[aa]']],
    ['notes', ' Notes ', ['[notes]']],
    ['Hello World', 'o', ['Hell', '[o]', ' W', '[o]', 'rld']],
    ['Hello', '', ['Hello']],
    ['', 'x', ['']],
    ['abc', 'z', ['abc']],
  ])('%j with %j', (text, q, expected) => expect(marks(text, q)).toEqual(expected));
});

describe('result selection wraps', () => {
  it.each([[2, 1, 3, 0], [0, -1, 3, 2], [1, 1, 3, 2], [0, 1, 0, 0], [0, -1, 0, 0]])('%i %+i of %i -> %i', (i, step, total, expected) =>
    expect(wrapIndex(i, step, total)).toBe(expected));
});

describe('the index and its cache', () => {
  let views;
  let fetched;
  const getChat = async (id) => {
    fetched.push(id);
    await null;
    if (views[id] instanceof Error) throw views[id].message;
    return views[id];
  };

  beforeEach(() => {
    searchIndexCache.key = '';
    searchIndexCache.entries = [];
    unlockedChats.set(new Set());
    lastSyncEvent.set(null);
    fetched = [];
    views = {
      a: { metadata: { id: 'a', isProtected: false }, isUnlocked: true, messages: [msg('a1', 5), msg('a2', 9)] },
      b: { metadata: { id: 'b', isProtected: false }, isUnlocked: true, messages: [msg('b1', 9), msg('b2', 1)] },
      v: { metadata: { id: 'v', isProtected: true }, isUnlocked: false, messages: [msg('locked_1', 7, { content: [para('Protected message')] })] },
      e: null,
    };
    chats.set([chat('a'), chat('b'), chat('v', { isProtected: true }), chat('e')]);
  });

  it('holds every message newest first, equal times in chat then message order; no placeholders', async () => {
    const entries = await loadSearchIndex(getChat);
    expect(entries.map((e) => e.message.id)).toEqual(['a2', 'b1', 'a1', 'b2']);
    expect(fetched).toEqual(['a', 'b', 'v', 'e']);
  });

  it('asks for every chat before any answer arrives', async () => {
    let inFlight = 0;
    let most = 0;
    await buildSearchIndex([chat('a'), chat('b')], async (id) => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight--;
      return views[id];
    });
    expect(most).toBe(2);
  });

  it('is reused while chats, lock states and the latest event are unchanged', async () => {
    await loadSearchIndex(getChat);
    const steps = [
      ['same state', () => {}, false],
      ['an event', () => lastSyncEvent.set({ kind: 'peer-connected', peer: 'x' }), true],
      ['the same event again', () => lastSyncEvent.set({ kind: 'peer-connected', peer: 'x' }), false],
      ['chats reordered', () => chats.update((l) => [l[1], l[0], ...l.slice(2)]), true],
    ];
    for (const [what, change, rebuilt] of steps) {
      fetched = [];
      change();
      await loadSearchIndex(getChat);
      expect([what, fetched.length > 0]).toEqual([what, rebuilt]);
    }
  });

  it('an unlock rebuilds with the chat; a lock drops its messages at once, shown or kept', async () => {
    await loadSearchIndex(getChat);
    views.v = { metadata: { id: 'v', isProtected: true }, isUnlocked: true, messages: [msg('v1', 20, { content: [para('secret')] })] };
    unlockedChats.set(new Set(['v']));
    fetched = [];
    const unlocked = await loadSearchIndex(getChat);
    expect([fetched.length, unlocked[0].message.id]).toEqual([4, 'v1']);

    unlockedChats.set(new Set());
    expect(searchIndexCache.entries.map((e) => e.message.id)).not.toContain('v1');
    expect(readableEntries(unlocked, [chat('v', { isProtected: true })], new Set()).map((e) => e.message.id)).not.toContain('v1');
    // The key differs from the one the unlocked index was kept under.
    views.v = { metadata: { id: 'v', isProtected: true }, isUnlocked: false, messages: [] };
    fetched = [];
    await loadSearchIndex(getChat);
    expect(fetched.length).toBe(4);
  });

  it('a build that sees a chat unlocked keys the cache by that state', async () => {
    views.v = { metadata: { id: 'v', isProtected: true }, isUnlocked: true, messages: [msg('v1', 1)] };
    await loadSearchIndex(getChat);
    fetched = [];
    await loadSearchIndex(getChat);
    expect(fetched).toEqual([]);
    expect(searchIndexCache.key).toBe(searchCacheKey([chat('a'), chat('b'), chat('v', { isProtected: true }), chat('e')], null, new Set(['v'])));
  });

  it('one failing get_chat drops the whole build and keeps no key', async () => {
    views.b = new Error('chat not found');
    await expect(loadSearchIndex(getChat)).rejects.toBe('chat not found');
    expect(searchIndexCache).toEqual({ key: '', entries: [] });
  });
});
