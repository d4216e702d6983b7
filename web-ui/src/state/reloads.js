// Reads from the shell into the stores: the chat list, the open chat, and what the settings
// show of this device and its peers.
import { get } from 'svelte/store';
import { api } from '../api/api.js';
import { activeChat, activeChatId, chats, unlockedChats } from './chatStores.js';
import { editingMessageIds, messageJump, replyTarget } from './messageStores.js';
import { advertisedHost, identity, lanIps, pairings, peers } from './syncStores.js';
import { settings } from './settingsStores.js';
import { confirmAction } from './prompts.js';
import { withId } from './sets.js';
import { isPartView, olderCount, reuseUnchanged, withNewest } from './chatViews.js';

export async function reloadChats() {
  chats.set(await api.listChats());
}

// Reloads run side by side (sync events, a row click) and their replies can
// come back in any order. Only the newest one counts: a reply that comes back
// after another chat was opened would show the old chat's messages under the
// new chat's header, and an older reply of the same chat would undo what a
// newer one saw, such as the chat having been locked meanwhile.
let newestReload = 0;

// A chat opened afresh is first read with only this many of its newest messages: enough
// for its newest screen and the rows drawn around it. A hundred thousand messages take
// seconds to cross from the shell and be taken in by the page; the first screen is drawn
// without waiting for them, and the whole chat follows.
export const FIRST_SCREEN_MESSAGES = 100;

// Resolves once a frame has been drawn after the call's own frame: the rows just handed to
// the list are on the screen before the page takes in the whole chat.
const afterNextFrame = () =>
  new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function') return setTimeout(resolve, 0);
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
  });

// Shows a reply of get_chat for the open chat; whether it was still the newest one.
function showChat(ticket, id, view) {
  const newest = ticket === newestReload;
  const unlocked = Boolean(view?.metadata?.isProtected && view?.isUnlocked);
  // An older reply may still say the chat is locked: hiding its content is safe. The set is
  // replaced only when it changes: its readers (the search's hits) redo their work on each.
  if ((newest || !unlocked) && get(unlockedChats).has(id) !== unlocked)
    unlockedChats.update((set) => withId(set, id, unlocked));
  if (!newest || get(activeChatId) !== id) return false;
  const previous = get(activeChat);
  activeChat.set(previous?.metadata?.id === id ? reuseUnchanged(previous, view) : view);
  return true;
}

// A long chat is read first with only its newest messages, which are shown at once, and
// then whole, a frame later: a new message shows without waiting for a hundred thousand
// others to cross from the shell. This resolves once the newest messages are shown.
// `newestFirst`: the chat was just opened, so no whole chat of it is held yet.
export async function reloadActiveChat({ newestFirst = false } = {}) {
  const ticket = ++newestReload;
  const id = get(activeChatId);
  if (id == null || id === '') {
    activeChat.set(null);
    return;
  }
  // A jump to a message (a search hit) not among those shown: the messages around it first,
  // then the whole chat, as an opening reads the newest first.
  const jump = get(messageJump);
  if (jump?.chatId === id) {
    const shown = get(activeChat)?.metadata?.id === id ? get(activeChat) : null;
    if (shown && !isPartView(shown)) {
      showChat(ticket, id, await api.getChat(id));
      return;
    }
    if (!shown?.messages?.some((m) => m.id === jump.messageId)) {
      const part = await api.getChat(id, FIRST_SCREEN_MESSAGES, jump.messageId);
      if (!isPartView(part)) showChat(ticket, id, whole(part));
      else if (showChat(ticket, id, part)) followWithWhole(ticket, id);
      return;
    }
  }
  const head = await api.getChat(id, FIRST_SCREEN_MESSAGES);
  if (!olderCount(head)) {
    // The reply holds the whole chat.
    showChat(ticket, id, whole(head));
    return;
  }
  const shown = get(activeChat);
  const first = newestFirst || shown?.metadata?.id !== id ? head : withNewest(shown, head);
  if (first === null) {
    // Older messages came or went: only the whole chat shows them.
    if (ticket === newestReload) showChat(ticket, id, await api.getChat(id));
    return;
  }
  if (showChat(ticket, id, first)) followWithWhole(ticket, id);
}

// A reply holding every message of the chat, as a whole chat is.
function whole(view) {
  if (view && typeof view === 'object') {
    delete view.olderMessages;
    delete view.newerMessages;
  }
  return view;
}

// The whole chat, read a frame after a part of it was shown.
function followWithWhole(ticket, id) {
  afterNextFrame()
    .then(() => (ticket === newestReload ? api.getChat(id) : undefined))
    .then((view) => view !== undefined && showChat(ticket, id, view))
    .catch((e) => console.warn('read chat failed', e));
}

// The open chat `chatId` once it is held whole (at once when it is); null when another
// chat is opened first.
export function wholeActiveChat(chatId) {
  return new Promise((resolve) => {
    let stop = null;
    let settled = false;
    const settle = (value) => {
      settled = true;
      resolve(value);
      stop?.();
    };
    stop = activeChat.subscribe((view) => {
      if (settled) return;
      if (view?.metadata?.id !== chatId) settle(null);
      else if (!isPartView(view)) settle(view);
    });
    if (settled) stop();
  });
}

export async function selectChat(chatId) {
  const current = get(activeChatId);
  if (chatId !== current && get(editingMessageIds).size > 0) {
    const discard = await confirmAction('Discard the unsaved message edit?', {
      title: 'Unsaved edit',
      confirmLabel: 'Discard',
      dangerous: true,
    });
    if (!discard) return false;
  }
  editingMessageIds.set(new Set());
  activeChatId.set(chatId ?? null);
  // Cleared once the new chat is open, so whatever follows the old chat's
  // target (a recording in progress) sees a switch, not a cancel.
  if (chatId !== current) {
    const target = get(replyTarget);
    if (target && target.chatId !== chatId) replyTarget.set(null);
  }
  await reloadActiveChat({ newestFirst: chatId !== current });
  return true;
}

export async function reloadPairings() {
  pairings.set(await api.listPairings());
}
export async function reloadPeers() {
  peers.set(await api.listPeers());
}
export async function reloadSettings() {
  settings.set(await api.getSettings());
}
export async function reloadIdentity() {
  identity.set(await api.getDeviceIdentity());
}
export async function reloadNetworkAddresses() {
  const ips = await api.listLanIps();
  lanIps.set(ips);
  advertisedHost.set(await api.getAdvertisedHost());
}
