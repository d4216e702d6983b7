import { get } from 'svelte/store';
import { appWindow, shell } from '../api/api.js';
import { chats, activeChatId } from './chatStores.js';

let permission = null;

async function checkPermission() {
  const N = globalThis.Notification;
  if (!N) return false;
  try {
    if (N.permission === 'granted') return true;
    if (N.permission === 'default' && (await shell.notificationGranted()) === true) return true;
    return (await N.requestPermission()) === 'granted';
  } catch {
    return false;
  }
}

// One check per page life, shared by every caller.
export function ensureNotificationPermission() {
  if (!permission) permission = checkPermission();
  return permission;
}

export async function notifyNewMessage(chatId) {
  try {
    let focused;
    try {
      focused = await appWindow.isFocused();
    } catch {
      return;
    }
    if (focused) return;
    if (chatId === get(activeChatId)) return;
    const chat = get(chats).find((c) => c.id === chatId);
    if (!chat) return;
    const body = chat.isProtected ? 'New message' : chat.lastMessagePreview || 'New message';
    if (!(await ensureNotificationPermission())) return;
    new globalThis.Notification(chat.name, { body });
  } catch {
    // Notifications are a courtesy; a failure here is not the user's problem.
  }
}

export function resetNotificationPermissionForTest() {
  permission = null;
}
