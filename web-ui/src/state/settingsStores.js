// The app's settings as the shell holds them, and this window's own preferences.
import { writable } from 'svelte/store';
import { createPrefStores, normalizeQuickReactions } from './prefs.js';

export const settings = writable(null);
export const { quickReactions, messageDensity, chatListDensity, settingsTab } = createPrefStores();

export function setQuickReactions(list) {
  quickReactions.set(normalizeQuickReactions(list));
}
