// Stands in for the window shell's runtime module: records every call and answers from the
// table that the test put on window.__fake before the page loaded (see harness.mjs).
//
// An answer is a plain value, or one of these forms:
//   {$byArg: {first argument: value}, $else: value}
//   {$fail: "text"}        the call rejects with that text
//   {$hold: true}          the call waits until the test calls __fake.release(name, value) or
//                          __fake.reject(name, text)
const fake = window.__fake;

function record(name, args) {
  fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
}

function answerFor(name, args) {
  const answer = name in fake.answers ? fake.answers[name] : name === "BoundMethods" ? [...fake.methods] : null;
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return answer;
  if ("$byArg" in answer) return args[0] in answer.$byArg ? answer.$byArg[args[0]] : answer.$else ?? null;
  if ("$fail" in answer) return Promise.reject(new Error(answer.$fail));
  if ("$hold" in answer) return new Promise((resolve, reject) => (fake.held[name] ??= []).push({ resolve, reject }));
  return answer;
}

export async function call(qualifiedName, ...args) {
  const name = qualifiedName.startsWith("main.App.") ? qualifiedName.slice("main.App.".length) : qualifiedName;
  record(name, args);
  if (name !== "BoundMethods" && !fake.methods.includes(name)) throw new Error("no bound method " + qualifiedName);
  const value = await answerFor(name, args);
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
