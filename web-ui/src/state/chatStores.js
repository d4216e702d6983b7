// The chat list, its filters and the open chat. Every change replaces the value (new list,
// set, map or object) so subscribers always see a new value.
import { writable, derived } from 'svelte/store';

export const chats = writable([]);
export const activeChatId = writable(null);
export const activeChat = writable(null);
export const showArchived = writable(false);
export const pinnedOnly = writable(false);
export const activeTag = writable(null);
export const activeProfileId = writable(null);
export const newChatRequest = writable(false);
export const chatPane = writable('chats');
// Protected chats this page has seen unlocked; part of the search cache key.
export const unlockedChats = writable(new Set());

export function normalizeProfileName(text) {
  return String(text ?? '').trim().replace(/\s+/g, ' ').toLocaleLowerCase();
}

export function profileBucketKey(profileId, profileName) {
  const name = String(profileName ?? '').trim();
  return 'name:' + normalizeProfileName(name || String(profileId ?? '').slice(0, 6));
}

export function computeProfileBuckets(list) {
  const buckets = new Map();
  let anyWithout = false;
  for (const chat of list) {
    if (!chat.profileId) {
      anyWithout = true;
      continue;
    }
    const shown = chat.profileName || chat.profileId.slice(0, 6);
    const key = profileBucketKey(chat.profileId, shown);
    if (!buckets.has(key)) buckets.set(key, { id: key, name: shown, profileId: chat.profileId });
  }
  const sorted = [...buckets.values()].sort((a, b) => a.name.localeCompare(b.name));
  if (anyWithout) sorted.push({ id: '', name: 'Default', profileId: '' });
  return sorted;
}

export function filterVisibleChats(list, { showArchived, pinnedOnly, activeTag, activeProfileId }) {
  return list.filter((chat) => {
    if (activeProfileId === '') {
      if (chat.profileId) return false;
    } else if (typeof activeProfileId === 'string' && activeProfileId.startsWith('name:')) {
      if (!chat.profileId || profileBucketKey(chat.profileId, chat.profileName) !== activeProfileId)
        return false;
    } else if (activeProfileId != null) {
      if ((chat.profileId || '') !== activeProfileId) return false;
    }
    if (chat.isArchived && !showArchived) return false;
    if (pinnedOnly && !chat.isPinned) return false;
    if (activeTag && !(chat.tags ?? []).includes(activeTag)) return false;
    return true;
  });
}

export const profileBuckets = derived(chats, computeProfileBuckets);
export const visibleChats = derived(
  [chats, showArchived, activeTag, activeProfileId, pinnedOnly],
  ([$chats, $showArchived, $activeTag, $activeProfileId, $pinnedOnly]) =>
    filterVisibleChats($chats, {
      showArchived: $showArchived,
      activeTag: $activeTag,
      activeProfileId: $activeProfileId,
      pinnedOnly: $pinnedOnly,
    }),
);
export const allTags = derived(chats, ($chats) => {
  const tags = new Set();
  for (const chat of $chats) for (const tag of chat.tags ?? []) tags.add(tag);
  return [...tags].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
});
