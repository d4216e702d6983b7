// The handler of the shell's "sync-event". A payload that is not an object,
// lacks a key its kind needs or has an unknown kind changes nothing beyond
// `lastSyncEvent`; nothing here throws back into the transport.
import { get } from 'svelte/store';
import * as s from './stores.js';
import {
  reloadChats,
  reloadActiveChat,
  reloadPairings,
  reloadPeers,
  clearBlobTransferState,
  addPendingPairRequest,
} from './loaders.js';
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
  if (chatId === get(s.activeChatId)) await reloadActiveChat();
}

const handlers = {
  'server-started': (e) => {
    s.serverStatus.set('running');
    s.serverAddr.set(isText(e.addr) ? e.addr : '');
    s.serverError.set('');
  },
  'server-stopped': () => {
    s.serverStatus.set('stopped');
    s.serverAddr.set('');
    s.connectedPeers.set(new Set());
  },
  'server-error': (e) => {
    s.serverStatus.set('error');
    s.serverError.set(isText(e.message) ? e.message : '');
  },
  'peer-connected': async (e) => {
    if (!isText(e.peer)) return;
    setWith(s.connectedPeers, e.peer, true);
    s.peerErrors.update((errors) => {
      const next = { ...errors };
      delete next[e.peer];
      return next;
    });
    await reloadPairings();
    await reloadPeers();
  },
  'peer-disconnected': async (e) => {
    if (!isText(e.peer)) return;
    setWith(s.connectedPeers, e.peer, false);
    await reloadPeers();
  },
  'peer-error': (e) => {
    if (!isText(e.peer)) return;
    s.peerErrors.update((errors) => ({ ...errors, [e.peer]: isText(e.message) ? e.message : '' }));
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
    setWith(s.arrivedBlobs, e.hash, true);
    clearBlobTransferState(e.hash);
  },
  'blob-progress': (e) => {
    if (!isText(e.hash) || !isCount(e.received) || !isCount(e.total)) return;
    mapWith(s.blobProgress, e.hash, { received: e.received, total: e.total });
  },
  'blob-failed': (e) => {
    if (!isText(e.hash)) return;
    mapWith(s.blobProgress, e.hash, undefined);
    mapWith(s.blobFailures, e.hash, isText(e.reason) ? e.reason : '');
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
  s.lastSyncEvent.set(payload);
  if (!payload || typeof payload !== 'object' || !isText(payload.kind)) return;
  const handler = Object.hasOwn(handlers, payload.kind) ? handlers[payload.kind] : null;
  if (!handler) return;
  try {
    await handler(payload);
  } catch (e) {
    console.warn(`sync event ${payload.kind}: reload failed`, e);
  }
}
