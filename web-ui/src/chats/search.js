// Search over chat names and message texts. The index (one entry per message:
// {chat, message}) lives for the page's life and is rebuilt only when its key
// changes. The key carries each protected chat's lock state, and nothing of a
// chat that is not unlocked is indexed, kept or shown.
import { derived, get } from 'svelte/store';
import { chats, unlockedChats } from '../state/chatStores.js';
import { lastSyncEvent } from '../state/syncStores.js';
import { contentText } from './format.js';

export const searchIndexCache = { key: '', entries: [] };

export function searchCacheKey(chatList, lastSyncEvent, unlocked = new Set()) {
  const ids = chatList.map((c) => (c.isProtected ? `${c.id}~${unlocked.has(c.id) ? 'unlocked' : 'locked'}` : c.id));
  return `${ids.join('|')}:${JSON.stringify(lastSyncEvent ?? null)}`;
}

const viewReadable = (view) => Boolean(view) && !(view.metadata?.isProtected && !view.isUnlocked);

// Whether what was indexed of a chat may stay: it is not protected now, or
// this page has seen it unlocked and not locked since.
export function chatReadable(chatId, chatList, unlocked) {
  const chat = chatList.find((c) => c.id === chatId);
  return !chat?.isProtected || unlocked.has(chatId);
}

export function readableEntries(entries, chatList, unlocked) {
  return entries.filter((e) => chatReadable(e.chat.id, chatList, unlocked));
}

// All chats at once; one failing call drops the whole build.
export async function buildSearchIndex(chatList, getChat) {
  const views = await Promise.all(chatList.map((chat) => getChat(chat.id)));
  const entries = [];
  chatList.forEach((chat, i) => {
    if (!viewReadable(views[i])) return;
    for (const message of views[i].messages ?? []) entries.push({ chat, message });
  });
  return entries.sort((a, b) => (b.message.createdAt ?? 0) - (a.message.createdAt ?? 0));
}

// What a chat view says of its lock state is what the key holds next time.
function noteLockState(chatId, view) {
  const unlocked = Boolean(view?.metadata?.isProtected && view?.isUnlocked);
  unlockedChats.update((set) => {
    if (set.has(chatId) === unlocked) return set;
    const next = new Set(set);
    if (unlocked) next.add(chatId);
    else next.delete(chatId);
    return next;
  });
}

// The index for a panel being shown: the kept one when the key still
// matches, else a fresh build that then becomes the kept one.
export async function loadSearchIndex(getChat) {
  const chatList = get(chats);
  const event = get(lastSyncEvent);
  if (searchCacheKey(chatList, event, get(unlockedChats)) === searchIndexCache.key) return searchIndexCache.entries;
  const entries = await buildSearchIndex(chatList, async (id) => {
    const view = await getChat(id);
    noteLockState(id, view);
    return view;
  });
  searchIndexCache.key = searchCacheKey(chatList, event, get(unlockedChats));
  searchIndexCache.entries = entries;
  return entries;
}

const joinParts = (...parts) => parts.filter((p) => p).join(' ');
const checklistText = (m) => (m.checklistItems ?? []).map((i) => i?.text ?? '').join(' ');

export function searchableText(message) {
  const main = message?.type === 'CHECKLIST' ? checklistText(message) : contentText(message);
  return joinParts(main, message?.transcript ?? '');
}

export function displayText(message) {
  return message?.type === 'CHECKLIST' ? checklistText(message) : searchableText(message);
}

// The query as one piece: trimmed, plainly lower-cased, blanks kept as typed.
export const normalizeQuery = (query) => String(query ?? '').trim().toLowerCase();

export function searchHits(chatList, entries, query) {
  const q = normalizeQuery(query);
  if (!q) return { chatHits: [], messageHits: [] };
  return {
    chatHits: chatList.filter((c) => String(c.name ?? '').toLowerCase().includes(q)),
    messageHits: entries.filter((e) => searchableText(e.message).toLowerCase().includes(q)),
  };
}

// Pieces of `text` with every non-overlapping occurrence of the query marked.
export function highlightPieces(text, query) {
  const source = String(text ?? '');
  const t = String(query ?? '').trim().toLocaleLowerCase();
  if (!t) return [{ text: source, marked: false }];
  const lower = source.toLocaleLowerCase();
  const pieces = [];
  let at = 0;
  for (let found = lower.indexOf(t, at); found >= 0; found = lower.indexOf(t, at)) {
    if (found > at) pieces.push({ text: source.slice(at, found), marked: false });
    pieces.push({ text: source.slice(found, found + t.length), marked: true });
    at = found + t.length;
  }
  if (at < source.length || pieces.length === 0) pieces.push({ text: source.slice(at), marked: false });
  return pieces;
}

export const wrapIndex = (index, step, total) => (total > 0 ? (index + step + total) % total : index);

// A lock (or a chat turning protected) drops that chat's messages from the
// kept index at once, whether or not the panel is showing.
derived([chats, unlockedChats], (pair) => pair).subscribe(([chatList, unlocked]) => {
  const kept = readableEntries(searchIndexCache.entries, chatList, unlocked);
  if (kept.length !== searchIndexCache.entries.length) searchIndexCache.entries = kept;
});
