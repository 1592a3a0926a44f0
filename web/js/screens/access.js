// The Settings pane "Acces": the API tokens of the manager (name, creation,
// last use), a new token shown once with its copy button, and revocation.
// The tab is offered only when the manager signs its callers in.

import { $, copyText, el, errorText, escapeHtml, table } from '../core/dom.js';
import { answerJSON, getJSON, sendJSON } from '../core/api.js';
import { SETTINGS_OPENED, SETTINGS_TAB, on } from '../core/events.js';
import { showConfirmModal, showToast } from '../core/dialogs.js';
import { t } from '../core/i18n.js';
import { signInOn } from '../core/session.js';

// A UTC time of the manager ("2026-01-15T22:40:02Z") in the browser's own
// time and words; "" (never used) as the word for never.
function when(utc) {
  if (!utc) return t('never');
  const d = new Date(utc);
  return Number.isNaN(d.getTime()) ? utc : d.toLocaleString();
}

async function loadTokens() {
  const list = $('tokenList');
  let tokens;
  try {
    tokens = await getJSON('/api/auth/tokens');
  } catch (e) {
    list.replaceChildren(el('p', { class: 'error-text', text: t('error') + ': ' + errorText(e) }));
    return;
  }
  if (!Array.isArray(tokens) || tokens.length === 0) {
    list.replaceChildren(el('p', { class: 'muted', text: t('noTokens') }));
    return;
  }
  list.replaceChildren(table([t('tokenName'), t('tokenCreated'), t('tokenLastUsed'), ''], tokens.map((k) => [
    k.name, when(k.created), when(k.lastUsed),
    el('button', { type: 'button', class: 'btn btn-sm btn-danger', text: t('revoke'),
      on: { click: () => revokeToken(k.name) } }),
  ])));
  for (const row of list.querySelectorAll('tbody tr')) row.dataset.token = row.cells[0].textContent;
}

async function createToken() {
  const name = $('tokenNameInput').value.trim();
  if (!name) {
    $('tokenNameInput').focus();
    return;
  }
  const button = $('newTokenBtn');
  button.disabled = true;
  try {
    const r = await sendJSON('/api/auth/tokens', { name });
    const body = await answerJSON(r);
    if (!r.ok) throw new Error(body.error || 'HTTP ' + r.status);
    $('tokenNameInput').value = '';
    $('newTokenValue').textContent = body.token;
    $('newTokenBox').classList.remove('hidden');
  } catch (e) {
    showToast(t('error') + ': ' + errorText(e), 'error');
  } finally {
    button.disabled = false;
  }
  loadTokens();
}

async function revokeToken(name) {
  const ok = await showConfirmModal(escapeHtml(t('revokeConfirm')) + '<br><strong>' + escapeHtml(name) + '</strong>',
    { title: t('revoke'), okLabel: t('revoke'), okClass: 'btn-danger' });
  if (!ok) return;
  try {
    const r = await fetch('/api/auth/tokens/' + encodeURIComponent(name), { method: 'DELETE' });
    if (!r.ok) {
      const body = await answerJSON(r);
      throw new Error(body.error || 'HTTP ' + r.status);
    }
  } catch (e) {
    showToast(t('error') + ': ' + errorText(e), 'error');
  }
  loadTokens();
}

export function setupAccess() {
  $('newTokenBtn').addEventListener('click', createToken);
  $('tokenNameInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') createToken(); });
  $('copyTokenBtn').addEventListener('click', async () => {
    try {
      await copyText($('newTokenValue').textContent);
      showToast(t('copied'), 'success');
    } catch (e) {
      showToast(t('error') + ': ' + errorText(e), 'error');
    }
  });
  on(SETTINGS_OPENED, () => {
    $('accessTabBtn').classList.toggle('hidden', signInOn !== true);
    // A token is shown once: closing the dialog forgets it.
    $('newTokenValue').textContent = '';
    $('newTokenBox').classList.add('hidden');
  });
  on(SETTINGS_TAB, (tab) => { if (tab === 'access' && signInOn) loadTokens(); });
}
