// Window-local preferences kept in the page's local storage.
import { writable } from 'svelte/store';

export const defaultQuickReactions = ['👍', '❤️', '😂', '🎉', '✅', '🔥'];
export const quickReactionChoices = [
  ...defaultQuickReactions,
  '🙏', '👀', '🤔', '😮', '😢', '😡', '💯', '⭐', '🚀', '💡', '👏', '🤝',
  '😍', '🥳', '🤯', '😅', '🙌', '✨',
];
const MAX_QUICK_REACTIONS = 8;

export function normalizeQuickReactions(value) {
  if (!Array.isArray(value)) return [...defaultQuickReactions];
  const taken = [];
  for (const item of value) {
    if (taken.length >= MAX_QUICK_REACTIONS) break;
    if (typeof item !== 'string' || !quickReactionChoices.includes(item) || taken.includes(item))
      continue;
    taken.push(item);
  }
  return taken.length ? taken : [...defaultQuickReactions];
}

export function normalizeDensity(value) {
  return value === 'compact' ? 'compact' : 'comfortable';
}

const TABS = ['general', 'sync', 'interface', 'transcription', 'backup', 'changelog', 'about'];
const TAB_ALIASES = { appearance: 'interface', device: 'sync', devices: 'sync', voice: 'transcription' };

export function normalizeSettingsTab(value) {
  if (TABS.includes(value)) return value;
  return TAB_ALIASES[value] ?? 'general';
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readKey(key) {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeKey(key, text) {
  try {
    storage()?.setItem(key, text);
  } catch {
    // A full or refused storage keeps the value for this page only.
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A store read once at load and written back on every change, including
// the first subscription, so stored values are rewritten normalised.
function persisted(key, read, write) {
  const store = writable(read(readKey(key)));
  store.subscribe((value) => writeKey(key, write(value)));
  return store;
}

export function createPrefStores() {
  return {
    quickReactions: persisted(
      'vyr:quick-reactions',
      (text) => normalizeQuickReactions(text == null ? undefined : parseJson(text)),
      (value) => JSON.stringify(normalizeQuickReactions(value)),
    ),
    messageDensity: persisted('vyr:message-density', normalizeDensity, normalizeDensity),
    chatListDensity: persisted('vyr:chat-list-density', normalizeDensity, normalizeDensity),
    settingsTab: persisted('vyr:settings-tab', normalizeSettingsTab, (value) => String(value)),
  };
}
