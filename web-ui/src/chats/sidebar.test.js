import { describe, it, expect, beforeEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeShell, flush } from '../test/fakeShell.js';
import { activeChatId, activeProfileId, chats, filterVisibleChats } from '../state/chatStores.js';
import { editingMessageIds, messageJump } from '../state/messageStores.js';
import { resolveConfirm } from '../state/prompts.js';
import {
  activeFilterCount, menuPosition, currentProfileName, initialProfileChoice, splitArchived, createChat, createProfile,
  createRunCounter, countReminders, collectReminders, collectStarred, reminderPreview,
} from './sidebar.js';
import { openMessage } from './openChat.js';

const chat = (id, extra = {}) => ({ id, name: id, tags: [], isPinned: false, isArchived: false, isProtected: false, profileId: '', profileName: '', ...extra });
const para = (text) => ({ type: 'PARAGRAPH', spans: [{ text }] });

describe('filters and menus', () => {
  it.each([
    [{ activeTag: null, pinnedOnly: false, showArchived: false }, 0],
    [{ activeTag: 'x', pinnedOnly: false, showArchived: false }, 1],
    [{ activeTag: '', pinnedOnly: true, showArchived: false }, 2],
    [{ activeTag: 't', pinnedOnly: true, showArchived: true }, 3],
  ])('filter badge of %j is %i', (filters, n) => expect(activeFilterCount(filters)).toBe(n));

  it.each([
    [[10, 20, 1200, 800], { x: 10, y: 20 }],
    [[1150, 700, 1200, 800], { x: 1010, y: 550 }],
  ])('menu at %j', (args, expected) => expect(menuPosition(...args)).toEqual(expected));

  const buckets = [{ id: 'name:work', name: 'Work', profileId: 'p1' }, { id: '', name: 'Default', profileId: '' }];
  it.each([
    [null, 'All chats', ''], ['', 'Default', ''], ['name:work', 'Work', 'p1'], ['name:gone', 'All chats', ''],
  ])('profile %j shows %j and starts the form with %j', (id, name, choice) => {
    expect(currentProfileName(id, buckets)).toBe(name);
    expect(initialProfileChoice(id, buckets)).toBe(choice);
  });

  it('archived chats show only in their own section, and only when listed', () => {
    const list = [chat('a'), chat('z', { isArchived: true })];
    const hidden = filterVisibleChats(list, { showArchived: false, pinnedOnly: false, activeTag: null, activeProfileId: null });
    const shown = filterVisibleChats(list, { showArchived: true, pinnedOnly: false, activeTag: null, activeProfileId: null });
    expect([splitArchived(hidden), splitArchived(shown)].map(({ live, archived }) => [live.map((c) => c.id), archived.map((c) => c.id)]))
      .toEqual([[['a'], []], [['a'], ['z']]]);
  });
});

describe('creating chats and profiles', () => {
  let listed;
  let shell;
  beforeEach(() => {
    listed = [chat('w1', { profileId: 'p-old', profileName: 'Work' })];
    shell = installFakeShell({
      list_chats: () => listed,
      get_chat: ({ chatId }) => ({ metadata: { id: chatId }, messages: [], isUnlocked: true }),
      author_create_chat: ({ name, profileId, profileName }) => {
        listed = [...listed, chat(`c-${name}`, { profileId, profileName })];
        return `c-${name}`;
      },
    });
    chats.set(listed);
    activeProfileId.set(null);
    activeChatId.set(null);
    editingMessageIds.set(new Set());
  });
  const created = () => shell.calls.filter((c) => c.cmd === 'author_create_chat').map((c) => c.args);

  it('a chat with the Default profile while All chats is shown switches to the Default bucket and opens', async () => {
    await createChat('Inbox', '');
    expect(created()).toEqual([{ name: 'Inbox', profileId: '', profileName: '' }]);
    expect([get(activeProfileId), get(activeChatId)]).toEqual(['', 'c-Inbox']);
  });

  it('a chat in a chosen profile carries its bucket name and shows that bucket', async () => {
    await createChat('Plans', 'p-old');
    expect(created()).toEqual([{ name: 'Plans', profileId: 'p-old', profileName: 'Work' }]);
    expect(get(activeProfileId)).toBe('name:work');
  });

  it.each([
    ['a new name shows its own bucket', ' Home ', 'name:home'],
    ['a name equal apart from case and blanks joins the older bucket: All chats', ' WORK ', null],
  ])('%s', async (_, profileName, view) => {
    activeProfileId.set('name:work');
    await createProfile(profileName, 'First', () => 'p-new');
    expect(created()).toEqual([{ name: 'First', profileId: 'p-new', profileName }]);
    expect([get(activeProfileId), get(activeChatId)]).toEqual([view, 'c-First']);
  });

  it('a declined edit discard leaves the new chat listed but not open', async () => {
    activeChatId.set('w1');
    editingMessageIds.set(new Set(['m']));
    const done = createChat('Later', '');
    await flush();
    resolveConfirm(false);
    await done;
    expect([get(chats).map((c) => c.id), get(activeChatId)]).toEqual([['w1', 'c-Later'], 'w1']);
  });

  it('a message hit opens its chat with the message asked for; a declined switch asks for nothing', async () => {
    messageJump.set(null);
    await openMessage('w1', 'm7');
    expect([get(activeChatId), get(messageJump)]).toEqual(['w1', { chatId: 'w1', messageId: 'm7' }]);
    messageJump.set(null);
    editingMessageIds.set(new Set(['m']));
    const done = openMessage('c-other', 'm9');
    await flush();
    resolveConfirm(false);
    expect(await done).toBe(false);
    expect([get(activeChatId), get(messageJump)]).toEqual(['w1', null]);
  });

  it('profile identifiers are lower-case version-4 UUIDs', async () => {
    await createProfile('Home', 'First');
    expect(created()[0].profileId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('a refused creation rejects with the command text and changes no view', async () => {
    shell.answers.author_create_chat = () => { throw 'profile name is too long'; };
    await expect(createProfile('é'.repeat(61), 'x')).rejects.toBe('profile name is too long');
    expect(get(activeProfileId)).toBe(null);
  });
});

describe('passes over every chat', () => {
  const now = 1_000_000;
  const views = {
    a: { messages: [
      { id: 'a1', type: 'TEXT', content: [para('soon')], reminderAt: now + 5, isStarred: true, createdAt: 3 },
      { id: 'a2', type: 'TEXT', content: [], reminderAt: now - 1, isStarred: false, createdAt: 4 },
    ] },
    b: { messages: [
      { id: 'b1', type: 'VOICE', content: [], reminderAt: now, isStarred: true, createdAt: 9 },
      { id: 'b2', type: 'TEXT', content: [], reminderAt: null, isStarred: false, createdAt: 1 },
    ] },
    c: null,
  };
  let inFlight;
  let most;
  const getChat = async (id) => {
    inFlight++;
    most = Math.max(most, inFlight);
    await new Promise((r) => setTimeout(r, 1));
    inFlight--;
    if (id === 'bad') throw 'chat not found';
    return views[id];
  };
  const list = [chat('a'), chat('bad'), chat('b'), chat('c')];
  beforeEach(() => {
    inFlight = 0;
    most = 0;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it('reminders due from now on, soonest first, one chat at a time; a failing chat is skipped', async () => {
    expect(await countReminders(list, getChat, now)).toBe(2);
    const found = await collectReminders(list, getChat, now);
    expect(found.map((e) => [e.chat.id, e.message.id])).toEqual([['b', 'b1'], ['a', 'a1']]);
    expect(most).toBe(1);
  });

  it('favourites newest first', async () => {
    expect((await collectStarred(list, getChat)).map((e) => e.message.id)).toEqual(['b1', 'a1']);
  });

  it('only the latest run applies; a superseded pass stops asking', async () => {
    const runs = createRunCounter();
    const first = runs.start();
    const asked = [];
    const pass = countReminders(list, async (id) => {
      asked.push(id);
      if (id === 'a') runs.start();
      return views[id] ?? null;
    }, now, () => runs.isLatest(first));
    await pass;
    expect([runs.isLatest(first), asked]).toEqual([false, ['a']]);
  });

  it.each([
    [{ type: 'CHECKLIST', checklistItems: [{ text: 'a', checked: true }, { text: 'b', checked: false }] }, '1/2 a'],
    [{ type: 'VOICE', content: [para('x')] }, 'Voice message'],
    [{ type: 'IMAGE' }, 'Image'],
    [{ type: 'TEXT', content: [para('ab'), para('cd')] }, 'abcd'],
    [{ type: 'TEXT', content: [para('y'.repeat(200))] }, 'y'.repeat(120)],
  ])('reminder preview %#', (message, expected) => expect(reminderPreview(message)).toBe(expected));
});
