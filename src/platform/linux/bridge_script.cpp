#include "platform/linux/gtk_shell.hpp"

namespace kadrel::platform::linux_desktop {

// The page side of the bridge. Messages leave as JSON text through the window's own handler;
// answers and events come back as arguments of __answer and __event, never as script text.
std::string_view bridge_script() {
  static constexpr std::string_view script = R"JS((() => {
  'use strict';
  if (window.__kadrelIpc) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kadrel;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const call = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    let text;
    try {
      message.id = id;
      text = stringify(message);
    } catch (error) {
      pending.delete(id);
      reject(String(error));
      return;
    }
    post(text);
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
    __answer(id, ok, text) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      let value;
      try {
        value = parse(text);
      } catch (error) {
        entry.reject(String(error));
        return;
      }
      if (ok) entry.resolve(value); else entry.reject(value);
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
