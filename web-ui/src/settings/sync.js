// Texts and rules of the Sync tab.
import { MB, limitMbToBytes } from './prefs.js';

export function serverStatusLabel(status) {
  if (status === 'running') return { text: 'Ready', tone: 'success' };
  if (status === 'error') return { text: 'Could not start', tone: 'danger' };
  if (status === 'starting') return { text: 'Starting…', tone: 'muted' };
  return { text: 'Off', tone: 'muted' };
}

// Under a failed start: its cause and where the port is changed, since a port another
// program holds is the usual cause.
export function serverErrorText(status, cause) {
  if (status !== 'error') return '';
  const why = cause ? `${cause}.` : 'The sync server could not start.';
  return `${why} Choose another port under Technical › Sync port, then restart Vyr.`;
}

export const connectionModes = [
  ['localOnly', 'Local only', 'Uses your current network only.'],
  ['pearOnly', 'Pear only', 'Pairs and syncs across networks using Pear.'],
  ['localPreferred', 'Local preferred', 'Uses your current network when available, with Pear across networks.'],
  ['pearPreferred', 'Pear preferred', 'Uses Pear when available, with local-network fallback.'],
];

export const PEAR_QUESTION =
  "Enable Pear networking? Vyr will start a bundled peer-to-peer networking process and contact the Pear/Holepunch discovery infrastructure so your paired devices can connect over the internet. Chat contents remain end-to-end protected by Vyr's existing pairing credentials.";

export const needsPearConsent = (from, to) => from === 'localOnly' && to !== 'localOnly';

export const downloadLimitChoices = [
  ['Always ask', 0],
  ['25 MB', 26_214_400],
  ['100 MB', 104_857_600],
  ['250 MB', 262_144_000],
  ['500 MB', 524_288_000],
  ['1 GB', 1_073_741_824],
];
export const CUSTOM = 'custom';

export function choiceForLimit(bytes) {
  const hit = downloadLimitChoices.find(([, b]) => b === bytes);
  return hit ? String(hit[1]) : CUSTOM;
}

// The custom field shows the stored limit in whole megabytes, at least 1.
export const limitInMb = (bytes) => Math.max(1, Math.round((Number(bytes) || 0) / MB));

// Empty or 0 means 1; rounded to whole megabytes before the conversion,
// since the settings command refuses a fractional byte count; at most 1 GB.
export function customLimitBytes(fieldValue) {
  const n = fieldValue === '' || fieldValue == null ? 0 : Number(fieldValue);
  const whole = Number.isFinite(n) ? Math.round(n) : 0;
  return limitMbToBytes(Math.min(1024, Math.max(1, whole)));
}

const plural = (n) => (n === 1 ? '' : 's');

export const RESYNC_HINT =
  'Re-send the whole history to every device. Use if a device is missing messages or still shows ones you deleted.';

export function resyncText(n) {
  if (n > 0) return `Cleared ${n} sync marker${plural(n)}. Each device replays on its next connection.`;
  return 'Nothing to clear — no device has recorded sync progress yet.';
}
