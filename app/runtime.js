// The shell's runtime module for the page: calls to the application by name and events from
// it, plus the window helpers. The page posts one JSON text per call; the shell answers by
// evaluating __hushwayRuntime.resolve(id, ok, text) or .dispatch(name, text) with JSON text.
// The same file serves WebKitGTK (script message handler "hushway") and WebView2
// (chrome.webview); only the transport below differs.

function transport() {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hushway;
  if (handler) return (text) => handler.postMessage(text);
  const webview = window.chrome && window.chrome.webview;
  if (webview) return (text) => webview.postMessage(text);
  throw new Error("hushway: this page is not inside the Hushway window");
}
const post = transport();

const pending = new Map();
const listeners = new Map();
let nextId = 1;

function receive(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

Object.defineProperty(window, "__hushwayRuntime", {
  value: Object.freeze({
    resolve(id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(receive(text));
      else call.reject(new Error(text));
    },
    dispatch(name, text) {
      const data = receive(text);
      for (const callback of [...(listeners.get(name) || [])]) {
        try {
          callback({ name, data });
        } catch (error) {
          console.error("hushway: event handler failed:", error);
        }
      }
    },
  }),
});

function send(name, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ id, call: name, args }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

// Calls an application method ("main.App." + name); resolves with the decoded result.
export function call(qualifiedName, ...args) {
  return send(qualifiedName, args);
}

// Subscribes to an application event; returns the unsubscribe function.
export function on(eventName, callback) {
  if (!listeners.has(eventName)) listeners.set(eventName, []);
  const list = listeners.get(eventName);
  list.push(callback);
  return () => {
    const at = list.indexOf(callback);
    if (at >= 0) list.splice(at, 1);
  };
}

export function windowSetSize(w, h) {
  return send("window.setSize", [w, h]);
}

export function windowGetSize() {
  return send("window.getSize", []);
}

export function windowUnmaximise() {
  return send("window.unmaximise", []);
}

export function openURL(url) {
  send("shell.openURL", [url]).catch(() => {});
}
