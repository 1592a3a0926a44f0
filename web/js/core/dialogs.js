// Notices and the shared dialogs: confirmation, administrator password,
// command validation, the operation log panel, and what closes them (close
// buttons, Escape).

import { $, el } from './dom.js';
import { adminUser } from './api.js';

export function showToast(message, type) {
  const kind = ['success', 'error', 'info'].includes(type) ? type : 'info';
  const toast = el('div', { class: 'toast ' + kind, role: 'status', text: message });
  $('toasts').append(toast);
  setTimeout(() => toast.remove(), 4000);
}

export function openModal(id) {
  $(id).classList.remove('hidden');
}

export function closeModal(id) {
  $(id).classList.add('hidden');
}

let confirmResolve = null;

// An in-page confirmation; the message may hold <strong> and <br> (callers
// escape what they put in it); options.extra, an element, goes under it (a
// choice the caller reads when the promise resolves). Resolves true on OK,
// false otherwise.
export function showConfirmModal(message, options) {
  const o = options || {};
  if (confirmResolve) confirmResolve(false);
  $('confirmTitle').textContent = o.title || 'Confirmation';
  $('confirmMessage').innerHTML = message;
  if (o.extra) $('confirmMessage').append(o.extra);
  const ok = $('confirmOkBtn');
  ok.textContent = o.okLabel || 'Confirmer';
  ok.className = 'btn ' + (o.okClass || 'btn-primary');
  ok.disabled = false;
  openModal('confirmModal');
  // "Annuler" first: a held Enter must not confirm.
  $('confirmCancelBtn').focus();
  return new Promise((resolve) => { confirmResolve = resolve; });
}

function finishConfirm(answer) {
  closeModal('confirmModal');
  const resolve = confirmResolve;
  confirmResolve = null;
  if (resolve) resolve(answer);
}

let passwordResolve = null;

export function showPasswordModal() {
  if (passwordResolve) passwordResolve(null);
  $('authUser').value = adminUser;
  $('authPassword').value = '';
  $('authError').classList.add('hidden');
  openModal('passwordModal');
  setTimeout(() => $('authPassword').focus(), 100);
  return new Promise((resolve) => { passwordResolve = resolve; });
}

function submitPassword() {
  const user = $('authUser').value.trim();
  const password = $('authPassword').value;
  if (!user || !password) {
    $('authError').classList.remove('hidden');
    return;
  }
  finishPassword({ user, password });
}

function finishPassword(answer) {
  $('authPassword').value = '';
  closeModal('passwordModal');
  const resolve = passwordResolve;
  passwordResolve = null;
  if (resolve) resolve(answer);
}

let cmdResolve = null;

// The command validation dialog; the command is shown as plain text.
export function showCommandModal(text) {
  if (cmdResolve) cmdResolve(false);
  $('cmdPreview').textContent = text;
  openModal('cmdModal');
  // "Annuler" first: a held Enter must not run the command.
  $('cmdCancelBtn').focus();
  return new Promise((resolve) => { cmdResolve = resolve; });
}

function finishCommand(answer) {
  closeModal('cmdModal');
  const resolve = cmdResolve;
  cmdResolve = null;
  if (resolve) resolve(answer);
}

export function showInstallLog(title) {
  $('installLogTitle').textContent = title || 'Installation en cours...';
  $('installLogOutput').textContent = '';
  $('installLogPanel').classList.remove('hidden');
}

export function appendInstallLog(text) {
  const out = $('installLogOutput');
  out.textContent += text;
  out.scrollTop = out.scrollHeight;
}

// Escape closes the dialog on top, in this order; those that ask resolve
// as cancelled.
const ESCAPE_ORDER = [
  ['passwordModal', () => finishPassword(null)],
  ['confirmModal', () => finishConfirm(false)],
  ['cmdModal', () => finishCommand(false)],
  ['installModal', () => closeModal('installModal')],
  ['settingsModal', () => closeModal('settingsModal')],
];

export function setupDialogs() {
  for (const b of document.querySelectorAll('[data-close]')) b.addEventListener('click', () => closeModal(b.dataset.close));
  $('installLogX').addEventListener('click', () => $('installLogPanel').classList.add('hidden'));
  $('cmdConfirmBtn').addEventListener('click', () => finishCommand(true));
  $('cmdCancelBtn').addEventListener('click', () => finishCommand(false));
  $('cmdModalX').addEventListener('click', () => finishCommand(false));
  $('confirmOkBtn').addEventListener('click', () => finishConfirm(true));
  $('confirmCancelBtn').addEventListener('click', () => finishConfirm(false));
  $('confirmX').addEventListener('click', () => finishConfirm(false));
  $('passwordOkBtn').addEventListener('click', submitPassword);
  // Enter in the password field validates (below); nothing is ever submitted.
  $('passwordForm').addEventListener('submit', (e) => e.preventDefault());
  $('passwordCancelBtn').addEventListener('click', () => finishPassword(null));
  $('passwordX').addEventListener('click', () => finishPassword(null));
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    const open = ESCAPE_ORDER.find(([id]) => !$(id).classList.contains('hidden'));
    if (open) open[1]();
  });
}

// The Enter handler of the password field, attached at load.
export function setupPasswordEnter() {
  $('authPassword').addEventListener('keydown', (e) => { if (e.key === 'Enter') submitPassword(); });
}
