// Plain formatters for times, previews, sizes and chat pictures. Times are
// milliseconds since the epoch, absent as null or 0; lengths count UTF-16
// code units, as the page holds text. `now` is a parameter so tests can pin it.
import { blockText, dataUrl } from '../richtext/richtext.js';

const DAY_MS = 86_400_000;

export function formatTime(ms) {
  if (typeof ms !== 'number') return '';
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

const absent = (t) => t == null || t === 0 || typeof t !== 'number' || !Number.isFinite(t);

function sameLocalDate(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Building a locale formatter costs far more than using one; a chat of thousands of
// messages formats two times per row.
const clockFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
});
const clockTime = (date) => clockFormat.format(date);

export function formatListTime(t, now = Date.now()) {
  if (absent(t)) return '';
  const date = new Date(t);
  if (sameLocalDate(date, new Date(now))) return clockTime(date);
  // Elapsed time, not calendar days: a time ahead of now lands here too.
  if ((now - t) / DAY_MS < 7) return date.toLocaleDateString(undefined, { weekday: 'short' });
  return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export function formatDateTime(t) {
  if (absent(t)) return '';
  return dateTimeFormat.format(new Date(t));
}

const localMidnight = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

export function formatRelativeAge(t, now = Date.now()) {
  if (absent(t)) return '';
  const then = new Date(t);
  const today = new Date(now);
  if (sameLocalDate(then, today)) return clockTime(then);
  // Rounded: a day with a daylight-saving change is 23 or 25 hours long.
  const d = Math.max(1, Math.round((localMidnight(today) - localMidnight(then)) / DAY_MS));
  if (d === 1) return 'Yesterday';
  if (d < 7) return `${d} days ago`;
  const w = Math.floor(d / 7);
  if (d < 60) return w === 1 ? '1 week ago' : `${w} weeks ago`;
  let m = (today.getFullYear() - then.getFullYear()) * 12 + (today.getMonth() - then.getMonth());
  if (today.getDate() < then.getDate()) m -= 1;
  if (m < 12) return m <= 1 ? '1 month ago' : `${m} months ago`;
  let y = today.getFullYear() - then.getFullYear();
  if (today.getMonth() < then.getMonth() || (today.getMonth() === then.getMonth() && today.getDate() < then.getDate())) y -= 1;
  return y <= 1 ? '1 year ago' : `${y} years ago`;
}

// Block texts joined with one blank: what previews and search read of a message.
export const contentText = (message) => (message?.content ?? []).map(blockText).join(' ');

export function checklistSummary(items) {
  const list = items ?? [];
  const checked = list.filter((i) => i?.checked === true).length;
  return `${checked}/${list.length} ${list[0]?.text ?? ''}`;
}

export function messagePreviewText(message) {
  let text;
  if (message?.type === 'FILE') text = message.fileAttachments?.[0]?.name ?? 'File';
  else if (message?.type === 'CHECKLIST') text = checklistSummary(message.checklistItems);
  else {
    text = contentText(message);
    if (!text.trim()) text = message?.transcript ?? '';
  }
  return String(text).slice(0, 100);
}

const TYPE_LABELS = { VOICE: 'Voice message', IMAGE: 'Photo', CHECKLIST: 'Checklist', FILE: 'File' };

export function previewOrTypeLabel(text, type) {
  if (typeof text === 'string' && /\S/.test(text)) return text;
  return TYPE_LABELS[type] ?? 'Message';
}

export function formatBytes(n) {
  if (n == null || typeof n !== 'number' || !Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

export const avatarPalette = ['#6750a4', '#7d5260', '#1e88e5', '#43a047', '#fb8c00', '#8e24aa', '#00897b', '#5e35b1'];

// What a reader takes for one character: a grapheme cluster where the engine can
// segment text, else a whole code point. Cutting by UTF-16 unit would split an
// emoji's surrogate pair and draw half of it as U+FFFD.
let graphemes;
function leadingCharacters(word, n) {
  if (graphemes === undefined)
    graphemes = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  let text = '';
  let taken = 0;
  for (const piece of graphemes ? graphemes.segment(word) : word) {
    text += graphemes ? piece.segment : piece;
    if (++taken === n) break;
  }
  return text;
}

export function avatarInitials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '·';
  const text = words.length === 1 ? leadingCharacters(words[0], 2) : leadingCharacters(words[0], 1) + leadingCharacters(words[1], 1);
  return text.toUpperCase();
}

export function avatarColor(name) {
  const text = String(name ?? '');
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return avatarPalette[h % 8];
}

// One avatar's picture: only the answer for the hash asked last is applied,
// so a slow read of a replaced file never shows over the new one.
export function createAvatarLoader(readBlob, onImage) {
  let wanted = null;
  return async function load(hash) {
    wanted = hash;
    onImage(null);
    if (!hash) return;
    let b64 = null;
    try {
      b64 = await readBlob(hash, 'image');
    } catch {
      b64 = null;
    }
    if (wanted !== hash) return;
    onImage(dataUrl('image/jpeg', b64));
  };
}
