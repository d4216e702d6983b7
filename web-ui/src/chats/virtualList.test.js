import { describe, it, expect } from 'vitest';
import { createVirtualList, REST_MS } from './virtualList.js';

const FRAME_MS = 16;

// The list in a page of its own: rows have the heights `heightOf` gives them (changed by
// `resize`), the page lays out what the list last showed, and the browser's queues (the
// update after a change, scroll events, frames, size reports, timers) run in a browser's
// order on a clock that moves a frame at a time.
function fakePage({ heightOf = (id) => 40 + (Number(id.slice(1)) % 5) * 12, viewport = 600, top = 20, bottom = 12 } = {}) {
  const heights = new Map();
  const height = (id) => heights.get(id) ?? heightOf(id);
  let shown = null;
  let painted = { items: [], padTop: 0, padBottom: 0, older: 0 };
  const observed = new Set();
  const updates = [];
  let frames = [];
  let timers = [];
  let reports = [];
  let scrolls = 0;
  let clock = 0;
  let offset = 0;
  let ownWrites = 0;
  let reader = false;
  const pinned = new Set();

  const contentHeight = () =>
    painted.items.reduce((sum, item) => sum + (item.message ? height(item.key) : item.gap), top + painted.padTop + painted.padBottom + bottom);
  const el = {
    clientHeight: viewport,
    get scrollHeight() {
      return Math.max(viewport, contentHeight());
    },
    get scrollTop() {
      return Math.max(0, Math.min(offset, el.scrollHeight - viewport));
    },
    set scrollTop(value) {
      const before = el.scrollTop;
      offset = Math.round(Math.max(0, Math.min(value, el.scrollHeight - viewport)));
      if (!reader) ownWrites++;
      if (el.scrollTop !== before) scrolls++;
    },
  };

  function paint() {
    if (!shown) return;
    painted = shown;
    shown = null;
    const ids = new Set(painted.items.filter((i) => i.message).map((i) => i.key));
    for (const id of observed) if (!ids.has(id)) observed.delete(id);
  }

  const list = createVirtualList({
    show: (view) => (shown = view),
    flush: paint,
    observe() {
      for (const item of painted.items) {
        if (!item.message || observed.has(item.key)) continue;
        observed.add(item.key);
        reports.push({ id: item.key, height: height(item.key), position: painted.older + item.index + 1 });
      }
    },
    later: (fn) => updates.push(fn),
    frame: (fn) => frames.push(fn),
    after(ms, fn) {
      const timer = { at: clock + ms, fn };
      timers.push(timer);
      return () => (timers = timers.filter((t) => t !== timer));
    },
    now: () => clock,
    pinned: () => pinned,
    jumped() {},
  });
  list.attach(el);
  list.setBox({ height: viewport, top });

  // The update after a change: the page shows what the list showed, then what waited on it.
  function settleUpdates() {
    for (;;) {
      paint();
      const fn = updates.shift();
      if (!fn) return;
      fn();
    }
  }

  // One frame: scroll events, frame callbacks, size reports, then the clock and its timers.
  function frame() {
    settleUpdates();
    for (; scrolls > 0; scrolls--) {
      list.scrolled();
      settleUpdates();
    }
    const due = frames;
    frames = [];
    for (const fn of due) {
      fn();
      settleUpdates();
    }
    if (reports.length) {
      const batch = reports;
      reports = [];
      list.resized(batch);
      settleUpdates();
    }
    clock += FRAME_MS;
    for (const timer of timers.filter((t) => t.at <= clock)) {
      timers = timers.filter((t) => t !== timer);
      timer.fn();
      settleUpdates();
    }
  }

  const busy = () => updates.length || scrolls || frames.length || reports.length || timers.length || shown;

  const page = {
    list,
    el,
    pinned,
    // Runs frames until nothing is left to do.
    run() {
      for (let n = 0; busy(); n++) {
        if (n > 2000) throw new Error('the list never rests');
        frame();
      }
    },
    frames(n) {
      for (let i = 0; i < n; i++) frame();
    },
    open(chatId, messages, { older = 0, newer = 0, jump = null } = {}) {
      list.load({ chatId, messages, older, newer, jump });
      page.run();
    },
    // Opens chat "c" of `n` rows and scrolls `by` up from its end; the top row then.
    openScrolledUp(n, by) {
      page.open('c', messagesOf(n));
      page.scrollTo(el.scrollTop - by);
      page.run();
      return page.topRow();
    },
    // The reader scrolls to `value`, one frame.
    scrollTo(value) {
      reader = true;
      el.scrollTop = value;
      reader = false;
      frame();
    },
    scrollToEnd: () => page.scrollTo(el.scrollHeight),
    // A drawn row's content changes height (a picture comes): its size is reported.
    resize(id, next) {
      heights.set(id, next);
      if (observed.has(id)) {
        const item = painted.items.find((i) => i.key === id);
        reports.push({ id, height: next, position: painted.older + item.index + 1 });
      }
    },
    get view() {
      return painted;
    },
    get ownWrites() {
      return ownWrites;
    },
    drawnIds: () => painted.items.filter((i) => i.message).map((i) => i.key),
    // Where row `id` is drawn, from the list's top edge; null when it is not drawn.
    rowAt(id) {
      let y = top + painted.padTop - el.scrollTop;
      for (const item of painted.items) {
        if (item.key === id) return y;
        y += item.message ? height(item.key) : item.gap;
      }
      return null;
    },
    // The first row the list shows and where: what a reader sees stay put.
    topRow() {
      let y = top + painted.padTop - el.scrollTop;
      for (const item of painted.items) {
        const h = item.message ? height(item.key) : item.gap;
        if (item.message && y + h > 0) return [item.key, y];
        y += h;
      }
      return null;
    },
    atEnd: () => el.scrollHeight - el.scrollTop - el.clientHeight < 1,
  };
  return page;
}

const messagesOf = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ id: 'm' + (from + i) }));

// Opens 2,000 rows, scrolls `by` up from the end and lets the list rest; then every drawn
// row above the viewport grows to `height`. The top row as it was.
function scrolledUpAsRowsAboveGrow(page, by, height) {
  const before = page.openScrolledUp(2000, by);
  const ids = page.drawnIds();
  const above = ids.slice(0, ids.indexOf(before[0]));
  expect(above.length).toBeGreaterThan(2);
  for (const id of above) page.resize(id, height);
  return before;
}

function expectStill(now, before) {
  expect(now[0]).toBe(before[0]);
  expect(Math.abs(now[1] - before[1])).toBeLessThanOrEqual(1);
}

describe('virtual list', () => {
  it('a long chat opens at its end with only the rows near the viewport drawn', () => {
    const page = fakePage();
    page.open('c', messagesOf(10000));
    expect(page.atEnd()).toBe(true);
    expect(page.view.atBottom).toBe(true);
    expect(page.drawnIds().at(-1)).toBe('m9999');
    expect(page.drawnIds().length).toBeLessThan(80);
    // The last row's bottom is the list's bottom, less the space under the rows.
    const last = page.rowAt('m9999');
    expect(Math.round(last + 40 + (9999 % 5) * 12)).toBe(600 - 12);
  });

  it('rows above the viewport that change height move nothing the reader sees, and the offset is written only once scrolling rests', () => {
    const page = fakePage();
    const before = scrolledUpAsRowsAboveGrow(page, 3000, 300);
    const writes = page.ownWrites;
    page.run();
    expectStill(page.topRow(), before);
    expect(page.ownWrites).toBe(writes);
    // The reader's next scroll moves the rows by just as much; once it rests, the offset
    // takes the space that held the change over.
    page.scrollTo(page.el.scrollTop - 10);
    page.run();
    expectStill([before[0], page.rowAt(before[0])], [before[0], before[1] + 10]);
    expect(page.ownWrites).toBe(writes + 1);
    expect(page.view.padTop).toBe(Math.max(0, page.list.layout.top(page.list.layout.indexOf(page.drawnIds()[0]))));
  });

  it('scrolled from the end to the top in steps, the list rests with the first row whole at the top', () => {
    const page = fakePage({ heightOf: (id) => 30 + (Number(id.slice(1)) % 7) * 20 });
    page.open('c', messagesOf(3000));
    // The second time, the rows near the top have been measured and the ones between them
    // are still estimated.
    for (const pass of [1, 2]) {
      page.scrollToEnd();
      const steps = 60;
      for (let k = 1; k <= steps; k++) page.scrollTo(Math.round((page.el.scrollHeight - 600) * (1 - k / steps)));
      page.run();
      expect([pass, page.el.scrollTop, page.rowAt('m0')]).toEqual([pass, 0, 20]);
    }
  });

  it('a jump brings its row to the middle, at once when it is far and by a glide when it is drawn', () => {
    for (const target of ['m10', 'm1995']) {
      const page = fakePage();
      page.open('c', messagesOf(2000));
      const far = !page.drawnIds().includes(target);
      expect(page.list.jumpTo(target)).toBe(true);
      // A far jump draws its row before the next frame.
      if (far) expect(page.drawnIds()).toContain(target);
      page.run();
      const y = page.rowAt(target);
      const h = 40 + (Number(target.slice(1)) % 5) * 12;
      expect([target, Math.abs(y + h / 2 - 300) <= 1]).toEqual([target, true]);
      expect(page.view.atBottom).toBe(false);
    }
    expect(fakePage().list.jumpTo('nowhere')).toBe(false);
  });

  it('a row held by a menu, the focus or the host stays drawn while the list goes elsewhere, and goes once let go', () => {
    const cases = [
      ['menu', (list, id) => list.hold(id, true), (list, id) => list.hold(id, false)],
      ['focus', (list, id) => list.focus(id), (list) => list.focus(null)],
      ['pinned', (list, id, page) => (page.pinned.add(id), list.redraw()), (list, id, page) => (page.pinned.delete(id), list.redraw())],
    ];
    for (const [name, hold, release] of cases) {
      const page = fakePage();
      page.open('c', messagesOf(2000));
      page.scrollTo(0);
      page.run();
      hold(page.list, 'm3', page);
      page.scrollToEnd();
      page.run();
      expect([name, page.drawnIds()[0], page.drawnIds().includes('m1999')]).toEqual([name, 'm3', true]);
      // The held row sits where the row heights put it: the gap after it holds the rest.
      expect(page.view.items[1].gap).toBeGreaterThan(10000);
      release(page.list, 'm3', page);
      page.scrollTo(page.el.scrollTop - 3000);
      page.run();
      expect([name, page.drawnIds().includes('m3')]).toEqual([name, false]);
    }
  });

  it('messages that come while the reader is up the list are counted, not shown; at the end they show', () => {
    const page = fakePage();
    const before = page.openScrolledUp(500, 2000);
    page.open('c', messagesOf(503));
    expectStill(page.topRow(), before);
    expect([page.view.atBottom, page.view.unseen]).toEqual([false, 3]);
    page.list.scrollToLatest();
    page.run();
    expect([page.atEnd(), page.view.atBottom, page.view.unseen]).toEqual([true, true, 0]);
    page.open('c', messagesOf(505));
    expect([page.atEnd(), page.view.unseen, page.drawnIds().at(-1)]).toEqual([true, 0, 'm504']);
  });

  it('a reload that drops rows keeps the rows in view where they were', () => {
    const page = fakePage();
    const before = page.openScrolledUp(1000, 1500);
    // Rows above the viewport went away, and every row after the ones drawn.
    const kept = messagesOf(1000).filter((m, i) => !(i > 100 && i < 120) && Number(m.id.slice(1)) <= Number(before[0].slice(1)) + 20);
    page.open('c', kept);
    expectStill(page.topRow(), before);
    page.run();
    expectStill(page.topRow(), before);
  });

  it('the end of a part of the chat is not the chat end: reaching it leaves the list free', () => {
    const page = fakePage();
    page.open('c', messagesOf(200, 1000), { older: 1000, newer: 300, jump: { chatId: 'c', messageId: 'm1100' } });
    expect(page.view.atBottom).toBe(false);
    expect(page.list.waitsForWhole('m5')).toBe(true);
    expect(page.list.waitsForWhole('m1100')).toBe(false);
    page.scrollToEnd();
    page.run();
    expect([page.atEnd(), page.view.atBottom]).toEqual([true, false]);
    // Rows report their place in the whole chat: they are measured where they are here.
    expect(page.list.layout.isMeasured('m1199')).toBe(true);
  });

  it('a switch to another chat opens it at its end and forgets the old one', () => {
    const page = fakePage();
    page.open('a', messagesOf(800));
    page.scrollTo(100);
    page.run();
    page.list.hold('m5', true);
    page.open('b', messagesOf(300, 5000));
    expect([page.list.chatId, page.atEnd(), page.view.atBottom, page.view.unseen]).toEqual(['b', true, true, 0]);
    expect(page.drawnIds().at(-1)).toBe('m5299');
    expect(page.list.layout.isMeasured('m10')).toBe(false);
  });

  it('the rest after scrolling waits for the scrolling to stop', () => {
    const page = fakePage();
    scrolledUpAsRowsAboveGrow(page, 2000, 200);
    page.frames(1);
    const writes = page.ownWrites;
    // A scroll every few frames, each sooner than the rest: no write of the list's own.
    for (let i = 0; i < 10; i++) {
      page.scrollTo(page.el.scrollTop - 5);
      page.frames(Math.floor(REST_MS / FRAME_MS) - 2);
    }
    expect(page.ownWrites).toBe(writes);
    page.run();
    expect(page.ownWrites).toBe(writes + 1);
  });
});
