// Reaches the window through the development server: reports where it runs and what the
// shell answered for its own file, a missing one and one the server drops.
async function probe(url) {
  try {
    const r = await fetch(url);
    const h = (k) => r.headers.get(k);
    return { status: r.status, type: h('content-type'), csp: h('content-security-policy'),
             text: r.status === 502 ? await r.text() : '' };
  } catch (e) {
    return { error: String((e && e.message) || e) };
  }
}

window.webkit.messageHandlers.vyr.postMessage({
  cmd: 'dev-page',
  args: {
    href: location.href,
    page: await probe('/test/dev.html'),
    missing: await probe('/test/none.js'),
    dropped: await probe('/drop'),
  },
});
