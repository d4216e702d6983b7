// Replies of get_chat: a whole chat, or part of it (its newest messages, or the messages
// around one) with counts of the messages left out, and how a reply takes the place of the
// view shown before it.

// The messages a view of only part of the chat leaves out before and after its messages; 0
// and 0 for a whole chat.
export const olderCount = (view) => (Number.isInteger(view?.olderMessages) && view.olderMessages > 0 ? view.olderMessages : 0);
export const newerCount = (view) => (Number.isInteger(view?.newerMessages) && view.newerMessages > 0 ? view.newerMessages : 0);
export const isPartView = (view) => olderCount(view) > 0 || newerCount(view) > 0;

// What to show of a reply holding only a chat's newest messages (`head`) while the whole
// chat is on its way, given the view shown now: the held whole chat with its newest
// messages replaced by the reply's, when the older messages before them are as many as
// the reply says; the reply itself when no whole chat of it is held; null when messages
// older than the newest came or went, or the chat was locked, unlocked or protected
// meanwhile, which only the whole chat can show.
export function withNewest(shown, head) {
  const older = olderCount(head);
  if (shown?.metadata?.id !== head?.metadata?.id || isPartView(shown) || !shown?.messages) return head;
  if (shown.isUnlocked !== head.isUnlocked || shown.metadata.isProtected !== head.metadata?.isProtected) return null;
  const first = head.messages?.[0]?.id;
  if (first === undefined || shown.messages[older]?.id !== first) return null;
  const { olderMessages: _, ...whole } = head;
  return { ...whole, messages: shown.messages.slice(0, older).concat(head.messages) };
}

// A reload brings every message as a new object; handing back the previous
// object for each unchanged message lets its row skip all work. Messages mostly keep
// their places, so each is first compared with the one at its index; the search by id
// is made only when that fails.
export function reuseUnchanged(previous, next) {
  if (!previous?.messages?.length || !Array.isArray(next?.messages)) return next;
  const before = previous.messages;
  let byId = null;
  let reused = 0;
  const messages = next.messages.map((m, i) => {
    let was = before[i];
    if (was?.id !== m?.id) was = (byId ??= new Map(before.map((b) => [b.id, b]))).get(m?.id);
    if (was && sameJson(was, m)) {
      reused++;
      return was;
    }
    return m;
  });
  return reused ? { ...next, messages } : next;
}

// Whether two values read from JSON are equal; no key list is made on the way.
function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  let keys = 0;
  for (const k in a) {
    if (!Object.hasOwn(b, k) || !sameJson(a[k], b[k])) return false;
    keys++;
  }
  for (const k in b) keys--;
  return keys === 0;
}
