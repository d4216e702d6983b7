import { get } from 'svelte/store';
import { api, shell } from '../api/api.js';
import { editingMessageIds } from '../state/messageStores.js';
import { closePromptOpen, trayIconShown } from '../state/windowStores.js';
import { confirmAction } from '../state/prompts.js';

let subscribed = null;

export function listenForCloseRequests() {
  if (!subscribed) subscribed = shell.onCloseRequested(onCloseRequested);
  return subscribed;
}

// The payload says whether a tray icon can bring the window back ({trayIcon}); a shell
// that says nothing has one.
export async function onCloseRequested(payload) {
  trayIconShown.set(payload?.trayIcon !== false);
  if (get(editingMessageIds).size > 0) {
    const discard = await confirmAction('Discard the unsaved message edit and close Vyr?', {
      title: 'Unsaved edit',
      confirmLabel: 'Discard and close',
      dangerous: true,
    });
    if (!discard) return;
  }
  editingMessageIds.set(new Set());
  closePromptOpen.set(true);
}

// Re-reads the stored preferences so a change made elsewhere meanwhile is
// kept; only the given keys are overlaid.
export async function patchDesktopPrefs(patch) {
  const current = await api.getDesktopPrefs();
  return api.updateDesktopPrefs({ ...current, ...patch });
}
