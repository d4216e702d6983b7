// A stand-in for the shell's "vyr" message handler: answers commands from a
// table (a value, or a function of the args; a thrown text rejects) and
// records every call.
import { receive } from '../api/transport.js';

export function installFakeShell(answers = {}) {
  const calls = [];
  const handler = {
    postMessage(message) {
      calls.push(message);
      if (message.ready) return Promise.resolve(null);
      const answer = answers[message.cmd];
      if (answer === undefined) return Promise.reject(`unknown command ${message.cmd}`);
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(message.args) : answer);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  globalThis.webkit = { messageHandlers: { vyr: handler } };
  return {
    calls,
    answers,
    commands: () => calls.filter((c) => c.cmd).map((c) => c.cmd),
    emit: (event, payload) => receive({ event, id: 1, payload }),
  };
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
