#include "platform/webview/bridge_script.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tarnu::platform {

const std::string& bridge_key() {
  static const std::string key = [] {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge key");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
    return out;
  }();
  return key;
}

std::optional<std::string_view> strip_bridge_key(std::string_view posted, std::string_view key) {
  if (key.empty() || posted.size() < key.size()) return std::nullopt;
  if (CRYPTO_memcmp(posted.data(), key.data(), key.size()) != 0) return std::nullopt;
  return posted.substr(key.size());
}

const std::string& bridge_script() {
  // Calls travel as one JSON text {id, cmd, args}; the host answers by running
  // __settle(id, ok, value) in the page, so the rejection the page sees is the host's error text
  // itself (a string, never an Error object).
  // The handler is reachable from every frame of the page, sandboxed ones included; the
  // script runs in the top frame only, and what it posts starts with a key that exists nowhere
  // else, so the host can tell the top frame's posts from those of any other. The key is kept
  // in this closure: no function the page can reach shows it in its source.
  static const std::string script = R"js((function () {
  "use strict";
  if (window.__tarnu) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__tarnu;
  if (!handler) return;
  var send = handler.postMessage.bind(handler);
  var key = ")js" + bridge_key() + R"js(";
  function post(message) {
    send(typeof message === "string" ? key + message : [key, message]);
  }
  // A post of this frame's own scripts goes through the same door.
  try {
    Object.defineProperty(handler, "postMessage", { value: post, writable: false, configurable: false });
  } catch (e) {}
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text);
    });
  }
  // Answers arrive in the same ordered stream as events: a command's events come first.
  function settle(answer) {
    var p = pending.get(answer[0]);
    if (!p) return;
    pending.delete(answer[0]);
    if (answer[1]) p.resolve(answer[2]);
    else p.reject(answer[2]);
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
  function emit(message) {
    var event = message[0], payload = message[1];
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
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit, __settle: settle }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";
  return script;
}

}  // namespace tarnu::platform
