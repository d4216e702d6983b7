import { describe, it, expect, beforeEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeShell, flush } from '../test/fakeShell.js';
import { resetListenersForTest } from '../api/transport.js';
import { activeChat, activeChatId, chats, computeProfileBuckets, filterVisibleChats, unlockedChats } from './chatStores.js';
import { editingMessageIds, messageJump, replyTarget } from './messageStores.js';
import { advertisedHost, connectedPeers, lastSyncEvent, peers, pendingPairRequests, serverAddr, serverError, serverStatus, addPendingPairRequest } from './syncStores.js';
import { arrivedBlobs, blobFailures, blobProgress } from './mediaStores.js';
import { confirmPrompt } from './windowStores.js';
import { reloadActiveChat, selectChat } from './reloads.js';
import { normalizeQuickReactions, normalizeDensity, normalizeSettingsTab, defaultQuickReactions, quickReactionChoices } from './prefs.js';
import { handleSyncEvent } from './syncEvents.js';
import { startInterface } from './startup.js';
import { confirmAction, resolveConfirm } from './prompts.js';
import { resetNotificationPermissionForTest } from './notify.js';

const chat = (id, extra = {}) => ({ id, name: id, tags: [], isPinned: false, isArchived: false, isProtected: false, profileId: '', profileName: '', lastMessagePreview: null, ...extra });

function baseAnswers(extra = {}) {
  return {
    list_chats: [chat('a'), chat('b')],
    list_pairings: [],
    list_peers: [],
    get_settings: { theme: 'dark', accent: 'blue' },
    get_device_identity: { deviceId: 'dev', name: 'me' },
    list_lan_ips: ['10.0.0.2'],
    get_advertised_host: '10.0.0.2',
    get_server_status: { status: 'running', addr: '0.0.0.0:8765' },
    get_chat: ({ chatId }) => ({ metadata: { id: chatId }, messages: [], isUnlocked: true }),
    'plugin:window|is_focused': false,
    ...extra,
  };
}

beforeEach(() => {
  resetListenersForTest();
  resetNotificationPermissionForTest();
  chats.set([]);
  activeChatId.set(null);
  activeChat.set(null);
  serverStatus.set('starting');
  serverAddr.set('');
  connectedPeers.set(new Set());
  pendingPairRequests.set([]);
  blobProgress.set(new Map());
  blobFailures.set(new Map());
  editingMessageIds.set(new Set());
  replyTarget.set(null);
  lastSyncEvent.set(null);
});

describe('local-storage normalisers', () => {
  const allowed = quickReactionChoices;
  it.each([
    ['nine allowed keep eight', allowed.slice(0, 9), allowed.slice(0, 8)],
    ['none allowed', ['x', 'y'], defaultQuickReactions],
    ['empty list', [], defaultQuickReactions],
    ['an object', { a: 1 }, defaultQuickReactions],
    ['a duplicate counts once', ['🔥', '🔥', '👀'], ['🔥', '👀']],
    ['non-texts skipped', [1, '🚀'], ['🚀']],
  ])('quick reactions: %s', (_, input, expected) => expect(normalizeQuickReactions(input)).toEqual(expected));

  it.each([['compact', 'compact'], ['dense', 'comfortable'], [null, 'comfortable']])('density %s', (v, e) =>
    expect(normalizeDensity(v)).toBe(e));
  it.each([['devices', 'sync'], ['device', 'sync'], ['voice', 'transcription'], ['appearance', 'interface'], ['about', 'about'], ['nope', 'general'], [undefined, 'general']])(
    'settings tab %s', (v, e) => expect(normalizeSettingsTab(v)).toBe(e));
});

describe('derived chat lists', () => {
  it('merges profile names that differ in case and blanks, default bucket last', () => {
    const list = [chat('1', { profileId: 'p1', profileName: ' Work  Stuff ' }), chat('2', { profileId: 'p2', profileName: 'work stuff' }), chat('3')];
    expect(computeProfileBuckets(list)).toEqual([
      { id: 'name:work stuff', name: ' Work  Stuff ', profileId: 'p1' },
      { id: '', name: 'Default', profileId: '' },
    ]);
  });
  it.each([
    ['empty id: only chats without profile', { activeProfileId: '' }, ['3']],
    ['null: all', { activeProfileId: null }, ['1', '3']],
    ['bucket key', { activeProfileId: 'name:w' }, ['1']],
    ['archived shown', { activeProfileId: null, showArchived: true }, ['1', '2', '3']],
    ['tag', { activeProfileId: null, activeTag: 't' }, ['3']],
  ])('visible chats: %s', (_, filters, ids) => {
    const list = [chat('1', { profileId: 'p', profileName: 'W' }), chat('2', { isArchived: true }), chat('3', { tags: ['t'] })];
    expect(filterVisibleChats(list, { showArchived: false, pinnedOnly: false, activeTag: null, ...filters }).map((c) => c.id)).toEqual(ids);
  });
});

describe('sync-event table', () => {
  it.each([
    ['server-started', { kind: 'server-started', addr: '1.2.3.4:1' }, () => [get(serverStatus), get(serverAddr)], ['running', '1.2.3.4:1']],
    ['server-error keeps addr', { kind: 'server-error', message: 'x' }, () => [get(serverStatus), get(serverAddr), get(serverError)], ['error', 'keep', 'x']],
    ['server-started clears the failure', { kind: 'server-started', addr: 'a:1' }, () => get(serverError), ''],
    ['blob-progress', { kind: 'blob-progress', hash: 'h', received: 5, total: 10 }, () => [...get(blobProgress)], [['h', { received: 5, total: 10 }]]],
    ['blob-progress mistyped', { kind: 'blob-progress', hash: 'h', received: '5', total: 10 }, () => [...get(blobProgress)], []],
    ['unknown kind', { kind: 'what' }, () => get(serverStatus), 'starting'],
  ])('%s', async (_, payload, read, expected) => {
    serverAddr.set('keep');
    await handleSyncEvent(payload);
    expect(read()).toEqual(expected);
    expect(get(lastSyncEvent)).toBe(payload);
  });

  it('never throws on malformed payloads', async () => {
    for (const p of [null, 7, 'x', [], { kind: 5 }, { kind: 'peer-connected' }, { kind: 'event-received', chatId: 3 }, { kind: '__proto__' }, { kind: 'toString' }])
      await expect(handleSyncEvent(p)).resolves.toBeUndefined();
  });

  it('server-stopped after server-started leaves the title bar stopped and peers empty', async () => {
    installFakeShell(baseAnswers());
    await handleSyncEvent({ kind: 'server-started', addr: 'a' });
    await handleSyncEvent({ kind: 'peer-connected', peer: 'p1', pairingId: null, phoneId: null });
    await handleSyncEvent({ kind: 'server-stopped' });
    expect([get(serverStatus), get(serverAddr), get(connectedPeers).size]).toEqual(['stopped', '', 0]);
    await handleSyncEvent({ kind: 'server-started', addr: 'b' });
    expect(get(serverStatus)).toBe('running');
  });

  it('blob-failed drops progress and records the reason; blob-arrived clears it', async () => {
    await handleSyncEvent({ kind: 'blob-progress', hash: 'h', received: 1, total: 2 });
    await handleSyncEvent({ kind: 'blob-failed', hash: 'h', reason: 'cancelled' });
    expect([get(blobProgress).has('h'), get(blobFailures).get('h')]).toEqual([false, 'cancelled']);
    await handleSyncEvent({ kind: 'blob-arrived', hash: 'h' });
    expect([get(blobFailures).has('h'), get(arrivedBlobs).has('h')]).toEqual([false, true]);
  });

  it('a repeated pair request replaces the first and moves to the end', () => {
    addPendingPairRequest({ sessionId: '1' }, 1);
    addPendingPairRequest({ sessionId: '2' }, 2);
    addPendingPairRequest({ sessionId: '1', phoneName: 'new' }, 3);
    expect(get(pendingPairRequests).map((r) => [r.sessionId, r.arrivedAt])).toEqual([['2', 2], ['1', 3]]);
  });

  it('event-received: open chat reloads without notice, a protected background chat notifies "New message"', async () => {
    const shown = [];
    globalThis.Notification = class { static permission = 'granted'; constructor(title, opts) { shown.push([title, opts.body]); } };
    const shell = installFakeShell(baseAnswers({ list_chats: [chat('a', { lastMessagePreview: 'hi' }), chat('p', { isProtected: true, lastMessagePreview: 'secret' })] }));
    activeChatId.set('a');
    await handleSyncEvent({ kind: 'event-received', chatId: 'a', eventId: 'e' });
    await handleSyncEvent({ kind: 'event-received', chatId: 'p', eventId: 'e' });
    await flush();
    expect(shell.commands().filter((c) => c === 'get_chat')).toHaveLength(1);
    expect(shown).toEqual([['p', 'New message']]);
    delete globalThis.Notification;
  });
});

describe('start-up', () => {
  it('fills the stores and reads the server status', async () => {
    const shell = installFakeShell(baseAnswers());
    await startInterface();
    expect(get(chats).map((c) => c.id)).toEqual(['a', 'b']);
    expect([get(serverStatus), get(serverAddr), get(advertisedHost)]).toEqual(['running', '0.0.0.0:8765', '10.0.0.2']);
    shell.emit('sync-event', { kind: 'server-stopped' });
    await flush();
    expect(get(serverStatus)).toBe('stopped');
  });

  it('a failing load fails start-up, keeps what loaded and subscribes nothing', async () => {
    const shell = installFakeShell(baseAnswers({ list_peers: () => { throw 'peers unreadable'; } }));
    peers.set(['old']);
    await expect(startInterface()).rejects.toBe('peers unreadable');
    await flush();
    expect(get(peers)).toEqual(['old']);
    expect(get(chats)).toHaveLength(2);
    expect(shell.commands()).not.toContain('get_server_status');
    shell.emit('sync-event', { kind: 'server-started', addr: 'x' });
    expect(get(serverStatus)).toBe('starting');
  });

  it('events pushed before the subscription are dropped; the status query makes up', async () => {
    let release;
    const shell = installFakeShell(baseAnswers({ list_chats: () => new Promise((r) => (release = () => r([]))) }));
    shell.emit('sync-event', { kind: 'server-error', message: 'early' });
    const started = startInterface();
    await flush();
    shell.emit('sync-event', { kind: 'server-error', message: 'during loads' });
    release();
    await started;
    expect(get(serverStatus)).toBe('running');
    expect(get(lastSyncEvent)).toBe(null);
  });
});

describe('reloads and prompts', () => {
  it('reloadActiveChat drops a reply that arrives after another chat was opened', async () => {
    let answer;
    installFakeShell(baseAnswers({ get_chat: ({ chatId }) => new Promise((r) => (answer = () => r({ metadata: { id: chatId } }))) }));
    activeChatId.set('a');
    const pending = reloadActiveChat();
    activeChatId.set('b');
    answer();
    await pending;
    expect(get(activeChat)).toBe(null);
  });

  it('reloadActiveChat keeps the newest reply of the same chat when an older one lands last', async () => {
    const answers = [];
    installFakeShell(baseAnswers({ get_chat: () => new Promise((r) => answers.push(r)) }));
    activeChatId.set('a');
    const older = reloadActiveChat();
    const newer = reloadActiveChat();
    const view = (isUnlocked) => ({ metadata: { id: 'a', isProtected: true }, isUnlocked, messages: [] });
    answers[1](view(false));
    await newer;
    answers[0](view(true));
    await older;
    expect(get(activeChat).isUnlocked).toBe(false);
    expect(get(unlockedChats).has('a')).toBe(false);
  });

  describe('opening a chat draws its newest messages before the whole chat', () => {
    const messages = (n) => Array.from({ length: n }, (_, i) => ({ id: `m${i}` }));
    // Answers get_chat as the shell does, from a chat of `n` messages; whole-chat answers
    // wait for `release` when held.
    function longChat(n, { held = false } = {}) {
      const whole = (chatId) => ({ metadata: { id: chatId }, messages: messages(n), isUnlocked: false });
      const waiting = [];
      const shell = installFakeShell(baseAnswers({
        get_chat: ({ chatId, newest, around }) => {
          if (newest === undefined) return held ? new Promise((r) => waiting.push(() => r(whole(chatId)))) : whole(chatId);
          const kept = Math.min(newest, n);
          if (around !== undefined) {
            const older = Math.max(0, Number(around.slice(1)) - kept / 2);
            return { ...whole(chatId), messages: messages(n).slice(older, older + kept), olderMessages: older, newerMessages: n - older - kept };
          }
          return { ...whole(chatId), messages: messages(n).slice(n - kept), olderMessages: n - kept };
        },
      }));
      const reads = () => shell.calls.filter((c) => c.cmd === 'get_chat').map((c) => c.args);
      return { reads, release: () => waiting.splice(0).forEach((r) => r()) };
    }

    it('a long chat: the newest messages at once, then the whole chat once a frame has drawn them', async () => {
      const t = longChat(250, { held: true });
      await selectChat('a');
      const head = get(activeChat);
      expect([head.messages.length, head.messages[0].id, head.olderMessages]).toEqual([100, 'm150', 150]);
      await flush();
      await flush();
      expect(t.reads()).toEqual([{ chatId: 'a', newest: 100 }, { chatId: 'a' }]);
      t.release();
      await flush();
      const whole = get(activeChat);
      expect([whole.messages.length, 'olderMessages' in whole]).toEqual([250, false]);
      // The rows drawn from the first reply keep their messages.
      expect(whole.messages[200]).toBe(head.messages[50]);
    });

    it('a short chat is whole in the first reply: one read, the view as a whole read gives it', async () => {
      const t = longChat(3);
      await selectChat('a');
      await flush();
      expect(t.reads()).toEqual([{ chatId: 'a', newest: 100 }]);
      expect(get(activeChat)).toEqual({ metadata: { id: 'a' }, messages: messages(3), isUnlocked: false });
    });

    it('a jump to a message reads the messages around it, then the whole chat; a reload of a chat opened meanwhile takes the place of its whole read', async () => {
      const t = longChat(250, { held: true });
      messageJump.set({ chatId: 'a', messageId: 'm180' });
      await selectChat('a');
      const part = get(activeChat);
      expect([part.messages[0].id, part.messages.length, part.olderMessages, part.newerMessages]).toEqual(['m130', 100, 130, 20]);
      await flush();
      await flush();
      t.release();
      await flush();
      messageJump.set(null);
      expect(t.reads()).toEqual([{ chatId: 'a', newest: 100, around: 'm180' }, { chatId: 'a' }]);
      expect(['olderMessages' in get(activeChat), 'newerMessages' in get(activeChat)]).toEqual([false, false]);
      await selectChat('b');
      const reload = reloadActiveChat();
      await flush();
      await flush();
      t.release();
      await reload;
      await flush();
      // The opening's whole read never started: the reload's answers are the view.
      expect(t.reads().slice(2)).toEqual([{ chatId: 'b', newest: 100 }, { chatId: 'b', newest: 100 }, { chatId: 'b' }]);
      expect(get(activeChat).messages).toHaveLength(250);
    });
  });

  describe('a reload of a long open chat shows its newest messages before the whole chat', () => {
    const msg = (i, text = '') => ({ id: `m${i}`, text });
    // A chat of `n` messages whose whole reads wait for `release`.
    function chat(n) {
      let messages = Array.from({ length: n }, (_, i) => msg(i));
      const waiting = [];
      const view = (list) => ({ metadata: { id: 'a' }, messages: list, isUnlocked: true });
      const shell = installFakeShell(baseAnswers({
        get_chat: ({ newest }) => {
          const now = messages;
          if (newest === undefined) return new Promise((r) => waiting.push(() => r(view(now))));
          return { ...view(now.slice(-newest)), olderMessages: now.length - Math.min(newest, now.length) };
        },
      }));
      return {
        change: (f) => (messages = f(messages)),
        reads: () => shell.calls.filter((c) => c.cmd === 'get_chat').map((c) => c.args.newest ?? 'whole'),
        release: () => waiting.splice(0).forEach((r) => r()),
      };
    }
    async function opened(n) {
      const t = chat(n);
      await selectChat('a');
      await flush();
      t.release();
      await flush();
      expect(get(activeChat).messages).toHaveLength(n);
      const base = t.reads().length;
      return { ...t, reads: () => t.reads().slice(base) };
    }

    it('a new message and an edit among the newest show at once beside the held older messages; the whole chat follows', async () => {
      const t = await opened(250);
      const held = get(activeChat).messages;
      t.change((list) => [...list.slice(0, 240), msg(240, 'edited'), ...list.slice(241), msg(250)]);
      await reloadActiveChat();
      const shown = get(activeChat);
      expect([shown.messages.length, shown.messages[240].text, shown.messages.at(-1).id, 'olderMessages' in shown]).toEqual([251, 'edited', 'm250', false]);
      expect(shown.messages[10]).toBe(held[10]);
      await flush();
      await flush();
      t.release();
      await flush();
      expect(t.reads()).toEqual([100, 'whole']);
      const whole = get(activeChat);
      expect([whole.messages.length, whole.messages[10] === held[10], whole.messages[240].text]).toEqual([251, true, 'edited']);
    });

    it('a message older than the newest gone or added shows only with the whole chat', async () => {
      for (const change of [(list) => list.slice(1), (list) => [msg('x'), ...list]]) {
        activeChatId.set(null);
        activeChat.set(null);
        const t = await opened(250);
        const before = get(activeChat);
        t.change(change);
        const reload = reloadActiveChat();
        await flush();
        expect(get(activeChat)).toBe(before);
        expect(t.reads()).toEqual([100, 'whole']);
        t.release();
        await reload;
        expect(get(activeChat).messages.map((m) => m.id)).toEqual(change(before.messages).map((m) => m.id));
      }
    });
  });

  it('selectChat asks before dropping an edit and clears the reply target of another chat', async () => {
    installFakeShell(baseAnswers());
    activeChatId.set('a');
    editingMessageIds.set(new Set(['m']));
    replyTarget.set({ chatId: 'a', message: { id: 'm' } });
    const refused = selectChat('b');
    await flush();
    expect(get(confirmPrompt)).toMatchObject({ title: 'Unsaved edit', confirmLabel: 'Discard', dangerous: true });
    resolveConfirm(false);
    expect(await refused).toBe(false);
    expect([get(activeChatId), get(replyTarget)?.chatId]).toEqual(['a', 'a']);
    const accepted = selectChat('b');
    await flush();
    resolveConfirm(true);
    await accepted;
    expect([get(activeChatId), get(replyTarget), get(editingMessageIds).size]).toEqual(['b', null, 0]);
  });

  it('a second prompt settles the first with false', async () => {
    const first = confirmAction('one');
    const second = confirmAction('two', { title: 'T' });
    expect(await first).toBe(false);
    expect(get(confirmPrompt)).toEqual({ title: 'T', message: 'two', confirmLabel: 'Continue', dangerous: false, noticeOnly: false });
    resolveConfirm(true);
    expect(await second).toBe(true);
  });
});
