import { api } from '../api/api.js';
import { serverStatus, serverAddr, serverError } from './syncStores.js';
import { reloadChats, reloadPairings, reloadPeers, reloadSettings, reloadIdentity, reloadNetworkAddresses } from './reloads.js';
import { handleSyncEvent } from './syncEvents.js';

export async function startInterface() {
  await Promise.all([
    reloadChats(),
    reloadPairings(),
    reloadPeers(),
    reloadSettings(),
    reloadIdentity(),
    reloadNetworkAddresses(),
  ]);
  api.onSyncEvent(handleSyncEvent);
  try {
    const status = await api.getServerStatus();
    if (status?.status === 'running') {
      serverStatus.set('running');
      if (typeof status.addr === 'string' && status.addr) serverAddr.set(status.addr);
    } else if (status?.status === 'error' || status?.status === 'stopped') {
      serverStatus.set(status.status);
      if (status.status === 'error' && typeof status.error === 'string') serverError.set(status.error);
    }
  } catch {
    // The next server event tells the state.
  }
}
