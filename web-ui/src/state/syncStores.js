// This device, its pairings and peers, and the sync server as the shell reports them.
import { writable } from 'svelte/store';

export const identity = writable(null);
export const pairings = writable([]);
export const peers = writable([]);
export const lanIps = writable([]);
export const advertisedHost = writable('');
export const connectedPeers = writable(new Set());
export const peerErrors = writable({});
export const serverStatus = writable('starting');
export const serverAddr = writable('');
// Why the sync server could not start ('' while it has not failed).
export const serverError = writable('');
export const lastSyncEvent = writable(null);
export const pendingPairRequests = writable([]);

export function addPendingPairRequest(request, now = Date.now()) {
  pendingPairRequests.update((list) => [
    ...list.filter((r) => r.sessionId !== request.sessionId),
    { ...request, arrivedAt: now },
  ]);
}

export function removePendingPairRequest(sessionId) {
  pendingPairRequests.update((list) => list.filter((r) => r.sessionId !== sessionId));
}
