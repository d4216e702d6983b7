// State the settings page shares between its tabs: local copies of the
// application settings and of the desktop preferences, and the two ways to
// save them. Reset each time the page opens.
import { writable, get } from 'svelte/store';
import { api, shell } from '../api/api.js';
import { settings } from '../state/settingsStores.js';
import { reloadSettings } from '../state/reloads.js';
import { failureText } from '../state/prompts.js';
import { patchDesktopPrefs } from '../frame/closeHandling.js';

export const MB = 1_048_576;
export const DEFAULT_DOWNLOAD_LIMIT = 104_857_600;

// Whole megabytes only: a typed 1.5 would otherwise store a byte count no
// control can show again, and the settings command refuses fractions.
export function limitMbToBytes(mb) {
  const n = Number(mb);
  if (!Number.isFinite(n) || n < 0) return null;
  return Math.round(n) * MB;
}

export const initialSettingsCopy = () => ({
  port: 8765,
  deviceName: '',
  theme: 'system',
  accent: 'purple',
  discoverable: false,
  transcriptionEnabled: false,
  syncTransportMode: 'localOnly',
  automaticFileDownloadLimitBytes: DEFAULT_DOWNLOAD_LIMIT,
});

export const initialPrefsCopy = () => ({
  startMinimized: false,
  closeToTray: false,
  askCloseToTray: true,
  launchOnStartup: false,
  askBeforeDeleting: true,
  autoCheckUpdates: true,
  autoBackupEnabled: false,
  autoBackupIntervalHours: 24,
  autoBackupFolder: null,
  autoBackupRetention: 10,
  lastAutoBackupAt: null,
  lastAutoBackupError: null,
  syncServerEnabled: false,
});

export const localSettings = writable(initialSettingsCopy());
export const desktopPrefs = writable(initialPrefsCopy());
export const desktopPrefsLoaded = writable(false);
export const prefsError = writable('');
export const appVersion = writable('');
// One flag for the device name and the sync port.
export const saving = writable(false);
// Raised whenever the stored port changes; the Sync tab clears its
// port-edited flag on it.
export const storedPortChanged = writable(0);

let lastSeen = null;

export function resetSettingsPage() {
  localSettings.set(initialSettingsCopy());
  desktopPrefs.set(initialPrefsCopy());
  desktopPrefsLoaded.set(false);
  prefsError.set('');
  appVersion.set('');
  saving.set(false);
  lastSeen = null;
}

// Copies the stored record into the local copies. Port and name only when
// they changed in the store, so a field being typed into is not overwritten.
export function followStoredSettings(record) {
  if (!record || typeof record !== 'object') return;
  const prev = lastSeen;
  localSettings.update((local) => {
    const next = { ...local };
    if (!prev || record.port !== prev.port) next.port = record.port;
    if (!prev || record.deviceName !== prev.deviceName) next.deviceName = record.deviceName ?? '';
    next.theme = record.theme ?? 'system';
    next.discoverable = Boolean(record.discoverable);
    next.accent = record.accent ?? 'purple';
    next.transcriptionEnabled = record.transcriptionEnabled ?? false;
    next.syncTransportMode = record.syncTransportMode ?? 'localOnly';
    next.automaticFileDownloadLimitBytes = record.automaticFileDownloadLimitBytes ?? DEFAULT_DOWNLOAD_LIMIT;
    return next;
  });
  if (prev && record.port !== prev.port) storedPortChanged.update((n) => n + 1);
  lastSeen = record;
}

export const localSettingsSnapshot = () => ({ ...get(localSettings) });

// The base is the stored record, so an unsaved local edit (a typed port) is
// never sent along with another change. Failures reach the caller.
export async function saveSettingsPatch(patch) {
  const base = get(settings) ?? localSettingsSnapshot();
  await api.updateSettings({ ...base, ...patch });
  await reloadSettings();
}

export async function loadDesktopPrefs() {
  try {
    const prefs = await api.getDesktopPrefs();
    desktopPrefs.set(prefs);
    desktopPrefsLoaded.set(true);
  } catch (e) {
    prefsError.set(failureText(e, 'could not load desktop preferences'));
  }
}

// Optimistic: the control shows the new value at once; a failure brings the
// old copy back and explains on the General tab. The stored record is read
// again and only this key overlaid, so a value another screen or schedule
// wrote meanwhile (the last backup time) survives.
export async function setDesktopPref(key, value) {
  const kept = get(desktopPrefs);
  desktopPrefs.set({ ...kept, [key]: value });
  prefsError.set('');
  try {
    const stored = await patchDesktopPrefs({ [key]: value });
    desktopPrefs.set(stored);
    return true;
  } catch (e) {
    desktopPrefs.set(kept);
    prefsError.set(failureText(e, 'could not save desktop preference'));
    return false;
  }
}

export async function readAppVersion() {
  try {
    appVersion.set(String(await shell.appVersion()));
  } catch {
    // "…" stays after the "v".
  }
}
