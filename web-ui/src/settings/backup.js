// Texts and rules of the Backup tab.
import { formatBytes } from '../chats/format.js';

const plural = (n) => (n === 1 ? '' : 's');

export const SCAN_HINT = 'Photos, voice messages and attachments kept for the chats that use them.';

export function scanHint(report) {
  if (!report) return SCAN_HINT;
  let text = `${formatBytes(report.totalBytes)} across ${report.scanned} files `;
  if (report.deleted > 0)
    text += `· ${formatBytes(report.reclaimedBytes)} in ${report.deleted} unused ${report.deleted === 1 ? 'file' : 'files'}`;
  return text;
}

// What follows the scan row: the locked-chats warning, the clean-up row, or
// the all-in-use line.
export function scanOutcome(report) {
  if (!report) return null;
  const locked = report.lockedChats ?? [];
  if (locked.length > 0)
    return {
      kind: 'locked',
      text: `${locked.length} protected ${locked.length === 1 ? 'chat is' : 'chats are'} locked. ` +
        'Their media references are still encrypted, so nothing can be removed until they are unlocked.',
    };
  if (report.deleted > 0) return { kind: 'free', text: `Free up ${formatBytes(report.reclaimedBytes)}` };
  return { kind: 'clean', text: 'Nothing to clean up — every stored file is still in use.' };
}

export const freeUpQuestion = (report) =>
  `Delete ${formatBytes(report?.reclaimedBytes ?? 0)} of media that no message refers to any more? ` +
  'This cannot be undone, though anything still on a paired device can be downloaded again.';

export const backupIntervalChoices = [['Daily', 24], ['Weekly', 168], ['Monthly', 720]];
export const isPresetInterval = (hours) => backupIntervalChoices.some(([, h]) => h === hours);
export const intervalChoice = (hours) => (isPresetInterval(hours) ? String(hours) : 'custom');
export const customIntervalHours = (value) => Math.max(1, Number(value) || 0);
export const clampRetention = (value) => Math.min(100, Math.max(1, Number(value) || 1));

export const exportDefaultPath = (now = new Date()) =>
  `vyr-desktop-backup-${now.toISOString().slice(0, 10)}.zip`;

export const importSummaryText = (s) =>
  `Imported ${s.events} new event${plural(s.events)} across ${s.chats} chat${plural(s.chats)}, ` +
  `${s.blobs} media file${plural(s.blobs)}.`;

export const forgotText = (n) => `Forgot ${n} deletion record${plural(n)}.`;

export const lastBackupLabel = (at) =>
  at == null ? 'No automatic backup yet' : `Last backup: ${new Date(at).toLocaleString()}`;

// A dialog answers with a path, a list of paths, or null when cancelled.
export const firstPath = (result) => (Array.isArray(result) ? result[0] ?? null : result ?? null);
