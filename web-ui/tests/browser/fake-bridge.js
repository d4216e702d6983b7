// Stands in for the desktop shell: the WebKit message handler "vyr" answering
// from fixtures, a record of every call, and events pushed through the
// page's receiver once it said ready. Loaded as a same-origin script before
// the page's module; `window.__fixtures` is set by the server.
(function () {
  const fx = window.__fixtures;
  const calls = [];
  const violations = [];
  const queue = [];
  let ready = false;
  const chats = fx.chats;
  const views = fx.views;
  let messageNo = 1;
  let clipboard = '';

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function deliver(event, payload) {
    const message = { event, id: queue.length + 1, payload };
    if (!ready || typeof window.__vyrReceive !== 'function') queue.push(message);
    else window.__vyrReceive(message);
  }

  function summaryOf(id) {
    return chats.find((c) => c.id === id);
  }

  const handlers = {
    list_chats: () => chats,
    get_chat: ({ chatId, newest, around }) => {
      const view = views[chatId];
      if (!view) throw 'chat not found';
      if (newest == null) return view;
      const total = view.messages.length, kept = Math.min(newest, total);
      const target = around == null ? -1 : view.messages.findIndex((m) => m.id === around);
      if (target < 0) return { ...view, messages: view.messages.slice(total - kept), olderMessages: total - kept };
      const older = Math.min(total - kept, Math.max(0, target - Math.floor(kept / 2)));
      return { ...view, messages: view.messages.slice(older, older + kept), olderMessages: older, newerMessages: total - older - kept };
    },
    list_pairings: () => fx.pairings,
    list_peers: () => fx.peers,
    get_settings: () => fx.settings,
    update_settings: ({ settings }) => (fx.settings = settings),
    get_desktop_prefs: () => fx.prefs,
    update_desktop_prefs: ({ prefs }) => (fx.prefs = prefs),
    get_device_identity: () => fx.identity,
    list_lan_ips: () => ['192.168.1.20'],
    get_advertised_host: () => '192.168.1.20',
    get_server_status: () => ({ status: 'running', addr: '0.0.0.0:8765' }),
    apply_chat_retention: () => 0,
    scrub_deleted_message_content: () => 0,
    run_automatic_backup: () => null,
    author_create_chat: ({ name, profileId, profileName }) => {
      const id = `new-${chats.length + 1}`;
      const template = chats[0];
      views[id] = { metadata: { ...views[template.id].metadata, id, name, isProtected: false }, messages: [], isUnlocked: true };
      // Listed as the real list sorts a new chat: after every chat that has messages.
      chats.push({ ...template, id, name, lastMessagePreview: null, lastMessageAt: null, isProtected: false, isPinned: false, tags: [], profileId, profileName });
      return id;
    },
    author_send_message: ({ chatId, content, replyToId }) => {
      const view = views[chatId];
      const text = content.map((b) => b.spans.map((s) => s.text).join('')).join(' ');
      view.messages = [...view.messages, { ...fx.messageTemplate, id: `sent-${messageNo++}`, chatId, content, replyToId, createdAt: Date.now() }];
      const s = summaryOf(chatId);
      if (s) s.lastMessagePreview = text;
      setTimeout(() => deliver('sync-event', { kind: 'event-authored', chatId, eventId: 'e' }), 0);
      return null;
    },
    unlock_chat: ({ chatId, pin }) => {
      if (pin !== fx.pin) return false;
      views[chatId] = fx.unlockedViews[chatId];
      return true;
    },
    lock_chat: () => null,
    author_update_chat_meta: ({ chatId, isPinned, isArchived }) => {
      const s = summaryOf(chatId);
      if (!s) throw 'chat not found';
      if (isPinned !== null) s.isPinned = isPinned;
      if (isArchived !== null) s.isArchived = isArchived;
      return null;
    },
    read_blob: ({ hash }) => (fx.blobs ?? {})[hash] ?? null,
    create_pairing: () => fx.pairings[0],
    add_peer: () => { throw 'already syncing with that device'; },
    'plugin:window|is_maximized': () => false,
    'plugin:window|is_focused': () => true,
    'plugin:updater|check': () => null,
    // As the desktop shell answers: it has no updater.
    get_update_support: () => fx.updateSupport ?? { updater: false, howUpdated: 'This build has no built-in updater. Update Vyr the way it was installed: with your system\'s package manager, or by installing a newer build.' },
    'plugin:shell|open': () => null,
    'plugin:clipboard-manager|write_text': ({ text }) => { clipboard = text; return null; },
    'plugin:clipboard-manager|read_text': () => clipboard,
    'plugin:app|version': () => '0.7.3',
    'plugin:dialog|save': () => '/tmp/vyr-backup.zip',
    list_pair_attempts: () => fx.pairAttempts ?? [],
    set_peer_enabled: ({ id, enabled }) => { fx.peers = fx.peers.map((p) => (p.id === id ? { ...p, enabled } : p)); return null; },
    set_advertised_host: () => null,
    force_full_resync: () => fx.resyncMarkers ?? 0,
    collect_unused_blobs: ({ dryRun }) => (dryRun ? fx.gcReport : { ...fx.gcReport, deleted: 0, reclaimedBytes: 0 }),
    export_backup: () => null,
    transcription_status: () => fx.transcription,
  };

  window.webkit = {
    messageHandlers: {
      vyr: {
        postMessage(message) {
          if (message && message.ready) {
            ready = true;
            while (queue.length) window.__vyrReceive(queue.shift());
            return Promise.resolve(null);
          }
          calls.push(JSON.parse(JSON.stringify(message)));
          const answer = answerOf(message);
          // Counted until the page has its answer: a test waits for none to be outstanding.
          bridge.pending += 1;
          const settled = () => {
            bridge.pending -= 1;
          };
          answer.then(settled, settled);
          return answer;
        },
      },
    },
  };

  function answerOf(message) {
    const h = handlers[message.cmd];
    if (!h) {
      if (String(message.cmd).startsWith('plugin:'))
        return Promise.reject(`Command ${message.cmd} not allowed by ACL`);
      return Promise.reject(`unknown command ${message.cmd}`);
    }
    try {
      // Each reply is a fresh value, as JSON from the shell is. A handler may answer
      // with a promise, for a shell that takes its time.
      const value = h(JSON.parse(JSON.stringify(message.args ?? {})));
      const fresh = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
      return typeof value?.then === 'function' ? value.then(fresh) : Promise.resolve(fresh(value));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // `handlers` is open so a flow can answer the commands of its own screen; `pending` counts
  // the commands not yet answered.
  const bridge = { calls, violations, emit: deliver, handlers, pending: 0 };
  window.__bridge = bridge;
})();
