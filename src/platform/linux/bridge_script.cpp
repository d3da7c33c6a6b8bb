#include "platform/linux/bridge.hpp"

namespace kadrel::platform::linux_desktop {

// The page side of the bridge. Messages leave as JSON text through the window's own handler;
// each answer comes back as the reply to its own message ("+" or "-" and the JSON text), events
// as arguments of __event, never as script text. A call without arguments (every poll of the
// page) says which answer to that command it holds: an unchanged answer then comes back as "="
// and is given again as the value it was, neither sent, parsed nor rebuilt (bridge_reply).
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
  // The last answer to each command called without arguments, with its tag. Every caller of
  // that command may be given the same value, so it is frozen.
  const kept = new Map();
  const freeze = (value) => {
    if (value !== null && typeof value === 'object' && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) freeze(value[key]);
    }
    return value;
  };
  const withoutArguments = (args) => args === undefined || (args !== null && typeof args === 'object'
    && Object.getPrototypeOf(args) === Object.prototype && Object.keys(args).length === 0);
  let nextCall = 1;
  let nextListener = 1;
  // A reply that is not an answer (a message the core dropped) leaves the call pending.
  const pending = () => new Promise(() => {});
  // The value a reply resolves its call with (thrown for a rejection); `held` is the answer
  // the call said it holds, given again on "=".
  const answerOf = (reply, command, held) => {
    if (typeof reply !== 'string' || reply.length === 0) return pending();
    if (reply === '=') return held ? held.value : pending();
    const tagged = reply[0] === '*' ? reply.indexOf(':') : -1;
    let value;
    try {
      value = parse(reply.slice(tagged < 0 ? 1 : tagged + 1));
    } catch (error) {
      throw String(error);
    }
    if (tagged > 0) {
      kept.set(command, { tag: reply.slice(1, tagged), value: freeze(value) });
      return value;
    }
    if (reply[0] === '+') return value;
    throw value;
  };
  const call = (message, command) => {
    const held = command === undefined ? undefined : kept.get(command);
    let text;
    try {
      message.id = nextCall++;
      if (command !== undefined) message.same = held ? held.tag : '';
      text = stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    let posted;
    try {
      posted = post(text);
    } catch (error) {
      return Promise.reject(error);
    }
    return posted.then((reply) => answerOf(reply, command, held), pending);
  };
  const ipc = {
    invoke(command, args) {
      const name = String(command);
      if (withoutArguments(args)) return call({ kind: 'invoke', command: name, args: {} }, name);
      return call({ kind: 'invoke', command: name, args });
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
