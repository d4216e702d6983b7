// Rules of one message bubble that do not need the page: colours, the copy
// text, the reminder field and where a menu may stand.
import { blocksToMarkup } from '../richtext/richtext.js';

// One stable hue per device, so every bubble of a device looks alike.
export function deviceColor(deviceId) {
  let h = 0;
  const text = String(deviceId ?? '');
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return `hsl(${(h >>> 0) % 360} 65% 52%)`;
}

// Style properties of the bubble itself. `color` must already be a checked
// single colour (or null); the values are set one property at a time.
export function bubbleStyle({ isRemote, authorDeviceId, color, gradient }) {
  if (isRemote) return { '--remote-device-color': deviceColor(authorDeviceId) };
  if (!color) return {};
  return {
    background: gradient
      ? `linear-gradient(135deg, ${color}, color-mix(in oklab, ${color} 60%, var(--bubble-mine)))`
      : color,
  };
}

// A lone short tag sits in the meta row; anything else becomes chips.
export function singleTag(tags) {
  return Array.isArray(tags) && tags.length === 1 && tags[0].length <= 16 ? tags[0] : null;
}

export function canCopy(message) {
  if (['TEXT', 'IMAGE', 'CHECKLIST'].includes(message?.type)) return true;
  return message?.type === 'VOICE' && Boolean(message.transcript);
}

export function copyTextOf(message) {
  if (message?.type === 'CHECKLIST')
    return (message.checklistItems ?? []).map((i) => `${i.checked ? '[x]' : '[ ]'} ${i.text}`).join('\n');
  if (message?.transcript) return message.transcript;
  return blocksToMarkup(message);
}

// The instant as a local date and time to the minute, as a
// datetime-local field shows it.
export function toLocalDateTimeInput(ms) {
  const d = new Date(ms);
  return new Date(ms - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
}

export function fromLocalDateTimeInput(text) {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text ?? '')) return null;
  const ms = new Date(text).getTime();
  return Number.isFinite(ms) ? ms : null;
}

// Keeps a menu of the given size 8px inside the window.
export function clampMenu(x, y, width, height, winWidth, winHeight) {
  return {
    left: Math.max(8, Math.min(x, winWidth - width - 8)),
    top: Math.max(8, Math.min(y, winHeight - height - 8)),
  };
}
