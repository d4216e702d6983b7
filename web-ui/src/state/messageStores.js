// What the open chat's messages are in the middle of: edits, a reply, a jump, a send.
import { writable } from 'svelte/store';
import { withId } from './sets.js';

export const editingMessageIds = writable(new Set());
// The reply target is owned by one chat: {chatId, message} or null.
export const replyTarget = writable(null);
// A message to bring into view once its chat is open: {chatId, messageId} or null.
export const messageJump = writable(null);
// A message is being sent from this window to chat {chatId}: its list goes to its end, so
// the message shows when it comes. Taken (set back to null) by the list.
export const sentFromHere = writable(null);

export function setMessageEditing(id, editing) {
  editingMessageIds.update((set) => withId(set, id, editing));
}
