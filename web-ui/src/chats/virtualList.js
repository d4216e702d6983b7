// The open chat's messages as a virtual list. Only the rows near the viewport are drawn: a
// chat of a hundred thousand messages costs what its first screen costs. Every other row is
// space of the height it was measured at (or the mean of the measured rows), so the scroll
// bar and every offset stay true, and rows drawn again land where they were.
//
// Rows above the viewport change height after they are drawn (a picture arrives, a row is
// measured for the first time). What the reader sees must not move, and the scroll offset
// must not be written meanwhile: that would stop a wheel's or a key's scroll animation
// halfway. So the space above the drawn rows absorbs the change (`shift`, the drawn rows'
// offset from where the row heights put them), and the scroll offset takes it over once
// scrolling rests.
//
// This holds the list's state and decisions; the page is reached only through `host`:
//   show(view)   takes what to draw: { items, padTop, padBottom, atBottom, unseen, older, newer }
//   flush()      puts the view just shown into the page at once
//   observe()    has the rows now in the page measured (their sizes come to `resized`)
//   later(fn)    runs fn once the view shown is in the page (where flush cannot be called)
//   frame(fn)    runs fn before the next frame is drawn
//   after(ms, fn) runs fn later; returns a function that cancels it
//   now()        a clock in milliseconds
//   pinned()     ids of rows others keep drawn (an edit asked for or in progress)
//   jumped(id)   a jump to row `id` is starting
// and the list's element (`attach`), of which it reads scrollTop, scrollHeight and
// clientHeight and writes scrollTop.
import { createRowLayout, rowWindow } from './rowLayout.js';
import { isAtBottom } from './chatView.js';

export const GLIDE_MS = 260;
export const REST_MS = 180;

const easeOut = (k) => 1 - (1 - k) ** 3;

export function createVirtualList(host) {
  const layout = createRowLayout();
  let list = null;
  let messages = [];
  // Messages before the first of `messages` and after the last that the open view leaves
  // out: a chat just opened shows its newest messages until the whole chat has come, and a
  // jump to a message not yet here the messages around it.
  let older = 0;
  let newer = 0;
  // What is drawn: rows, and between rows kept outside the window a gap for the rest.
  let items = [];
  let padTop = 0;
  let padBottom = 0;
  let drawn = { start: 0, end: 0 };
  let shift = 0;
  // Following the newest message: the list keeps to its end while that holds.
  let atBottom = true;
  let unseen = 0;
  // Rows that must stay drawn wherever the list goes: an open menu or reminder editor, the
  // keyboard focus, and what the host pins.
  let holds = new Set();
  let focusedId = null;
  // A row brought to the middle by a jump, kept there until the reader scrolls.
  let centered = null;
  let glide = null;
  let seenChatId = null;
  let seenCount = 0;
  let lastScrollTop = 0;
  let ownScrollTop = null;
  let cancelRest = null;
  let windowQueued = false;

  // The list's box, given when it changes: reading it on the way would lay the page out
  // once more for nothing.
  let viewportHeight = 0;
  let contentTop = 0;
  const margin = () => Math.max(viewportHeight, 400);
  // Where the viewport's top is among the rows, as the row heights place them.
  const viewY = () => (list ? list.scrollTop - contentTop - shift : 0);
  const placed = () => atBottom || centered !== null || glide !== null;

  const show = () => host.show({ items, padTop, padBottom, atBottom, unseen, older, newer });

  function heldIds() {
    const ids = new Set(holds);
    for (const id of host.pinned()) ids.add(id);
    if (focusedId) ids.add(focusedId);
    return ids;
  }

  // Draws the rows of `range` and the held rows outside it.
  function draw(range) {
    // A range kept from before a reload may reach past rows that went away.
    const start = Math.min(range.start, layout.length);
    const end = Math.min(range.end, layout.length);
    drawn = start === range.start && end === range.end ? range : { start, end };
    const indices = [];
    for (let i = start; i < end; i++) indices.push(i);
    for (const id of heldIds()) {
      const i = layout.indexOf(id);
      if (i >= 0 && (i < start || i >= end)) indices.push(i);
    }
    indices.sort((a, b) => a - b);
    const next = [];
    let previous = -1;
    for (const i of indices) {
      if (previous >= 0 && i > previous + 1)
        next.push({ key: `gap:${layout.idAt(i)}`, gap: layout.top(i) - layout.top(previous + 1) });
      next.push({ key: layout.idAt(i), message: messages[i], index: i });
      previous = i;
    }
    padTop = indices.length ? Math.max(0, layout.top(indices[0]) + shift) : 0;
    padBottom = indices.length ? layout.total() - layout.top(previous + 1) : 0;
    items = next;
    show();
  }

  // The shift must go into the scroll offset now when the space above the drawn rows
  // cannot hold it: at the first row, or when it would have to be less than nothing.
  function mustFold(range) {
    if (shift === 0 || range.end <= range.start) return false;
    return range.start === 0 || layout.top(range.start) + shift < 0;
  }

  function setScrollTop(top) {
    const max = list.scrollHeight - list.clientHeight;
    const next = Math.max(0, Math.min(max, top));
    if (Math.abs(list.scrollTop - next) < 0.5) return;
    list.scrollTop = next;
    ownScrollTop = list.scrollTop;
  }

  // Draws `range` and, where the shift is folded, moves the offset by as much: the rows
  // stay where they are on the screen.
  function commit(range, fold = mustFold(range)) {
    if (fold && list.scrollTop <= 0 && !placed()) {
      // The reader is at the very top: the first row goes there. Keeping the rows in view
      // where they are would move the offset down, below rows that the estimates placed
      // above them, and the top would never be reached.
      shift = 0;
      range = rowWindow(layout, { y: viewY(), height: viewportHeight, margin: margin() });
      fold = false;
    }
    const folded = fold ? shift : 0;
    if (fold) shift = 0;
    draw(range);
    host.flush();
    host.observe();
    if (folded) setScrollTop(list.scrollTop - folded);
  }

  // The row offset a placed list stands at now: the end, or a jump's row in the middle, or
  // on its way there.
  function wantedY() {
    const goal = () => {
      if (atBottom) return layout.total() + 1e6;
      const i = layout.indexOf(centered);
      return i >= 0 ? layout.top(i) + layout.heightAt(i) / 2 - viewportHeight / 2 : viewY();
    };
    if (!glide) return goal();
    const k = Math.min(1, (host.now() - glide.started) / GLIDE_MS);
    // Between the offsets the list can take: a glide ends where the list then stays.
    const last = list.scrollHeight - list.clientHeight - contentTop;
    return glide.from + (Math.max(-contentTop, Math.min(goal(), last)) - glide.from) * easeOut(k);
  }

  // Puts a placed list where it should stand, once the drawn rows are in the page.
  function settle() {
    if (!list) return;
    if (placed()) {
      if (shift !== 0) {
        shift = 0;
        draw(drawn);
        host.flush();
      }
      setScrollTop(contentTop + wantedY());
    }
    if (atBottom) unseen = 0;
    show();
  }

  // Draws what the viewport needs, if the drawn rows no longer cover it.
  function placeWindow() {
    if (!list) return;
    const next = rowWindow(layout, { y: viewY(), height: viewportHeight, margin: margin(), drawn });
    if (next !== drawn || mustFold(next)) commit(next);
  }

  // Later, in a frame of its own: rows drawn from inside the size observer's report would
  // be measured a frame late.
  function placeWindowSoon() {
    if (windowQueued) return;
    windowQueued = true;
    host.frame(() => {
      windowQueued = false;
      placeWindow();
    });
  }

  function rest() {
    cancelRest = null;
    if (!list || glide || shift === 0) return;
    commit(drawn, true);
  }

  function glideFrame() {
    if (!glide) return;
    settle();
    if (host.now() - glide.started < GLIDE_MS) host.frame(glideFrame);
    else glide = null;
  }

  // A short move glides; a far one draws the rows around its target first and goes there
  // at once.
  function moveTo(near) {
    if (shift !== 0) commit(drawn, true);
    if (near) {
      glide = { from: list.scrollTop - contentTop, started: host.now() };
      host.frame(glideFrame);
      return;
    }
    glide = null;
    const y = Math.min(wantedY(), layout.total() - viewportHeight);
    commit(rowWindow(layout, { y, height: viewportHeight, margin: margin() }));
    settle();
  }

  function jumpTo(id) {
    const i = layout.indexOf(id);
    if (!list || i < 0) return false;
    host.jumped(id);
    atBottom = false;
    centered = id;
    moveTo(i >= drawn.start && i < drawn.end);
    show();
    return true;
  }

  return {
    layout,

    // The chat whose rows these are.
    get chatId() {
      return seenChatId;
    },

    // The list's element, or null once it is gone.
    attach(element) {
      list = element;
    },

    // The list's height and the space above its first row.
    setBox({ height, top }) {
      viewportHeight = height;
      contentTop = top;
    },

    // A chat switch opens at the newest message; a reload keeps the rows that did not change
    // and the list where it stood. `jump` is a message asked for ({ chatId, messageId }).
    load({ chatId, messages: next, older: left, newer: right, jump = null }) {
      // The messages left out count as seen: the whole chat coming in is not news.
      const count = left + next.length + right;
      const switched = chatId !== seenChatId;
      if (switched) {
        seenChatId = chatId;
        layout.clear();
        shift = 0;
        atBottom = true;
        unseen = 0;
        centered = null;
        glide = null;
        holds = new Set();
      } else if (count > seenCount && !atBottom) {
        unseen += count - seenCount;
      }
      seenCount = count;
      const top = switched || placed() ? -1 : layout.indexAt(viewY());
      const topId = top >= 0 ? layout.idAt(top) : null;
      const before = top >= 0 ? layout.top(top) : 0;
      messages = next;
      older = left;
      newer = right;
      layout.setIds(next.map((m) => m.id));
      // A chat opened for a jump to one of these messages is drawn around it at once, not
      // first at its end.
      if (switched && jump?.chatId === chatId && layout.indexOf(jump.messageId) >= 0) {
        atBottom = false;
        centered = jump.messageId;
      }
      if (top >= 0) {
        const now = layout.indexOf(topId, top);
        shift -= layout.top(now >= 0 ? now : Math.min(top, layout.length)) - before;
      }
      const y = placed() ? Math.min(wantedY(), layout.total() - viewportHeight) : viewY();
      const range = rowWindow(layout, { y, height: viewportHeight || 800, margin: margin(), drawn: switched ? null : drawn });
      const folded = mustFold(range) ? shift : 0;
      if (folded) shift = 0;
      draw(range);
      host.later(() => {
        if (!list) return;
        host.observe();
        if (folded) setScrollTop(list.scrollTop - folded);
        settle();
      });
    },

    // Heights of drawn rows change (a picture arrives, a font loads, the window narrows), and
    // so does the list's own box, with the window and the composer. Each change is either
    // { box: { height, top } } or a row's { id, height, position } (its 1-based place in the
    // whole chat).
    resized(changes) {
      if (!list) return;
      const top = layout.indexAt(viewY());
      const before = top >= 0 ? layout.top(top) : 0;
      let moved = false;
      for (const change of changes) {
        if (change.box) {
          this.setBox(change.box);
          moved = true;
        } else if (layout.measure(change.id, change.height, change.position - 1 - older)) {
          moved = true;
        }
      }
      if (!moved) return;
      if (placed()) {
        draw(drawn);
        host.flush();
        settle();
      } else {
        // The row at the viewport's top stays where it is on the screen.
        if (top >= 0) shift -= layout.top(top) - before;
        commit(drawn);
      }
      placeWindowSoon();
    },

    scrolled() {
      if (!list) return;
      const top = list.scrollTop;
      const own = ownScrollTop !== null && Math.abs(top - ownScrollTop) < 1;
      ownScrollTop = null;
      // Only the reader reaches or leaves the end, by scrolling: content that grows under a
      // list at its end puts it above the end without any scroll up, and a glide of the
      // list's own towards a row just above the end starts inside the end's margin. The end
      // of a part of the chat is not the chat's end.
      if (!own && isAtBottom(list) && newer === 0) atBottom = true;
      else if (!own && top < lastScrollTop) atBottom = false;
      lastScrollTop = top;
      if (atBottom) unseen = 0;
      if (!own) {
        centered = null;
        glide = null;
      }
      placeWindow();
      cancelRest?.();
      cancelRest = host.after(REST_MS, rest);
      show();
    },

    // Whether a jump to `id` must wait for the whole chat: only part of it is here, without
    // that message.
    waitsForWhole: (id) => (older > 0 || newer > 0) && layout.indexOf(id) < 0,

    // Brings row `id` to the middle; false when it is not here.
    jumpTo,

    scrollToLatest() {
      if (!list) return;
      const near = drawn.end === layout.length && layout.total() - viewY() < 3 * viewportHeight;
      atBottom = true;
      unseen = 0;
      centered = null;
      moveTo(near);
      show();
    },

    isAtEnd: () => atBottom,

    // Keeps row `id` drawn (an open menu) or lets it go.
    hold(id, held) {
      if (holds.has(id) === held) return;
      const next = new Set(holds);
      if (held) next.add(id);
      else next.delete(id);
      holds = next;
      if (!held) placeWindowSoon();
    },

    // The row holding the keyboard focus, or null.
    focus(id) {
      focusedId = id;
    },

    // What the host pins changed.
    redraw() {
      if (!messages.length) return;
      draw(drawn);
      host.later(host.observe);
    },

    destroy() {
      cancelRest?.();
      cancelRest = null;
      list = null;
    },
  };
}
