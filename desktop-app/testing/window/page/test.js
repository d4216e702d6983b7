// Drives the window test from inside the page: every finding goes back to the test as a
// command, and the test answers or emits as the next step needs.
const post = (cmd, args) => window.webkit.messageHandlers.vyr.postMessage({ cmd, args });
const text = (e) => String((e && e.message) || e);

window.__vyrReceive = async (e) => {
  const next = await post('event', e);
  if (next === 'reload') location.replace('/test/test.html?second');
};

async function probe(url) {
  try {
    const r = await fetch(url);
    const h = (k) => r.headers.get(k);
    return {
      status: r.status,
      type: h('content-type'),
      csp: h('content-security-policy'),
      nosniff: h('x-content-type-options'),
      cache: h('cache-control'),
    };
  } catch (e) {
    return { error: text(e) };
  }
}

async function firstLoad() {
  await post('inline', { ran: window.inlineRan === true, external: true });
  await post('probe', {
    page: await probe('/test/test.html'),
    script: await probe('/test/test.js'),
    missing: await probe('/nothing-here.txt'),
  });
  let unknown = null;
  try { await post('no-such-command', {}); } catch (e) { unknown = text(e); }
  let big = null;
  try { await post('big', { text: 'x'.repeat(8192) }); } catch (e) { big = text(e); }
  await post('rejections', { unknown, big });
  location.href = 'https://example.invalid/elsewhere';
  await new Promise((r) => setTimeout(r, 300));
  await post('navigation', { href: location.href });
  await post('ready-soon', {});
  await window.webkit.messageHandlers.vyr.postMessage({ ready: true });
}

async function secondLoad() {
  // Events the test sends now must wait for this document's own ready.
  await post('second-load', {});
  await new Promise((r) => setTimeout(r, 300));
  await window.webkit.messageHandlers.vyr.postMessage({ ready: true });
}

if (location.search === '?second') secondLoad(); else firstLoad();
