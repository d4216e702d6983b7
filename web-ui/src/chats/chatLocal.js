// State of the chat view that belongs to the open chat alone. A chat switch
// starts it afresh, so a half-typed PIN or a rename never lands on another
// chat.
import { get, writable } from 'svelte/store';
import { replyTarget } from '../state/messageStores.js';

export function emptyChatLocal() {
  return {
    metaMode: null, metaText: '',
    pinMode: null, pinCurrent: '', pinNew: '', pinConfirm: '', pinError: '',
    unlockPin: '', unlockError: '',
  };
}

export const chatLocal = writable(emptyChatLocal());

export function onChatSwitch() {
  chatLocal.set(emptyChatLocal());
}

export const patchChatLocal = (patch) => chatLocal.update((s) => ({ ...s, ...patch }));

// The PIN editor refuses only an empty PIN; the lock screen must accept the
// same set and send it exactly as typed.
export function pinAcceptable(pin) {
  return typeof pin === 'string' && pin.length > 0;
}

export function setReplyTarget(chatId, message) {
  replyTarget.set(message ? { chatId, message } : null);
}

// The reply id to send with a message of this chat: a target picked in
// another chat is never sent here.
export function replyIdFor(chatId) {
  const target = get(replyTarget);
  return target && target.chatId === chatId ? target.message.id : null;
}
