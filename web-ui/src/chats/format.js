export function formatTime(ms) {
  if (typeof ms !== 'number') return '';
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  const letters = words.slice(0, 2).map((w) => [...w][0]);
  return (letters.join('') || '?').toLocaleUpperCase();
}

const absent = (t) => typeof t !== 'number' || !Number.isFinite(t) || t === 0;
const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
// Building a locale formatter costs far more than using one; a chat of
// thousands of messages formats two times per row.
const clockFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
});
const clock = (d) => clockFormat.format(d);

export function formatDateTime(t) {
  if (absent(t)) return '';
  return dateTimeFormat.format(new Date(t));
}

export function formatRelativeAge(t, now = Date.now()) {
  if (absent(t)) return '';
  const then = new Date(t);
  const today = new Date(now);
  if (sameDay(then, today)) return clock(then);
  const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const d = Math.max(1, Math.floor((midnight(today) - midnight(then)) / 86400000));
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

export function messagePreviewText(message) {
  let text;
  if (message?.type === 'FILE') {
    text = message.fileAttachments?.[0]?.name ?? 'File';
  } else if (message?.type === 'CHECKLIST') {
    const items = message.checklistItems ?? [];
    text = `${items.filter((i) => i.checked).length}/${items.length} ${items[0]?.text ?? ''}`;
  } else {
    text = (message?.content ?? []).map((b) => (b.spans ?? []).map((s) => s.text ?? '').join('')).join(' ');
    if (!text.trim()) text = message?.transcript ?? '';
  }
  return text.slice(0, 100);
}

const typeLabels = { VOICE: 'Voice message', IMAGE: 'Photo', CHECKLIST: 'Checklist', FILE: 'File' };

export function previewOrTypeLabel(text, type) {
  if (typeof text === 'string' && /\S/.test(text)) return text;
  return typeLabels[type] ?? 'Message';
}

export const avatarPalette = ['#6750a4', '#7d5260', '#1e88e5', '#43a047', '#fb8c00', '#8e24aa', '#00897b', '#5e35b1'];

export function avatarInitials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (!words.length) return '\u00b7';
  const text = words.length === 1 ? words[0].slice(0, 2) : words[0][0] + words[1][0];
  return text.toUpperCase();
}

export function avatarColor(name) {
  let h = 0;
  const text = String(name ?? '');
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return avatarPalette[h % 8];
}
