import { describe, it, expect, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { trackReminderCount } from './reminderCount.js';

const NOW = 1_800_000_000_000;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const summary = (id) => ({ id, name: id });
const view = (id, reminders) => ({ metadata: { id }, isUnlocked: true, messages: reminders.map((at, i) => ({ id: `${id}${i}`, reminderAt: at })) });

// The page's stores, a shell answering from `views` (or holding its answer back for
// the chats in `held`) and a record of what was read.
function setup(views) {
  const stores = { chats: writable([]), activeChatId: writable(null), activeChat: writable(null), lastSyncEvent: writable(null) };
  const reads = [];
  const held = new Map();
  const getChat = vi.fn(async (id) => {
    reads.push(id);
    if (held.has(id)) return new Promise((resolve) => held.get(id).push(() => resolve(views[id])));
    if (!views[id]) throw 'chat not found';
    return views[id];
  });
  const { count, stop } = trackReminderCount(getChat, stores, () => NOW);
  const event = (kind, chatId) => stores.lastSyncEvent.set({ kind, chatId, eventId: 'e' });
  return { stores, reads, held, count: () => get(count), stop, event, views };
}

describe('the reminder count', () => {
  it('reads every chat once and counts what is still to come; list changes read nothing again', async () => {
    const t = setup({ a: view('a', [NOW + 1, NOW - 1, 0]), b: view('b', [NOW, null, NOW + 5]) });
    t.stores.chats.set([summary('a'), summary('b')]);
    await flush();
    expect([t.count(), t.reads]).toEqual([3, ['a', 'b']]);
    t.stores.chats.set([{ ...summary('b'), name: 'renamed' }, summary('a')]);
    t.event('peer-connected');
    await flush();
    expect(t.reads).toEqual(['a', 'b']);
  });

  it('an event reads its chat again, unless it is the open chat, whose reload brings its messages', async () => {
    const t = setup({ a: view('a', [NOW + 1]), big: view('big', []) });
    t.stores.chats.set([summary('a'), summary('big')]);
    await flush();
    t.stores.activeChatId.set('big');
    t.stores.activeChat.set(view('big', []));

    t.views.a = view('a', [NOW + 1, NOW + 2]);
    t.event('event-received', 'a');
    await flush();
    expect([t.count(), t.reads]).toEqual([2, ['a', 'big', 'a']]);

    t.event('event-authored', 'big');
    t.stores.activeChat.set(view('big', [NOW + 9]));
    await flush();
    expect([t.count(), t.reads]).toEqual([3, ['a', 'big', 'a']]);
  });

  it('a view of only the newest messages of the open chat counts nothing: the whole view does', async () => {
    const t = setup({ big: view('big', [NOW + 1, NOW + 2]) });
    t.stores.chats.set([summary('big')]);
    await flush();
    t.stores.activeChatId.set('big');
    t.stores.activeChat.set({ ...view('big', [NOW + 2]), olderMessages: 1 });
    expect(t.count()).toBe(2);
    t.stores.activeChat.set(view('big', [NOW + 1, NOW + 2, NOW + 3]));
    expect(t.count()).toBe(3);
  });

  it('a chat that comes is read; one that goes no longer counts', async () => {
    const t = setup({ a: view('a', [NOW + 1]), b: view('b', [NOW + 1, NOW + 2]) });
    t.stores.chats.set([summary('a')]);
    await flush();
    t.stores.chats.set([summary('a'), summary('b')]);
    await flush();
    expect(t.count()).toBe(3);
    t.stores.chats.set([summary('b')]);
    expect([t.count(), t.reads]).toEqual([2, ['a', 'b']]);
  });

  it('a read answered after a newer view of its chat is dropped', async () => {
    const t = setup({ a: view('a', [NOW + 1, NOW + 2]) });
    t.held.set('a', []);
    t.stores.chats.set([summary('a')]);
    await flush();
    t.stores.activeChatId.set('a');
    t.stores.activeChat.set(view('a', []));
    for (const answer of t.held.get('a')) answer();
    await flush();
    expect(t.count()).toBe(0);
  });

  it('a chat that cannot be read counts nothing and is read again with the next list', async () => {
    const t = setup({});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    t.stores.chats.set([summary('gone')]);
    await flush();
    expect(t.count()).toBe(0);
    t.views.gone = view('gone', [NOW + 1]);
    t.stores.chats.set([summary('gone')]);
    await flush();
    expect([t.count(), t.reads]).toEqual([1, ['gone', 'gone']]);
    vi.restoreAllMocks();
  });

  it('stops following the stores when stopped', async () => {
    const t = setup({ a: view('a', [NOW + 1]) });
    t.stop();
    t.stores.chats.set([summary('a')]);
    await flush();
    expect(t.reads).toEqual([]);
  });
});
