// Sign-in: whether the manager asks for it (GET /api/auth/session answers
// 200 or 401 when it does, 404 when sign-in is off), the sign-in screen,
// and the account with "Se deconnecter" in the header.
//
// Every request of the page goes through the browser's fetch, which this
// module wraps once sign-in is known to be on. An answer 401 of the
// manager's sign-in guard brings the sign-in screen back over whatever is
// shown; that request waits and is sent again once signed in (the guard
// answers before anything of a request runs, so sending it again is safe),
// and the requests made meanwhile wait too: the page's polls pause while
// signed out and go on afterwards, and nothing on the page is lost.
//
// The password fields are not offered to the browser's password manager
// (the account's password is a sudo password of the workstation): the page
// remembers only the account, in its own settings.

import { $ } from './dom.js';
import { changeLanguage, currentLang, t } from './i18n.js';
import { loadSetting, saveSetting } from './storage.js';

const nativeFetch = window.fetch.bind(window);

// The guard's answer to a request without a valid session or token.
const REFUSAL = 'authentification requise';

// Whether the manager signs its callers in (null until asked).
export let signInOn = null;

// While signed out: resolved at the next sign-in.
let signedIn = null;
let resolveSignedIn = null;

function pathOf(input) {
  const raw = input instanceof Request ? input.url : String(input);
  try {
    const u = new URL(raw, location.href);
    return u.origin === location.origin ? u.pathname : null;
  } catch (e) {
    return null;
  }
}

// The sign-in routes answer 401 for their own reasons.
function exempt(input) {
  const path = pathOf(input);
  return path === null || path === '/api/auth/login' || path === '/api/auth/session';
}

async function isRefusal(response) {
  if (response.status !== 401) return false;
  try {
    const body = await response.clone().json();
    return body && body.error === REFUSAL;
  } catch (e) {
    return false;
  }
}

function waitSignedIn(signal) {
  if (!signal) return signedIn;
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    signal.addEventListener('abort', () => reject(signal.reason), { once: true });
    signedIn.then(resolve);
  });
}

async function guardedFetch(input, init) {
  if (exempt(input)) return nativeFetch(input, init);
  const signal = (init && init.signal) || (input instanceof Request ? input.signal : undefined);
  for (;;) {
    if (signedIn) await waitSignedIn(signal);
    const r = await nativeFetch(input instanceof Request ? input.clone() : input, init);
    if (!(await isRefusal(r))) return r;
    signOutLocally(true);
  }
}

function showAccount(user) {
  $('accountName').textContent = user;
  $('accountBox').classList.remove('hidden');
}

// Shows the sign-in screen; expired: the session ended while the page was open.
function signOutLocally(expired) {
  if (!signedIn) signedIn = new Promise((resolve) => { resolveSignedIn = resolve; });
  const screen = $('signinScreen');
  if (!screen.classList.contains('hidden')) return;
  $('signinUser').value = loadSetting('account', '');
  $('signinPassword').value = '';
  $('signinLanguage').value = currentLang;
  showError(expired ? t('signinExpired') : '');
  screen.classList.remove('hidden');
  setTimeout(() => ($('signinUser').value ? $('signinPassword') : $('signinUser')).focus(), 50);
}

function showError(text) {
  const e = $('signinError');
  e.textContent = text;
  e.classList.toggle('hidden', !text);
}

// The message for a refused sign-in, in the page's language.
function refusalText(r) {
  switch (r.status) {
    case 401: return t('signinWrong');
    case 403: return t('signinNotAdmin');
    case 429: return t('signinWait').replace('%s', r.headers.get('Retry-After') || '?');
    case 503: return t('signinUnavailable');
    default: return 'HTTP ' + r.status;
  }
}

async function submit() {
  const user = $('signinUser').value.trim();
  const password = $('signinPassword').value;
  if (!user || !password) {
    showError(t('signinMissing'));
    return;
  }
  const button = $('signinBtn');
  button.disabled = true;
  let r;
  try {
    r = await nativeFetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user, password }),
    });
  } catch (e) {
    showError(t('signinUnavailable'));
    return;
  } finally {
    button.disabled = false;
  }
  if (!r.ok) {
    showError(refusalText(r));
    $('signinPassword').value = '';
    $('signinPassword').focus();
    return;
  }
  let body = {};
  try {
    body = await r.json();
  } catch (e) {
    // the account typed stands
  }
  const account = typeof body.user === 'string' ? body.user : user;
  saveSetting('account', account);
  $('signinPassword').value = '';
  $('signinScreen').classList.add('hidden');
  showAccount(account);
  const resolve = resolveSignedIn;
  signedIn = null;
  resolveSignedIn = null;
  if (resolve) resolve();
}

async function signOut() {
  try {
    await nativeFetch('/api/auth/logout', { method: 'POST' });
  } catch (e) {
    // the page starts again all the same, and asks
  }
  // Nothing of the session's screens stays in the page.
  location.reload();
}

export function setupSession() {
  $('signinForm').addEventListener('submit', (e) => {
    e.preventDefault();
    submit();
  });
  $('signinLanguage').addEventListener('change', (e) => changeLanguage(e.target.value));
  $('signoutBtn').addEventListener('click', signOut);
}

// GET /api/auth/session; null when the manager cannot be reached.
export function askSession() {
  return nativeFetch('/api/auth/session', { cache: 'no-store' }).catch(() => null);
}

// Resolves once the page may ask the manager: signed in, or sign-in off.
// Reads first (an askSession() made earlier, so that the page sets its
// frame up while it travels), and asks again every second while the
// manager is not ready.
export async function startSession(first = askSession()) {
  for (let asked = first; ; asked = askSession()) {
    const r = await asked;
    if (r && r.status === 404) {
      signInOn = false;
      return;
    }
    if (r && (r.status === 200 || r.status === 401)) {
      signInOn = true;
      window.fetch = guardedFetch;
      if (r.status === 200) {
        const s = await r.json().catch(() => ({}));
        showAccount(typeof s.user === 'string' ? s.user : '');
        return;
      }
      signOutLocally(false);
      return signedIn;
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));  // the manager is not ready yet
  }
}
