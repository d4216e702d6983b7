// Opening a chat from any list of the sidebar: the unsaved-edit guard runs in
// selectChat, and a switch that went through resets the old chat's editors.
import { get } from 'svelte/store';
import { activeChatId } from '../state/chatStores.js';
import { messageJump } from '../state/messageStores.js';
import { selectChat } from '../state/reloads.js';
import { onChatSwitch } from './chatLocal.js';

export async function openChat(chatId) {
  const switching = chatId !== get(activeChatId);
  const opened = await selectChat(chatId);
  if (opened && switching) onChatSwitch();
  return opened;
}

// Row clicks have nowhere to show a failure: it goes to the console.
export function openChatQuietly(chatId) {
  openChat(chatId).catch((e) => console.warn('open chat failed', e));
}

// Opens the chat at one of its messages, drawn and highlighted in the middle of the
// list. A switch that did not go through leaves no jump behind for a later opening.
export async function openMessage(chatId, messageId) {
  messageJump.set({ chatId, messageId });
  let opened = false;
  try {
    opened = await openChat(chatId);
  } finally {
    if (!opened) messageJump.set(null);
  }
  return opened;
}

export function openMessageQuietly(chatId, messageId) {
  openMessage(chatId, messageId).catch((e) => console.warn('open chat failed', e));
}
