import { describe, it, expect } from 'vitest';
import { createRowLayout, rowWindow } from './rowLayout.js';

const idsOf = (n, prefix = 'm') => Array.from({ length: n }, (_, i) => prefix + i);

// The same rules, the slow way: every top summed afresh.
function naiveTops(ids, heights, estimate) {
  const measured = ids.filter((id) => heights.has(id));
  const mean = measured.length ? measured.reduce((s, id) => s + heights.get(id), 0) / measured.length : estimate;
  const tops = [0];
  for (const id of ids) tops.push(tops.at(-1) + (heights.get(id) ?? mean));
  return tops;
}

// A fixed sequence of pseudo-random numbers in [0, 1).
function random(seed) {
  let s = seed;
  return () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
}

describe('row heights', () => {
  it('rows not measured count as the estimate, then as the mean of the measured ones', () => {
    const layout = createRowLayout({ estimate: 50 });
    layout.setIds(idsOf(10));
    expect([layout.top(0), layout.top(4), layout.total()]).toEqual([0, 200, 500]);
    layout.measure('m2', 30);
    layout.measure('m5', 90);
    // Mean 60: eight rows at 60, and 30 and 90 where they were measured.
    expect([layout.top(2), layout.top(3), layout.top(6), layout.total()]).toEqual([120, 150, 360, 600]);
    expect([layout.heightAt(2), layout.heightAt(0)]).toEqual([30, 60]);
  });

  it('a row measured again is corrected, not counted twice', () => {
    const layout = createRowLayout({ estimate: 40 });
    layout.setIds(idsOf(3));
    for (const h of [20, 20, 140]) layout.measure('m1', h);
    expect(layout.total()).toBe(140 * 3);
    expect(layout.measure('m1', 140)).toBe(false);
    expect(layout.measure('m1', 141)).toBe(true);
  });

  it('heights stay with their message across a new order, and a height measured before its row is listed waits for it', () => {
    const layout = createRowLayout({ estimate: 10 });
    layout.setIds(['a', 'b', 'c']);
    layout.measure('a', 100);
    layout.measure('c', 300);
    layout.measure('later', 50);
    layout.setIds(['x', 'c', 'a', 'later']);
    expect([layout.indexOf('c'), layout.indexOf('b'), layout.isMeasured('b')]).toEqual([1, -1, false]);
    // x is the mean of 300, 100 and 50.
    expect([layout.top(1), layout.top(2), layout.top(3), layout.total()]).toEqual([150, 450, 550, 600]);
  });

  it('a hint of where a row is only saves the search: a stale one is not believed', () => {
    const layout = createRowLayout({ estimate: 10 });
    layout.setIds(['a', 'b', 'c']);
    layout.measure('c', 40, 0);
    layout.measure('b', 20, 1);
    // a counts as the mean, 30.
    expect([layout.top(2), layout.total(), layout.indexOf('c', 1), layout.indexOf('c', 2), layout.indexOf('zz')]).toEqual([50, 90, 2, 2, -1]);
  });

  it('forgetting every height goes back to the estimate', () => {
    const layout = createRowLayout({ estimate: 25 });
    layout.setIds(idsOf(4));
    layout.measure('m0', 500);
    layout.clear();
    expect([layout.isMeasured('m0'), layout.total()]).toEqual([false, 100]);
  });

  it('matches the sums done afresh through many measurements and reorders', () => {
    const next = random(7);
    const layout = createRowLayout({ estimate: 64 });
    const heights = new Map();
    let ids = idsOf(997);
    layout.setIds(ids);
    for (let round = 0; round < 6; round++) {
      for (let k = 0; k < 150; k++) {
        const id = ids[Math.floor(next() * ids.length)];
        const h = 20 + Math.round(next() * 400) / 4;
        layout.measure(id, h);
        heights.set(id, h);
      }
      const tops = naiveTops(ids, heights, 64);
      for (const i of [0, 1, 2, 63, 64, 500, ids.length - 1, ids.length]) expect(layout.top(i)).toBeCloseTo(tops[i], 6);
      for (const y of [0, 0.5, tops[300], tops[300] - 0.01, tops[ids.length] - 1]) {
        // Sums in another order differ in the last bits: a row's edges are exact only to those.
        const i = layout.indexAt(y);
        expect(layout.top(i) <= y && y < layout.top(i + 1)).toBe(true);
        expect(tops[i] - 1e-6 <= y && y < tops[i + 1] + 1e-6).toBe(true);
      }
      // Some rows go, some come, the order changes.
      ids = [...ids.filter(() => next() > 0.05), ...idsOf(40, `r${round}-`)].sort(() => next() - 0.5);
      layout.setIds(ids);
    }
  });

  it.each([
    ['above the first row', -30, 0],
    ['at a row top', 100, 1],
    ['inside a row', 199.5, 1],
    ['past the end', 10_000, 4],
  ])('the row at an offset %s', (_, y, index) => {
    const layout = createRowLayout({ estimate: 100 });
    layout.setIds(idsOf(5));
    expect(layout.indexAt(y)).toBe(index);
  });

  it('an empty list has no row and no window', () => {
    const layout = createRowLayout();
    layout.setIds([]);
    expect([layout.indexAt(0), layout.total()]).toEqual([-1, 0]);
    expect(rowWindow(layout, { y: 0, height: 500, margin: 100 })).toEqual({ start: 0, end: 0 });
  });
});

describe('the rows drawn for a viewport', () => {
  const layout = createRowLayout({ estimate: 50 });
  layout.setIds(idsOf(1000));

  it.each([
    ['the middle', { y: 10_000, height: 500, margin: 250 }, { start: 195, end: 215 }],
    ['the end', { y: 49_500, height: 500, margin: 250 }, { start: 985, end: 1000 }],
    ['the top', { y: 0, height: 500, margin: 250 }, { start: 0, end: 15 }],
    ['a viewport still covered with half the margin', { y: 10_100, height: 500, margin: 250, drawn: { start: 195, end: 215 } }, { start: 195, end: 215 }],
    ['a viewport that is not', { y: 10_200, height: 500, margin: 250, drawn: { start: 195, end: 215 } }, { start: 199, end: 219 }],
    ['a far jump', { y: 30_000, height: 500, margin: 250, drawn: { start: 195, end: 215 } }, { start: 595, end: 615 }],
  ])('at %s', (_, view, expected) => expect(rowWindow(layout, view)).toEqual(expected));
});
