#include "platform/linux/gtk_shell.hpp"

namespace kadrel::platform::linux_desktop {

// The page side of the bridge. Messages leave as JSON text through the window's own handler;
// each answer comes back as the reply to its own message ("+" or "-" and the JSON text), events
// as arguments of __event, never as script text.
std::string_view bridge_script() {
  static constexpr std::string_view script = R"JS((() => {
  'use strict';
  if (window.__kadrelIpc) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kadrel;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  // A reply that is not an answer (a message the core dropped) leaves the call pending.
  const settle = (reply, resolve, reject) => {
    if (typeof reply !== 'string' || reply.length === 0) return;
    let value;
    try {
      value = parse(reply.slice(1));
    } catch (error) {
      reject(String(error));
      return;
    }
    if (reply[0] === '+') resolve(value); else reject(value);
  };
  const call = (message) => new Promise((resolve, reject) => {
    let text;
    try {
      message.id = nextCall++;
      text = stringify(message);
    } catch (error) {
      reject(String(error));
      return;
    }
    post(text).then((reply) => settle(reply, resolve, reject), () => {});
  });
  const ipc = {
    invoke(command, args) {
      return call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      return call({ kind: 'listen', event: name }).then(() => {
        const id = nextListener++;
        listeners.set(id, { event: name, handler });
        return id;
      });
    },
    unlisten(event, id) {
      const name = String(event);
      const known = listeners.get(id);
      if (!known || known.event !== name) return Promise.resolve();
      listeners.delete(id);
      return call({ kind: 'unlisten', event: name }).then(() => undefined);
    },
    // Tells the shell that the page has painted a frame (named as the core named it); only a
    // window waiting for that frame takes it.
    painted(frame) {
      return call({ kind: 'painted', frame }).then(() => undefined);
    },
    __event(event, text) {
      let payload;
      try {
        payload = parse(text);
      } catch (error) {
        return;
      }
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  };
  Object.defineProperty(window, '__kadrelIpc', { value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false });
})();)JS";
  return script;
}

}  // namespace kadrel::platform::linux_desktop
