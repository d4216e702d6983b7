// The window: which page shows, its prompts, closing, and updates of the app.
import { writable } from 'svelte/store';

export const activeView = writable('chats');
export const confirmPrompt = writable(null);
export const closePromptOpen = writable(false);
// Whether the shell shows a tray icon to reopen a window closed to the tray; without one,
// "close to tray" minimises the window instead.
export const trayIconShown = writable(true);
export const updaterPhase = writable('idle');
export const updaterVersion = writable(null);
export const updaterError = writable(null);
// What the shell said of updates: {updater, howUpdated}; null until asked.
export const updateSupport = writable(null);
