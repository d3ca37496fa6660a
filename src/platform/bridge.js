// The page's side of the IPC bridge, injected into the top frame of every
// document before the page's own scripts. It defines one frozen object,
// window.__KESTRUNE_IPC__, that the page can neither replace nor change.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KESTRUNE_IPC__")) return;

  // Taken now, before the page's scripts could replace them.
  const fetchRequest = window.fetch.bind(window);
  const parseJson = JSON.parse;
  const stringifyJson = JSON.stringify;
  const encodeName = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const ErrorType = Error;
  const PromiseType = Promise;
  const handlers = new Map();

  function isBytes(value) {
    return value instanceof ArrayBuffer || isView(value);
  }

  function readAnswer(response) {
    return response.text().then(function (text) {
      let value = null;
      if (text.length > 0) {
        try {
          value = parseJson(text);
        } catch (error) {
          value = text;
        }
      }
      if (response.ok) return value;
      throw value;
    });
  }

  // Calls a native command; the promise resolves with its answer or rejects
  // with the value the command was refused with (an Error when no answer came).
  function invoke(command, args) {
    const init = { method: "POST", cache: "no-store" };
    let address;
    // Arguments that cannot be sent (a BigInt, a cycle, a command name that
    // is no text) fail like every other call: a rejected promise, never an
    // exception thrown at the caller.
    try {
      if (isBytes(args)) {
        init.body = args;
        init.headers = { "Content-Type": "application/octet-stream" };
      } else {
        init.body = stringifyJson(args === undefined || args === null ? {} : args);
      }
      address = "ipc://localhost/" + encodeName(String(command));
    } catch (error) {
      return PromiseType.reject(error);
    }
    return fetchRequest(address, init).then(
      readAnswer,
      function (error) {
        throw new ErrorType("IPC request failed: " + (error && error.message ? error.message : error));
      },
    );
  }

  // Subscribes to a native event; the handler receives {event, id, payload}.
  // The promise resolves with a function that ends the subscription.
  function listen(event, handler) {
    if (typeof handler !== "function") {
      return Promise.reject(new TypeError("listen needs a handler function"));
    }
    return invoke("event:listen", { event: event }).then(function (id) {
      handlers.set(id, handler);
      return function unlisten() {
        if (!handlers.delete(id)) return Promise.resolve();
        return invoke("event:unlisten", { event: event, id: id }).then(
          function () {},
          function () {},
        );
      };
    });
  }

  // Called by the native side with the listener ids and the payload as JSON text.
  function dispatch(event, ids, payloadJson) {
    const payload = parseJson(payloadJson);
    for (const id of ids) {
      const handler = handlers.get(id);
      if (!handler) continue;
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const bridge = Object.create(null);
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(bridge, "listen", { value: listen, enumerable: true });
  Object.defineProperty(bridge, "__dispatch", { value: dispatch, enumerable: false });
  Object.freeze(bridge);
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
