// Rules of the chat view that do not need the page.

export const DAY_MS = 86400000;

export const retentionChoices = [
  { days: 0, label: 'Keep forever' },
  { days: 7, label: '7 days' },
  { days: 14, label: '14 days' },
  { days: 30, label: '30 days' },
  { days: 90, label: '90 days' },
  { days: 365, label: '1 year' },
];

// Messages an auto-delete of `days` would remove now: older than the cut,
// not starred, and without a reminder still to come.
export function expiredCount(messages, days, now = Date.now()) {
  const cut = now - days * DAY_MS;
  return (messages ?? []).filter(
    (m) => m.createdAt < cut && !m.isStarred && !(m.reminderAt != null && m.reminderAt > now),
  ).length;
}

export function retentionQuestion(days, n) {
  const detail = n > 0
    ? `${n} existing ${n === 1 ? 'message is' : 'messages are'} already older than that and will be deleted on every device.`
    : 'Nothing in this chat is older than that yet.';
  return `Delete messages in this chat older than ${days} days? ${detail} Starred messages and ones with an upcoming reminder are kept.`;
}

export function parseTagsText(text) {
  return String(text ?? '').trim().split(',').map((t) => t.trim()).filter(Boolean);
}

// The first reason the PIN editor refuses its fields, or null. Any other
// non-empty text is a PIN, exactly as typed.
export function pinEditorError(mode, { current, next, confirm }) {
  if (!next) return 'PIN cannot be empty';
  if (next !== confirm) return "PINs don't match";
  if (mode === 'change' && !current) return 'Enter the current PIN';
  return null;
}

export function isRemoteMessage(message, remoteMessagesOnLeft, ownDeviceId) {
  return Boolean(remoteMessagesOnLeft && message.authorDeviceId && message.authorDeviceId !== ownDeviceId);
}

export const isAtBottom = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 36;
