// Stands in for the window shell's runtime module: records every call and answers from the
// table that the test put on window.__fake before the page loaded (see harness.mjs).
const fake = window.__fake;

function record(name, args) {
  fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
}

export async function call(qualifiedName, ...args) {
  const name = qualifiedName.startsWith("main.App.") ? qualifiedName.slice("main.App.".length) : qualifiedName;
  record(name, args);
  if (name !== "BoundMethods" && !fake.methods.includes(name)) throw new Error("no bound method " + qualifiedName);
  const answer = name in fake.answers ? fake.answers[name] : name === "BoundMethods" ? [...fake.methods] : null;
  const value = typeof answer === "function" ? await answer(...args) : answer;
  // The shell hands the page JSON-decoded results, never shared objects.
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}

export function on(eventName, callback) {
  const list = (fake.listeners[eventName] ??= []);
  list.push(callback);
  return () => list.splice(list.indexOf(callback), 1);
}

export async function windowSetSize(w, h) {
  record("runtime.windowSetSize", [w, h]);
  fake.size = { w, h };
}

export async function windowGetSize() {
  return { ...fake.size };
}

export async function windowUnmaximise() {
  record("runtime.windowUnmaximise", []);
}

export function openURL(url) {
  record("runtime.openURL", [url]);
}
