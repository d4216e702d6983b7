// The sidebar's count of reminders still to come, over every chat. Each chat is read
// once; after that a chat is read again only when an event says it changed, and the
// open chat's own reloads bring its messages at no cost. A chat of many thousands of
// messages is then read once per change, by the chat view, instead of once more for
// the count every time the list of chats changes.
import { derived, get, writable } from 'svelte/store';
import { isPartView } from '../state/chatViews.js';

const CHANGES = new Set(['event-received', 'event-authored']);

const reminderTimes = (view) =>
  (view?.messages ?? []).map((m) => m?.reminderAt).filter((t) => typeof t === 'number' && t !== 0);

// `stores` holds the page's chats, activeChatId, activeChat and lastSyncEvent; the
// result is a readable store of the count and a stop function.
export function trackReminderCount(getChat, stores, now = Date.now) {
  const times = new Map(); // chat id -> reminder times of its messages
  const wanted = new Set(); // chats to read (again)
  const versions = new Map(); // chat id -> number of changes seen, so a late read never undoes a newer one
  const changed = writable(0);
  let listed = new Set();
  let reading = false;

  const bump = (id) => versions.set(id, (versions.get(id) ?? 0) + 1);
  const note = () => changed.update((n) => n + 1);

  async function readWanted() {
    if (reading) return;
    reading = true;
    try {
      while (wanted.size) {
        const [id] = wanted;
        wanted.delete(id);
        if (!listed.has(id)) continue;
        const version = versions.get(id) ?? 0;
        let view;
        try {
          view = await getChat(id);
        } catch (e) {
          // Contributes nothing until the list of chats changes again.
          console.warn('get chat failed', e);
          times.delete(id);
          note();
          continue;
        }
        if ((versions.get(id) ?? 0) !== version || !listed.has(id)) continue;
        times.set(id, reminderTimes(view));
        note();
      }
    } finally {
      reading = false;
    }
  }

  const stops = [
    stores.chats.subscribe((list) => {
      listed = new Set((list ?? []).map((c) => c.id));
      for (const id of times.keys()) if (!listed.has(id)) times.delete(id);
      for (const id of listed) if (!times.has(id)) wanted.add(id);
      note();
      readWanted();
    }),
    stores.lastSyncEvent.subscribe((event) => {
      if (!event || !CHANGES.has(event.kind) || typeof event.chatId !== 'string') return note();
      bump(event.chatId);
      // The open chat is reloaded for this event; its view brings the messages.
      if (event.chatId !== get(stores.activeChatId)) wanted.add(event.chatId);
      note();
      readWanted();
    }),
    stores.activeChat.subscribe((view) => {
      const id = view?.metadata?.id;
      // Only part of the chat, while the whole chat is on its way: not all its reminders.
      if (typeof id !== 'string' || !listed.has(id) || isPartView(view)) return;
      bump(id);
      wanted.delete(id);
      times.set(id, reminderTimes(view));
      note();
    }),
  ];

  const count = derived(changed, () => {
    const from = now();
    let n = 0;
    for (const list of times.values()) for (const t of list) if (t >= from) n++;
    return n;
  });
  return { count, stop: () => stops.forEach((stop) => stop()) };
}
