import { confirmPrompt } from './windowStores.js';

let waiting = null;

export function confirmAction(message, options = {}) {
  if (waiting) resolveConfirm(false);
  confirmPrompt.set({
    title: options.title ?? 'Confirm action',
    message: String(message ?? ''),
    confirmLabel: options.confirmLabel ?? 'Continue',
    dangerous: options.dangerous ?? false,
    noticeOnly: options.noticeOnly ?? false,
  });
  return new Promise((resolve) => {
    waiting = resolve;
  });
}

export function showNotice(message, options = {}) {
  return confirmAction(message, {
    title: options.title ?? 'Notice',
    confirmLabel: options.confirmLabel ?? 'OK',
    dangerous: options.dangerous ?? false,
    noticeOnly: true,
  });
}

export function resolveConfirm(result) {
  confirmPrompt.set(null);
  const settle = waiting;
  waiting = null;
  if (settle) settle(Boolean(result));
}

// What a screen shows for a failed command: the text itself, else the
// error's message, else the screen's own fallback.
export function failureText(reason, fallback) {
  if (typeof reason === 'string' && reason) return reason;
  if (reason && typeof reason.message === 'string' && reason.message) return reason.message;
  return fallback;
}
