// Opening a chat from any list of the sidebar: the unsaved-edit guard runs in
// selectChat, and a switch that went through resets the old chat's editors.
import { get } from 'svelte/store';
import { activeChatId } from '../state/stores.js';
import { selectChat } from '../state/loaders.js';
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
