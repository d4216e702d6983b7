// The only module that knows the window shell. Calls go to the "vyr" script
// message handler as {cmd, args} and come back as its reply promise; events
// come in through the receiver installed on the page's global object, which
// the shell calls with {event, id, payload} once the page has said ready.

export const RECEIVER_NAME = '__vyrReceive';

const listeners = new Map(); // event name -> Set of handlers

function messageHandler(scope) {
  return scope?.webkit?.messageHandlers?.vyr ?? null;
}

// A rejection from the shell becomes the command's error text as a plain
// string, so every screen can show it unchanged.
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

export function invoke(cmd, args = {}) {
  const handler = messageHandler(globalThis);
  if (!handler) return Promise.reject('the desktop shell is not available');
  let reply;
  try {
    reply = handler.postMessage({ cmd, args });
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return Promise.resolve(reply).then(
    (value) => (value === undefined ? null : value),
    (reason) => Promise.reject(errorText(reason)),
  );
}

// Resolves to the unsubscribe function. Events that arrive while no handler
// listens are dropped.
export function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const entry = (payload) => handler(payload);
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

// Never throws back into the shell: a malformed message is dropped and a
// failing handler is logged, so later handlers and events still run.
export function receive(message) {
  let envelope = message;
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      console.warn('shell event: unreadable message');
      return;
    }
  }
  if (!envelope || typeof envelope !== 'object' || typeof envelope.event !== 'string') {
    console.warn('shell event: malformed message');
    return;
  }
  const set = listeners.get(envelope.event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      const result = handler(envelope.payload);
      if (result && typeof result.catch === 'function')
        result.catch((e) => console.warn(`shell event ${envelope.event}:`, errorText(e)));
    } catch (e) {
      console.warn(`shell event ${envelope.event}:`, errorText(e));
    }
  }
}

// Installs the receiver, then tells the shell it may flush its queue.
export function connect(scope = globalThis) {
  scope[RECEIVER_NAME] = receive;
  const handler = messageHandler(scope);
  if (!handler) return;
  try {
    Promise.resolve(handler.postMessage({ ready: true })).catch((e) =>
      console.warn('shell ready:', errorText(e)),
    );
  } catch (e) {
    console.warn('shell ready:', errorText(e));
  }
}

export function resetListenersForTest() {
  listeners.clear();
}
