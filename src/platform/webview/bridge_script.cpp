#include "platform/webview/bridge_script.hpp"

namespace tarnu::platform {

const std::string& bridge_script() {
  // Calls travel as one JSON text and come back as {"ok":bool,"value"|"error":...}, so the
  // rejection the page sees is the host's error text itself, never an Error object.
  static const std::string script = R"js((function () {
  "use strict";
  if (window.__tarnu) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__tarnu;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(function (raw) {
      var reply = JSON.parse(raw);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function listen(event, fn) {
    var id = nextId++;
    listeners.set(id, { event: String(event), fn: fn });
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(
      function () {
        return function unlisten() {
          if (!listeners.delete(id)) return Promise.resolve();
          return invoke("plugin:event|unlisten", { event: String(event), eventId: id }).then(function () {});
        };
      },
      function (e) {
        listeners.delete(id);
        throw e;
      });
  }
  function emit(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== event) return;
      try {
        l.fn({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  Object.defineProperty(window, "__tarnu", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";
  return script;
}

}  // namespace tarnu::platform
