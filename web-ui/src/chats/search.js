// Search over chat names and message texts. The index holds messages only
// of chats that are not protected or are unlocked; the cache key carries
// each chat's lock state so a lock drops what was indexed.
import { blockText } from '../richtext/richtext.js';

export function searchCacheKey(chats, lastSyncEvent, unlocked) {
  const parts = chats.map(
    (c) => `${c.id}:${c.lastMessageAt ?? 0}:${c.isProtected ? (unlocked.has(c.id) ? 'u' : 'l') : 'o'}`,
  );
  return JSON.stringify([parts, lastSyncEvent ?? null]);
}

export async function buildSearchIndex(chats, getChat) {
  const entries = [];
  for (const chat of chats) {
    entries.push({ kind: 'chat', chatId: chat.id, text: chat.name ?? '' });
    let view;
    try {
      view = await getChat(chat.id);
    } catch {
      continue;
    }
    if (!view || (view.metadata?.isProtected && !view.isUnlocked)) continue;
    for (const m of view.messages ?? []) {
      const text = [(m.content ?? []).map(blockText).join('\n'), m.transcript ?? ''].join(' ').trim();
      if (text) entries.push({ kind: 'message', chatId: chat.id, messageId: m.id, text });
    }
  }
  return entries;
}

export function searchEntries(entries, query) {
  const q = String(query ?? '').trim().toLocaleLowerCase();
  if (!q) return [];
  return entries.filter((e) => e.text.toLocaleLowerCase().includes(q));
}
