// The page side of the bridge: a user script that WebKit runs in the main frame of
// every hosted view before the page's own scripts, and the call that hands an event to
// the page's listeners.

#include "impl.hpp"

namespace qk::runtime::gtk {

// The script is built once, on the first call, and returned by reference, so every view gets the
// same text.
const std::string& bridge_script() {
    // The script returns at once if __QK_RUNTIME__ already exists, so running it twice installs
    // nothing new. invoke posts one JSON text per call: an ArrayBuffer or typed view is sent as a
    // bytes array of numbers, and anything else is sent as args, with undefined sent as an empty
    // object. The reply is parsed as ok, value and error, and a missing value resolves to null.
    // listen stores the callback before asking for the subscription and removes it again if that
    // request fails.
    static const std::string script = R"JS(
(() => {
  'use strict';
  // The pages' way to the native side (runtime/js/runtime.ts wraps it):
  //   window.__QK_RUNTIME__.invoke(cmd, args)  -> Promise of the reply; rejects with the
  //                                               command's error value (a string)
  //   window.__QK_RUNTIME__.listen(event, cb)  -> Promise of an unsubscribe function; cb
  //                                               gets { event, payload }
  //   window.__QK_RUNTIME__.version()          -> Promise of the program's version text
  // Window dragging: pressing the left button on an element that carries the attribute
  // `data-qk-drag-region` drags the window; a double click there toggles maximised
  // (only windows that may be resized and maximised change). Only the element that
  // carries the attribute drags: its children (buttons, links) keep their clicks.
  if (window.__QK_RUNTIME__) return;
  const channel = window.webkit.messageHandlers.qk;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  function invoke(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = stringify({ cmd: String(cmd), bytes: Array.from(bytes) });
      } else {
        message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(
      (text) => {
        const outcome = parse(text);
        if (outcome.ok) return outcome.value === undefined ? null : outcome.value;
        throw outcome.error;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }

  // Callback ids are unique across page loads, so a listener left over from an earlier
  // page can never reach a callback of this one.
  const handlers = new Map();
  let nextHandler = Math.floor(Math.random() * 0x100000) * 0x100000000 + 1;

  function deliver(event, payload, ids) {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.cb({ event, payload });
      } catch (e) {
        queueMicrotask(() => { throw e; });
      }
    }
  }

  async function listen(event, cb) {
    const handler = nextHandler++;
    handlers.set(handler, { event, cb });
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler });
    } catch (e) {
      handlers.delete(handler);
      throw e;
    }
    return () => {
      if (handlers.delete(handler)) invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }

  const version = () => invoke('plugin:app|version', {});

  // The drag starts when the pointer moves with the button held, not on the press, so
  // the second press of a double click still reaches the page.
  let pressed = null;
  document.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-qk-drag-region')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.detail === 2) {
      pressed = null;
      invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
    } else {
      pressed = { x: e.screenX, y: e.screenY };
    }
  });
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (e.screenX === pressed.x && e.screenY === pressed.y) return;
    pressed = null;
    invoke('plugin:window|start_dragging', {}).catch(() => {});
  });
  document.addEventListener('mouseup', () => { pressed = null; });

  Object.defineProperty(window, '__QK_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__QK_RUNTIME__', {
    value: Object.freeze({ invoke, listen, version }),
    enumerable: true,
  });
})();
)JS";
    // Both globals are made with the defaults of defineProperty, so they are neither writable nor
    // configurable and page scripts cannot replace them. The API object is also frozen.
    return script;
}

// Builds a call to the page's __QK_DELIVER__ with the event name, the payload and the handler ids.
// The leading && makes it do nothing on a page that has no bridge.
std::string delivery_script(std::string_view event, const Json& payload, const std::vector<std::uint64_t>& handlers) {
    // ASCII-only JSON is also a valid JavaScript expression; invalid UTF-8 in a payload
    // is replaced rather than failing the emission.
    constexpr auto replace = Json::error_handler_t::replace;
    // On the page, deliver skips ids that are unknown or that belong to another event. A throwing
    // callback is rethrown in a microtask, so the remaining callbacks still run.
    std::string s = "window.__QK_DELIVER__&&window.__QK_DELIVER__(";
    s += Json(std::string(event)).dump(-1, ' ', true, replace);
    s += ',';
    s += payload.dump(-1, ' ', true, replace);
    s += ",[";
    // The page's ids start below 2^52 (at most 0xFFFFF × 2^32 + 1), so they survive the trip to a
    // JavaScript number exactly.
    for (size_t i = 0; i < handlers.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(handlers[i]);
    }
    // For event "ready", payload {"a":1} and ids 5 and 7, the result is
    // window.__QK_DELIVER__&&window.__QK_DELIVER__("ready",{"a":1},[5,7]);
    s += "]);";
    return s;
}

}  // namespace qk::runtime::gtk
