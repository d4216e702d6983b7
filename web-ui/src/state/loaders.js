import { get } from 'svelte/store';
import { api } from '../api/api.js';
import * as s from './stores.js';
import { confirmAction } from './prompts.js';
import { normalizeQuickReactions } from './prefs.js';
import { isPartView, olderCount, reuseUnchanged, withNewest } from '../chats/chatView.js';

export async function reloadChats() {
  s.chats.set(await api.listChats());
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
  if ((newest || !unlocked) && get(s.unlockedChats).has(id) !== unlocked)
    s.unlockedChats.update((set) => withId(set, id, unlocked));
  if (!newest || get(s.activeChatId) !== id) return false;
  const previous = get(s.activeChat);
  s.activeChat.set(previous?.metadata?.id === id ? reuseUnchanged(previous, view) : view);
  return true;
}

// A long chat is read first with only its newest messages, which are shown at once, and
// then whole, a frame later: a new message shows without waiting for a hundred thousand
// others to cross from the shell. This resolves once the newest messages are shown.
// `newestFirst`: the chat was just opened, so no whole chat of it is held yet.
export async function reloadActiveChat({ newestFirst = false } = {}) {
  const ticket = ++newestReload;
  const id = get(s.activeChatId);
  if (id == null || id === '') {
    s.activeChat.set(null);
    return;
  }
  // A jump to a message (a search hit) not among those shown: the messages around it first,
  // then the whole chat, as an opening reads the newest first.
  const jump = get(s.messageJump);
  if (jump?.chatId === id) {
    const shown = get(s.activeChat)?.metadata?.id === id ? get(s.activeChat) : null;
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
  const shown = get(s.activeChat);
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
    stop = s.activeChat.subscribe((view) => {
      if (settled) return;
      if (view?.metadata?.id !== chatId) settle(null);
      else if (!isPartView(view)) settle(view);
    });
    if (settled) stop();
  });
}

export async function selectChat(chatId) {
  const current = get(s.activeChatId);
  if (chatId !== current && get(s.editingMessageIds).size > 0) {
    const discard = await confirmAction('Discard the unsaved message edit?', {
      title: 'Unsaved edit',
      confirmLabel: 'Discard',
      dangerous: true,
    });
    if (!discard) return false;
  }
  s.editingMessageIds.set(new Set());
  s.activeChatId.set(chatId ?? null);
  // Cleared once the new chat is open, so whatever follows the old chat's
  // target (a recording in progress) sees a switch, not a cancel.
  if (chatId !== current) {
    const target = get(s.replyTarget);
    if (target && target.chatId !== chatId) s.replyTarget.set(null);
  }
  await reloadActiveChat({ newestFirst: chatId !== current });
  return true;
}

export async function reloadPairings() {
  s.pairings.set(await api.listPairings());
}
export async function reloadPeers() {
  s.peers.set(await api.listPeers());
}
export async function reloadSettings() {
  s.settings.set(await api.getSettings());
}
export async function reloadIdentity() {
  s.identity.set(await api.getDeviceIdentity());
}
export async function reloadNetworkAddresses() {
  const ips = await api.listLanIps();
  s.lanIps.set(ips);
  s.advertisedHost.set(await api.getAdvertisedHost());
}

const withId = (set, id, present) => {
  const next = new Set(set);
  if (present) next.add(id);
  else next.delete(id);
  return next;
};

export function setMessageEditing(id, editing) {
  s.editingMessageIds.update((set) => withId(set, id, editing));
}

export function markTranscribing(id) {
  s.transcribing.update((set) => withId(set, id, true));
  s.transcriptionErrors.update((errors) => {
    if (!(id in errors)) return errors;
    const next = { ...errors };
    delete next[id];
    return next;
  });
}

export function unmarkTranscribing(id) {
  s.transcribing.update((set) => withId(set, id, false));
}

export function setTranscriptionError(id, text) {
  s.transcriptionErrors.update((errors) => ({ ...errors, [id]: text }));
}

export function clearBlobTransferState(hash) {
  for (const store of [s.blobProgress, s.blobFailures]) {
    store.update((map) => {
      if (!map.has(hash)) return map;
      const next = new Map(map);
      next.delete(hash);
      return next;
    });
  }
}

export function addPendingPairRequest(request, now = Date.now()) {
  s.pendingPairRequests.update((list) => [
    ...list.filter((r) => r.sessionId !== request.sessionId),
    { ...request, arrivedAt: now },
  ]);
}

export function removePendingPairRequest(sessionId) {
  s.pendingPairRequests.update((list) => list.filter((r) => r.sessionId !== sessionId));
}

export function setQuickReactions(list) {
  s.quickReactions.set(normalizeQuickReactions(list));
}
