// Where each row of a long list lies without drawing it. Heights are cached per
// message id once a drawn row has been measured, and corrected whenever it is
// measured again (an image that loads, a wider window); a row never drawn counts
// as the mean of the measured rows of the list, or `estimate` before any is.
//
// Sums and counts of the measured heights sit in Fenwick trees over the rows'
// positions, so a measurement costs O(log n) and so does the top of any row: the
// mean moves with every new measurement, which rules out plain prefix sums.
export function createRowLayout({ estimate = 64 } = {}) {
  const heights = new Map(); // message id -> measured height
  let ids = [];
  // Message id -> index in `ids`, made when first needed: for a hundred thousand rows
  // it costs more than drawing the first screen, which does not need it.
  let positions = null;
  let sums = new Float64Array(1);
  let counts = new Int32Array(1);

  function positionOf(id, hint) {
    if (hint !== undefined && ids[hint] === id) return hint;
    if (!positions) {
      positions = new Map();
      for (let i = 0; i < ids.length; i++) positions.set(ids[i], i);
    }
    return positions.get(id) ?? -1;
  }

  function add(i, height, count) {
    for (let k = i + 1; k < sums.length; k += k & -k) {
      sums[k] += height;
      counts[k] += count;
    }
  }

  // Measured height and count of the rows before index `i`.
  function before(i) {
    let sum = 0;
    let count = 0;
    for (let k = i; k > 0; k -= k & -k) {
      sum += sums[k];
      count += counts[k];
    }
    return [sum, count];
  }

  const mean = () => {
    const [sum, count] = before(ids.length);
    return count > 0 ? sum / count : estimate;
  };

  function top(i, m = mean()) {
    const [sum, count] = before(i);
    return sum + (i - count) * m;
  }

  return {
    // The rows, in order. Heights measured under earlier orders are kept.
    setIds(next) {
      ids = next;
      positions = null;
      sums = new Float64Array(next.length + 1);
      counts = new Int32Array(next.length + 1);
      // Linear build: each node passes its total on to its parent.
      const measured = heights.size > 0;
      for (let i = 0; i < next.length; i++) {
        const h = measured ? heights.get(next[i]) : undefined;
        if (h !== undefined) {
          sums[i + 1] += h;
          counts[i + 1] += 1;
        }
        const parent = i + 1 + ((i + 1) & -(i + 1));
        if (parent < sums.length) {
          sums[parent] += sums[i + 1];
          counts[parent] += counts[i + 1];
        }
      }
    },
    // Records a drawn row's height; whether anything moved. `hint` is where the row is
    // thought to be.
    measure(id, height, hint) {
      const old = heights.get(id);
      if (old === height) return false;
      heights.set(id, height);
      const i = positionOf(id, hint);
      if (i >= 0) add(i, height - (old ?? 0), old === undefined ? 1 : 0);
      return true;
    },
    // Forgets every height: the rows of another chat.
    clear() {
      heights.clear();
      sums.fill(0);
      counts.fill(0);
    },
    get length() {
      return ids.length;
    },
    idAt: (i) => ids[i],
    indexOf: positionOf,
    isMeasured: (id) => heights.has(id),
    heightAt(i) {
      return heights.get(ids[i]) ?? mean();
    },
    top: (i) => top(i),
    total: () => top(ids.length),
    // The row that holds offset `y`, clamped to the rows there are; -1 for none.
    indexAt(y) {
      if (ids.length === 0) return -1;
      const m = mean();
      let lo = 0;
      let hi = ids.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (top(mid, m) <= y) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    },
    // The rows [start, end) that meet the band [from, to).
    span(from, to) {
      if (ids.length === 0) return { start: 0, end: 0 };
      const start = this.indexAt(from);
      let end = this.indexAt(Math.max(from, to - 0.001)) + 1;
      if (end <= start) end = start + 1;
      return { start, end };
    },
  };
}

// The rows to draw for a viewport [y, y + height): those it meets plus `margin` above
// and below. The rows drawn now (`drawn`, a range) stay while they still cover the
// viewport with half the margin, so a slow scroll redraws nothing on most frames.
export function rowWindow(layout, { y, height, margin, drawn = null }) {
  if (layout.length === 0) return { start: 0, end: 0 };
  if (drawn && drawn.end > drawn.start) {
    const need = layout.span(y - margin / 2, y + height + margin / 2);
    if (need.start >= drawn.start && need.end <= drawn.end) return drawn;
  }
  return layout.span(y - margin, y + height + margin);
}
