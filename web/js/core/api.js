// Requests to the manager's API on the page's own origin: JSON answers,
// JSON bodies, streamed answers read line by line, and the installation's
// settings that the manager keeps.

// GET of a JSON answer; an answer that is not a success fails with
// "HTTP <status>".
export async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}

export function sendJSON(path, body, method) {
  return fetch(path, {
    method: method || 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// The JSON body of an answer whatever its status (the application endpoints
// answer 422 and 500 with a body the page shows); a body that is not JSON
// fails with "HTTP <status>".
export async function answerJSON(r) {
  try {
    return await r.json();
  } catch (e) {
    throw new Error('HTTP ' + r.status);
  }
}

// Reads a streamed body line by line, decoding UTF-8 across chunk borders;
// the last piece is kept until its line feed arrives (or the stream ends).
export async function readLines(response, onLine) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    buffer += decoder.decode(value || new Uint8Array(), { stream: !done });
    const lines = buffer.split('\n');
    buffer = lines.pop();
    for (const line of lines) onLine(line);
    if (done) break;
  }
  if (buffer) onLine(buffer);
}

// The workstation's administrator account, an installation setting the
// manager keeps (GET /api/installation, asked at start): prefilled in the
// password dialog and used by the web terminal. Empty until known.
export let adminUser = '';

// The installation's settings; a failure leaves the account empty for the
// user to type.
export async function loadInstallation() {
  try {
    const r = await fetch('/api/installation', { cache: 'no-store' });
    if (!r.ok) return;
    const data = await r.json();
    if (data && typeof data.adminUser === 'string') adminUser = data.adminUser;
  } catch (e) {
    // keeps the empty account
  }
}
