// The handler of the shell's "sync-event". A payload that is not an object,
// lacks a key its kind needs or has an unknown kind changes nothing beyond
// `lastSyncEvent`; nothing here throws back into the transport.
import { get } from 'svelte/store';
import { activeChatId } from './chatStores.js';
import { connectedPeers, lastSyncEvent, peerErrors, serverAddr, serverError, serverStatus, addPendingPairRequest } from './syncStores.js';
import { arrivedBlobs, blobFailures, blobProgress, clearBlobTransferState } from './mediaStores.js';
import { reloadChats, reloadActiveChat, reloadPairings, reloadPeers } from './reloads.js';
import { notifyNewMessage } from './notify.js';

const isText = (v) => typeof v === 'string';
const isCount = (v) => typeof v === 'number' && Number.isFinite(v);

function setWith(store, key, present) {
  store.update((set) => {
    const next = new Set(set);
    if (present) next.add(key);
    else next.delete(key);
    return next;
  });
}

function mapWith(store, key, value) {
  store.update((map) => {
    const next = new Map(map);
    if (value === undefined) next.delete(key);
    else next.set(key, value);
    return next;
  });
}

async function reloadForChat(chatId) {
  await reloadChats();
  if (chatId === get(activeChatId)) await reloadActiveChat();
}

const handlers = {
  'server-started': (e) => {
    serverStatus.set('running');
    serverAddr.set(isText(e.addr) ? e.addr : '');
    serverError.set('');
  },
  'server-stopped': () => {
    serverStatus.set('stopped');
    serverAddr.set('');
    connectedPeers.set(new Set());
  },
  'server-error': (e) => {
    serverStatus.set('error');
    serverError.set(isText(e.message) ? e.message : '');
  },
  'peer-connected': async (e) => {
    if (!isText(e.peer)) return;
    setWith(connectedPeers, e.peer, true);
    peerErrors.update((errors) => {
      const next = { ...errors };
      delete next[e.peer];
      return next;
    });
    await reloadPairings();
    await reloadPeers();
  },
  'peer-disconnected': async (e) => {
    if (!isText(e.peer)) return;
    setWith(connectedPeers, e.peer, false);
    await reloadPeers();
  },
  'peer-error': (e) => {
    if (!isText(e.peer)) return;
    peerErrors.update((errors) => ({ ...errors, [e.peer]: isText(e.message) ? e.message : '' }));
  },
  'event-received': async (e) => {
    if (!isText(e.chatId)) return;
    await reloadForChat(e.chatId);
    notifyNewMessage(e.chatId);
  },
  'event-authored': async (e) => {
    if (!isText(e.chatId)) return;
    await reloadForChat(e.chatId);
  },
  'blob-arrived': (e) => {
    if (!isText(e.hash)) return;
    setWith(arrivedBlobs, e.hash, true);
    clearBlobTransferState(e.hash);
  },
  'blob-progress': (e) => {
    if (!isText(e.hash) || !isCount(e.received) || !isCount(e.total)) return;
    mapWith(blobProgress, e.hash, { received: e.received, total: e.total });
  },
  'blob-failed': (e) => {
    if (!isText(e.hash)) return;
    mapWith(blobProgress, e.hash, undefined);
    mapWith(blobFailures, e.hash, isText(e.reason) ? e.reason : '');
  },
  'pair-requested': (e) => {
    if (!isText(e.sessionId)) return;
    const field = (v) => (isText(v) ? v : '');
    addPendingPairRequest({
      sessionId: e.sessionId,
      peer: field(e.peer),
      phoneId: field(e.phoneId),
      phoneName: field(e.phoneName),
      safetyCode: field(e.safetyCode),
    });
  },
};

export async function handleSyncEvent(payload) {
  lastSyncEvent.set(payload);
  if (!payload || typeof payload !== 'object' || !isText(payload.kind)) return;
  const handler = Object.hasOwn(handlers, payload.kind) ? handlers[payload.kind] : null;
  if (!handler) return;
  try {
    await handler(payload);
  } catch (e) {
    console.warn(`sync event ${payload.kind}: reload failed`, e);
  }
}
