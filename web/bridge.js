// The page side of the bridge to the program (src/shell/bridge.h holds the
// other side). Loaded by every page before its own scripts:
//   tessorin.invoke(name, args) -> Promise of the command's answer; it
//     rejects with the program's message (a string)
//   tessorin.listen(event, handler) -> unlisten(); handler(payload)
//   tessorin.dialog.open(options) / .save(options) / .message(text, options)
//     and the .ask / .confirm shorthands -> Promise
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tessorin;
  const pending = new Map();
  const listeners = new Map();
  // Ids stay unique across page loads, so a late answer for a previous page
  // never settles a promise of this one.
  const session = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let next = 0;

  function post(kind, cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject('The program bridge is not available');
        return;
      }
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(`invalid args for command \`${cmd}\`: ${e && e.message ? e.message : e}`);
        return;
      }
      if (typeof text !== 'string') {
        reject(`invalid args for command \`${cmd}\`: not a JSON value`);
        return;
      }
      const id = `${session}-${++next}`;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage({ id, kind, cmd: String(cmd), args: text });
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  // Called by the program with one JSON text: an answer or an event.
  function receive(text) {
    const m = JSON.parse(text);
    if (m.kind === 'answer') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    } else if (m.kind === 'event') {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler(m.payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }

  const message = (text, options) => post('dialog', 'message', { ...(options || {}), message: String(text) });
  const dialog = Object.freeze({
    open: (options) => post('dialog', 'open', options || {}),
    save: (options) => post('dialog', 'save', options || {}),
    message,
    ask: (text, options) => message(text, { ...(options || {}), buttons: 'yes_no' }),
    confirm: (text, options) => message(text, { ...(options || {}), buttons: 'ok_cancel' }),
  });

  Object.defineProperty(window, 'tessorin', {
    value: Object.freeze({ invoke: (cmd, args) => post('command', cmd, args), listen, dialog }),
  });
  Object.defineProperty(window, '__tessorinBridge', { value: Object.freeze({ receive }) });
})();
