// What the chat-list side decides, apart from its markup: filter counts,
// menu placement, chat and profile creation, and the passes over every chat
// behind the favourites, the reminders and the reminder count.
import { get } from 'svelte/store';
import { api } from '../api/api.js';
import { activeProfileId, profileBuckets } from '../state/chatStores.js';
import { reloadChats } from '../state/reloads.js';
import { openChat } from './openChat.js';
import { blockText } from '../richtext/richtext.js';
import { checklistSummary } from './format.js';

export const activeFilterCount = ({ activeTag, pinnedOnly, showArchived }) =>
  (activeTag != null ? 1 : 0) + (pinnedOnly ? 1 : 0) + (showArchived ? 1 : 0);

// Keeps a row's menu inside the window.
export const menuPosition = (x, y, width, height) => ({ x: Math.min(x, width - 190), y: Math.min(y, height - 250) });

export function currentProfileName(profileId, buckets) {
  if (profileId == null) return 'All chats';
  return buckets.find((b) => b.id === profileId)?.name ?? 'All chats';
}

// The new-chat form's starting profile: the chosen bucket's, else none.
export const initialProfileChoice = (profileId, buckets) => buckets.find((b) => b.id === profileId)?.profileId ?? '';

export function splitArchived(list) {
  return { live: list.filter((c) => !c.isArchived), archived: list.filter((c) => c.isArchived) };
}

// After a creation the view follows the bucket the new chat fell into.
function showBucketOf(profileId) {
  const bucket = get(profileBuckets).find((b) => b.profileId === profileId);
  activeProfileId.set(bucket ? bucket.id : profileId ? null : '');
}

export async function createChat(name, profileId) {
  const profileName = profileId ? (get(profileBuckets).find((b) => b.profileId === profileId)?.name ?? '') : '';
  const id = await api.authorCreateChat(name, profileId, profileName);
  await reloadChats();
  showBucketOf(profileId);
  await openChat(id);
}

export async function createProfile(profileName, firstChatName, newId = () => crypto.randomUUID()) {
  const profileId = newId();
  const id = await api.authorCreateChat(firstChatName, profileId, profileName);
  await reloadChats();
  const bucket = get(profileBuckets).find((b) => b.profileId === profileId);
  activeProfileId.set(bucket ? bucket.id : null);
  await openChat(id);
}

// Numbered runs: a pass applies its result only while it is the latest.
export function createRunCounter() {
  let latest = 0;
  return { start: () => ++latest, isLatest: (run) => run === latest };
}

// One get_chat after another; a chat that cannot be read contributes nothing.
// A pass that `current` says was superseded stops before its next call.
async function eachMessage(chatList, getChat, visit, current = () => true) {
  for (const chat of chatList) {
    if (!current()) return;
    let view;
    try {
      view = await getChat(chat.id);
    } catch (e) {
      console.warn('get chat failed', e);
      continue;
    }
    for (const message of view?.messages ?? []) visit(chat, message);
  }
}

const dueFrom = (now) => (m) => typeof m.reminderAt === 'number' && m.reminderAt !== 0 && m.reminderAt >= now;

export async function countReminders(chatList, getChat, now = Date.now(), current = undefined) {
  let n = 0;
  const due = dueFrom(now);
  await eachMessage(chatList, getChat, (_, m) => {
    if (due(m)) n++;
  }, current);
  return n;
}

export async function collectReminders(chatList, getChat, now = Date.now(), current = undefined) {
  const found = [];
  const due = dueFrom(now);
  await eachMessage(chatList, getChat, (chat, message) => {
    if (due(message)) found.push({ chat, message });
  }, current);
  return found.sort((a, b) => a.message.reminderAt - b.message.reminderAt);
}

export async function collectStarred(chatList, getChat) {
  const found = [];
  await eachMessage(chatList, getChat, (chat, message) => {
    if (message.isStarred === true) found.push({ chat, message });
  });
  return found.sort((a, b) => (b.message.createdAt ?? 0) - (a.message.createdAt ?? 0));
}

export function reminderPreview(message) {
  switch (message?.type) {
    case 'CHECKLIST':
      return checklistSummary(message.checklistItems);
    case 'VOICE':
      return 'Voice message';
    case 'IMAGE':
      return 'Image';
    default:
      return (message?.content ?? []).map(blockText).join('').slice(0, 120);
  }
}
