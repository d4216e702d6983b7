// Background schedules: update checks, automatic backups and maintenance.
// Each guards itself against overlapping runs; the clock is injectable.
import { get } from 'svelte/store';
import { api, shell } from '../api/api.js';
import { updaterPhase, updaterVersion, updaterError, updateSupport } from './windowStores.js';
import { reloadChats, reloadActiveChat } from './reloads.js';
import { ensureNotificationPermission } from './notify.js';
import { failureText } from './prompts.js';

export const UPDATE_INTERVAL_MS = 10_800_000;
export const BACKUP_STEP_MS = 900_000;
export const BACKUP_BACKOFF_MS = 21_600_000;
export const RETENTION_INTERVAL_MS = 3_600_000;
const HOUR_MS = 3_600_000;

const flags = {};
export let pendingUpdate = null;
let supportRead = null;

function resetFlags() {
  Object.assign(flags, {
    updates: false,
    backups: false,
    maintenance: false,
    backupRunning: false,
    retryNotBefore: 0,
    sweepRunning: false,
  });
  pendingUpdate = null;
  supportRead = null;
  updateSupport.set(null);
}
resetFlags();
export const resetSchedulesForTest = resetFlags;

// Asked of the shell once. A shell that cannot say is taken to have the updater, as before
// the question existed.
export function readUpdateSupport() {
  supportRead ??= api.getUpdateSupport()
    .then((support) => ({ updater: support?.updater !== false, howUpdated: support?.howUpdated ?? null }))
    .catch(() => ({ updater: true, howUpdated: null }))
    .then((support) => {
      updateSupport.set(support);
      return support;
    });
  return supportRead;
}

// Where the shell has no updater nothing is checked: such a check can only fail.
export async function checkForUpdates(background) {
  if (!(await readUpdateSupport()).updater) return;
  const phase = get(updaterPhase);
  if (phase === 'checking' || phase === 'downloading') return;
  if (!background) updaterPhase.set('checking');
  updaterError.set(null);
  try {
    const update = await shell.checkUpdate();
    if (update) {
      pendingUpdate = update;
      updaterVersion.set(update.version ?? null);
      updaterPhase.set('available');
      if (background && (await ensureNotificationPermission())) {
        try {
          new globalThis.Notification('Update available', {
            body: `Vyr ${update.version} is ready to install.`,
          });
        } catch {
          // Not worth bothering the user about.
        }
      }
    } else if (!background) {
      pendingUpdate = null;
      updaterVersion.set(null);
      updaterPhase.set('uptodate');
    }
  } catch (e) {
    if (!background) {
      updaterError.set(failureText(e, 'update check failed'));
      updaterPhase.set('error');
    }
  }
}
export const checkForUpdatesNow = () => checkForUpdates(false);
export const checkForUpdatesInBackground = () => checkForUpdates(true);

export async function installUpdate() {
  if (!pendingUpdate) return;
  updaterPhase.set('downloading');
  updaterError.set(null);
  try {
    await shell.downloadAndInstall(pendingUpdate.rid ?? null, null);
    await shell.restart();
  } catch (e) {
    updaterError.set(failureText(e, 'update failed'));
    updaterPhase.set('error');
  }
}

async function readPrefs() {
  try {
    return await api.getDesktopPrefs();
  } catch {
    return null;
  }
}

export async function runAutoBackupIfDue(now = Date.now) {
  if (flags.backupRunning || now() < flags.retryNotBefore) return;
  const prefs = await readPrefs();
  if (!prefs || prefs.autoBackupEnabled !== true || !prefs.autoBackupFolder) return;
  const hours = Math.max(1, Number(prefs.autoBackupIntervalHours) || 0);
  if (now() < (prefs.lastAutoBackupAt ?? 0) + hours * HOUR_MS) return;
  flags.backupRunning = true;
  try {
    await api.runAutomaticBackup();
    const fresh = await api.getDesktopPrefs();
    await api.updateDesktopPrefs({ ...fresh, lastAutoBackupAt: now(), lastAutoBackupError: null });
  } catch (e) {
    flags.retryNotBefore = now() + BACKUP_BACKOFF_MS;
    const base = (await readPrefs()) ?? prefs;
    try {
      await api.updateDesktopPrefs({
        ...base,
        lastAutoBackupError: failureText(e, 'Automatic backup failed'),
      });
    } catch {
      // The next successful step records its own outcome.
    }
  } finally {
    flags.backupRunning = false;
  }
}

export async function runRetentionSweep() {
  if (flags.sweepRunning) return;
  flags.sweepRunning = true;
  try {
    const removed = await api.applyChatRetention();
    if (removed > 0) {
      await reloadChats();
      await reloadActiveChat();
    }
  } catch (e) {
    console.warn('retention sweep failed', e);
  } finally {
    flags.sweepRunning = false;
  }
}

export function startUpdateSchedule() {
  if (flags.updates) return;
  flags.updates = true;
  const step = async () => {
    const prefs = await readPrefs();
    if (prefs?.autoCheckUpdates === true) checkForUpdatesInBackground();
  };
  step();
  setInterval(step, UPDATE_INTERVAL_MS);
}

export function startAutoBackupSchedule(now = Date.now) {
  if (flags.backups) return;
  flags.backups = true;
  runAutoBackupIfDue(now);
  setInterval(() => runAutoBackupIfDue(now), BACKUP_STEP_MS);
}

export function startMaintenanceSchedule() {
  if (flags.maintenance) return;
  flags.maintenance = true;
  api.scrubDeletedMessageContent().catch((e) =>
    console.warn('scrubbing deleted message content failed', e),
  );
  runRetentionSweep();
  setInterval(runRetentionSweep, RETENTION_INTERVAL_MS);
}

export function startSchedules() {
  startUpdateSchedule();
  startAutoBackupSchedule();
  startMaintenanceSchedule();
}
