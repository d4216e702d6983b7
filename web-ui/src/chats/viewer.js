// Which of the open chat's images the full-window viewer shows.
import { derived, get, writable } from 'svelte/store';
import { activeChat } from '../state/chatStores.js';
import { blobHashFromFileName } from '../api/api.js';
import { imageOfMessage } from './media.js';

export const MIN_SCALE = 0.1;
export const MAX_SCALE = 8;

export const chatImageHashes = derived(activeChat, ($chat) => {
  const hashes = [];
  for (const m of $chat?.messages ?? []) {
    if (m?.type !== 'IMAGE') continue;
    const hash = blobHashFromFileName(imageOfMessage(m));
    if (hash) hashes.push(hash);
  }
  return hashes;
});

export const viewerIndex = writable(-1);
export const viewerOpen = derived(viewerIndex, ($i) => $i >= 0);
export const viewerHash = derived([chatImageHashes, viewerIndex], ([$hashes, $i]) =>
  $i >= 0 && $i < $hashes.length ? $hashes[$i] : null,
);

export function openImageViewer(hash) {
  const index = get(chatImageHashes).indexOf(hash);
  if (index >= 0) viewerIndex.set(index);
}

export function closeImageViewer() {
  viewerIndex.set(-1);
}

export function stepImageViewer(step) {
  const count = get(chatImageHashes).length;
  const index = get(viewerIndex);
  if (!count || index < 0) return;
  viewerIndex.set(Math.max(0, Math.min(count - 1, index + step)));
}

// A reload can bring images before the one shown (the whole chat after its newest
// messages): the viewer stays on the image it shows while the list still holds it.
let listedHashes = [];
chatImageHashes.subscribe((hashes) => {
  const i = get(viewerIndex);
  const shown = i >= 0 ? listedHashes[i] : undefined;
  listedHashes = hashes;
  if (shown === undefined || hashes[i] === shown) return;
  const now = hashes.indexOf(shown);
  if (now >= 0) viewerIndex.set(now);
});

// The viewer belongs to one chat: another chat, or none, closes it.
let shownChatId = null;
activeChat.subscribe(($chat) => {
  const id = $chat?.metadata?.id ?? null;
  if (id !== shownChatId || id === null) closeImageViewer();
  shownChatId = id;
});

export const clampScale = (scale) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));

export const viewerSaveName = (hash, ext) => `vyr-image-${String(hash).slice(0, 8)}.${ext}`;

// The type goes into a data address, so it must be one plain image type.
export const safeImageMime = (mime) => typeof mime === 'string' && /^image\/[a-z0-9.+-]+$/.test(mime);
