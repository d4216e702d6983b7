// Attachments on their way (blobs arrived, in progress, failed) and voice notes being
// transcribed.
import { writable } from 'svelte/store';
import { withId } from './sets.js';

export const arrivedBlobs = writable(new Set());
export const blobProgress = writable(new Map());
export const blobFailures = writable(new Map());
export const transcribing = writable(new Set());
export const transcriptionErrors = writable({});

export function markTranscribing(id) {
  transcribing.update((set) => withId(set, id, true));
  transcriptionErrors.update((errors) => {
    if (!(id in errors)) return errors;
    const next = { ...errors };
    delete next[id];
    return next;
  });
}

export function unmarkTranscribing(id) {
  transcribing.update((set) => withId(set, id, false));
}

export function setTranscriptionError(id, text) {
  transcriptionErrors.update((errors) => ({ ...errors, [id]: text }));
}

export function clearBlobTransferState(hash) {
  for (const store of [blobProgress, blobFailures]) {
    store.update((map) => {
      if (!map.has(hash)) return map;
      const next = new Map(map);
      next.delete(hash);
      return next;
    });
  }
}
