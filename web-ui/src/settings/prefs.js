import { writable } from 'svelte/store';
import { api } from '../api/api.js';

export const MB = 1_048_576;

// Whole megabytes only: a typed 1.5 would otherwise store a byte count no
// control can show again.
export function limitMbToBytes(mb) {
  const n = Number(mb);
  if (!Number.isFinite(n) || n < 0) return null;
  return Math.round(n) * MB;
}

export const desktopPrefs = writable(null);
export const desktopPrefsLoaded = writable(false);

export async function loadDesktopPrefs() {
  const prefs = await api.getDesktopPrefs();
  desktopPrefs.set(prefs);
  desktopPrefsLoaded.set(true);
  return prefs;
}

// Re-reads the stored record and overlays only this key, so a value that
// another screen or schedule wrote meanwhile (the last backup time) stays.
export async function setDesktopPref(key, value) {
  const current = await api.getDesktopPrefs();
  const stored = await api.updateDesktopPrefs({ ...current, [key]: value });
  desktopPrefs.set(stored);
  return stored;
}

export async function saveSettingsPatch(current, patch) {
  const base = current ?? (await api.getSettings());
  return api.updateSettings({ ...base, ...patch });
}
