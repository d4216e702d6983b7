// What a message's media section shows, worked out from the blob's presence
// and transfer state; the component only draws it.
import { blobHashFromFileName } from '../api/api.js';
import { formatBytes } from './format.js';

export const DEFAULT_DOWNLOAD_LIMIT = 104857600;

// The image of an image message: an inline image of its text first, else
// its first attached image.
export function imageOfMessage(message) {
  for (const block of message?.content ?? [])
    for (const span of block?.spans ?? []) if (span?.inlineImage) return span.inlineImage;
  return message?.imageFiles?.[0] ?? null;
}

export function mediaRefs(message) {
  const file = message?.fileAttachments?.[0] ?? null;
  return {
    voiceHash: blobHashFromFileName(message?.voiceFile),
    imageHash: blobHashFromFileName(imageOfMessage(message)),
    file,
    fileHash: blobHashFromFileName(file?.file),
  };
}

export function downloadLimit(settings) {
  const v = settings?.automaticFileDownloadLimitBytes;
  return typeof v === 'number' && Number.isFinite(v) ? v : DEFAULT_DOWNLOAD_LIMIT;
}

export function isOverLimit({ present, requested, sizeBytes, limit }) {
  return !present && !requested && typeof sizeBytes === 'number' && sizeBytes > limit;
}

// The line of one blob's transfer: a failure, progress, or the idle text.
export function transferLine({ progress, failure, label = '', idleText = '' }) {
  const prefix = label ? `${label} · ` : '';
  if (failure === 'cancelled') return { kind: 'cancelled', text: `${prefix}download cancelled` };
  if (failure !== undefined && failure !== null)
    return { kind: 'failed', text: `${prefix}transfer failed (${failure})` };
  if (progress) {
    const { received, total } = progress;
    const percent = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : 0;
    return {
      kind: 'progress',
      percent,
      text: `${prefix}${percent}% `,
      bytes: `(${formatBytes(received)} of ${formatBytes(total)})`,
    };
  }
  return { kind: 'idle', text: idleText };
}

const durationSuffix = (ms) => (ms ? ` · ${Math.round(ms / 1000)}s` : '');

// How long a download asked for may go without a byte of it coming before the page says
// that no connected device has it: a device that holds the blob starts sending within a
// few seconds, and one that does not never answers.
export const BLOB_REQUEST_LIMIT_MS = 15_000;
const NO_DEVICE_HAS_IT = 'no connected device has it';

export function voiceIdleText({ removed, missing, voiceDurationMs, unanswered = false }) {
  if (unanswered) return `Voice message · ${NO_DEVICE_HAS_IT}`;
  if (removed) return 'Voice message · removed from this device';
  if (missing) return 'Voice message · not on this device';
  return `Voice message${durationSuffix(voiceDurationMs)} · downloading…`;
}

export const voiceLabel = (voiceDurationMs) => `Voice message${durationSuffix(voiceDurationMs)}`;

export function imageIdleText({ removed, missing, unanswered = false }) {
  if (unanswered) return `Image · ${NO_DEVICE_HAS_IT}`;
  if (removed) return 'Image · removed from this device';
  if (missing) return 'Image · not on this device';
  return 'Image · downloading…';
}

// Text of the fetch button under a missing voice or image blob, or null
// when none shows. `unanswered`: the last request ended with no device sending it.
export function fetchButtonText({ missing, removed, failed, requested, unanswered = false }) {
  if (!missing && !removed && !failed) return null;
  if (requested) return 'Requested…';
  if (unanswered) return 'Try again';
  return removed ? 'Download again' : 'Download anyway';
}

export function fileNote(sizeBytes, overLimit, limit) {
  let note = `${formatBytes(sizeBytes)} `;
  if (overLimit)
    note += limit === 0
      ? ' · automatic downloads are set to Always ask'
      : ` · above your ${formatBytes(limit)} automatic download limit`;
  return note;
}

export function fileCardTooltip({ present, failed, overLimit }) {
  if (present) return 'Save file';
  if (failed) return 'Transfer failed — retry';
  if (overLimit) return 'Download anyway';
  return 'Downloading file';
}

export function saveFileName(name) {
  return String(name ?? '').replace(/[\\/:*?"<>|]/g, '_') || 'file';
}

export function formatPlaybackTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const w = Math.floor(seconds);
  return `${Math.floor(w / 60)}:${String(w % 60).padStart(2, '0')}`;
}

// Thirty bar heights (percent of the track) that depend on the message id
// alone, so a voice message keeps its look without decoding the audio.
export function waveformBars(messageId) {
  const id = String(messageId ?? '');
  const bars = [];
  for (let z = 0; z < 30; z++) {
    let f = 0;
    for (let i = 0; i < id.length; i++) f = (Math.imul(f, 31) + id.charCodeAt(i) + z * 17) | 0;
    bars.push(Math.round((0.25 + (Math.abs(f) % 75) / 100) * 100));
  }
  return bars;
}

export function playedFraction(position, duration) {
  if (!(duration > 0)) return 0;
  return Math.min(1, position / duration);
}

export const isBarPlayed = (z, fraction) => (z + 1) / 30 <= fraction;
