// The System screen and its Settings panes: the inventory as cards that
// fold and move, the live figures every 5 s, the assistant's mode with the
// web terminal, the reviewed changes of the host's settings and the
// certificate authority.

import { $, el, errorText, escapeHtml, kvList, levelClass, saveFile, show, table } from '../core/dom.js';
import { adminUser, answerJSON, getJSON, sendJSON } from '../core/api.js';
import { loadStored, saveStored } from '../core/storage.js';
import { applyLanguage, restoreLabel, setLiveText, t } from '../core/i18n.js';
import { showPasswordModal, showToast } from '../core/dialogs.js';
import { BOOTSTRAP_DONE, SETTINGS_OPENED, SETTINGS_TAB, on } from '../core/events.js';

// The cards' order and folding, kept in the browser.
const CARD_ORDER_KEY = 'orvane-card-order';
const CARD_EXPANDED_KEY = 'orvane-card-expanded';

function joined(a, sep, b) {
  const x = a ?? '';
  const y = b ?? '';
  return x === '' && y === '' ? '' : (x || '--') + sep + (y || '--');
}

function withUnit(v, unit) {
  return v === undefined || v === null || v === '' ? '' : v + unit;
}

// "Cortex-X925 (10 coeurs, 3900 MHz)"; each missing figure "--", and a
// cluster that says nothing "--" as a whole.
function clusterText(c) {
  const parts = [c.name, c.cores, c.maxFreqMHz];
  if (parts.every((v) => show(v) === '--')) return '';
  return show(c.name) + ' (' + show(c.cores) + ' coeurs, ' + show(c.maxFreqMHz) + ' MHz)';
}

// The card descriptions for one inventory: id, title, summary, body, wide.
function systemCards(info) {
  const os = info.os || {};
  const cpu = info.cpu || {};
  const mem = info.memory || {};
  const gpu = info.gpu || {};
  const cards = [];
  cards.push({ id: 'os', title: 'Systeme d\'exploitation', summary: os.name, body: kvList([
    ['OS', os.name], ['Version', os.version], ['Kernel', os.kernel], ['Architecture', os.arch], ['Uptime', info.uptime]]) });
  const cpuRows = [['Modele', cpu.model], ['Coeurs', cpu.cores], ['Threads/coeur', cpu.threads],
    ['Freq. max', withUnit(cpu.maxFreqMHz, ' MHz')], ['Cache', cpu.cache]];
  if (Array.isArray(cpu.clusters) && cpu.clusters.length > 1) {
    cpu.clusters.forEach((c, i) => cpuRows.push(['Cluster ' + (i + 1), clusterText(c || {})]));
  }
  cards.push({ id: 'cpu', title: 'Processeur (CPU)', summary: cpu.model, body: kvList(cpuRows) });
  cards.push({ id: 'ram', title: 'Memoire (RAM)', summary: mem.total, body: kvList([
    ['Total', mem.total], ['Utilisee', mem.used], ['Disponible', mem.available],
    ['Swap', joined(mem.swapUsed, ' / ', mem.swapTotal)]]) });
  cards.push({ id: 'gpu', title: 'GPU', summary: gpu.model, body: kvList([
    ['Modele', gpu.model], ['VRAM', gpu.memoryTotal], ['Driver', gpu.driver], ['PCI', gpu.pciAddr]]) });
  if (Array.isArray(info.network) && info.network.length > 0) {
    const rows = info.network.map((n) => {
      const state = el('span', { text: show(n.state), class: n.state === 'UP' ? 'text-success' : n.state === 'DOWN' ? 'muted' : '' });
      return [n.name, n.ipv4 || n.ipv6 || '--', state, n.type];
    });
    cards.push({ id: 'network', title: 'Reseau', wide: true, summary: info.network.length + ' interfaces',
      body: table(['Interface', 'Adresse', 'Etat', 'Type'], rows) });
  }
  if (Array.isArray(info.disks) && info.disks.length > 0) {
    cards.push({ id: 'storage', title: 'Stockage', wide: true, summary: info.disks.length + ' volumes',
      body: table(['Volume', 'Taille', 'Utilise', '%', 'Montage'],
        info.disks.map((d) => [d.filesystem, d.size, d.used, d.usePercent, d.mountPoint])) });
  }
  return cards;
}

// Cards named in the stored order first, in that order; the others after
// them in their built order.
function orderCards(ids, stored) {
  if (!Array.isArray(stored)) return ids.slice();
  const first = stored.filter((id, i) => ids.includes(id) && stored.indexOf(id) === i);
  return first.concat(ids.filter((id) => !first.includes(id)));
}

let draggedCard = null;

function renderSystemCards(info) {
  const grid = $('systemCards');
  const expanded = loadStored(CARD_EXPANDED_KEY, {});
  const cards = systemCards(info);
  const byId = new Map(cards.map((c) => [c.id, c]));
  grid.replaceChildren();
  for (const id of orderCards(cards.map((c) => c.id), loadStored(CARD_ORDER_KEY, null))) {
    const c = byId.get(id);
    const open = expanded && typeof expanded === 'object' && expanded[id] === true;
    const card = el('div', { class: 'card sys-card' + (c.wide ? ' wide' : '') + (open ? ' open' : ''), draggable: 'true', data: { card: id } });
    const head = el('button', { type: 'button', class: 'sys-card-head', 'aria-expanded': String(open) },
      el('span', { class: 'grip', 'aria-hidden': 'true', text: '\u2630' }),
      el('span', { class: 'sys-card-title', text: c.title }),
      el('span', { class: 'sys-card-summary', text: c.summary || '' }),
      el('span', { class: 'chevron', 'aria-hidden': 'true', text: '\u25B6' }));
    head.addEventListener('click', () => toggleCard(card));
    card.append(head, el('div', { class: 'sys-card-body' }, c.body));
    card.addEventListener('dragstart', (e) => {
      draggedCard = card;
      card.classList.add('dragging');
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', id);
    });
    card.addEventListener('dragend', () => {
      card.classList.remove('dragging');
      draggedCard = null;
      for (const x of grid.querySelectorAll('.drag-over')) x.classList.remove('drag-over');
    });
    card.addEventListener('dragover', (e) => {
      if (!draggedCard || draggedCard === card) return;
      e.preventDefault();
      card.classList.add('drag-over');
    });
    card.addEventListener('dragleave', () => card.classList.remove('drag-over'));
    card.addEventListener('drop', (e) => {
      e.preventDefault();
      card.classList.remove('drag-over');
      if (draggedCard && draggedCard !== card) dropCard(draggedCard, card);
    });
    grid.append(card);
  }
}

function toggleCard(card) {
  const open = !card.classList.contains('open');
  card.classList.toggle('open', open);
  card.querySelector('.sys-card-head').setAttribute('aria-expanded', String(open));
  const expanded = loadStored(CARD_EXPANDED_KEY, {});
  const state = expanded && typeof expanded === 'object' && !Array.isArray(expanded) ? expanded : {};
  state[card.dataset.card] = open;
  saveStored(CARD_EXPANDED_KEY, state);
}

// A card dropped on another goes after it when it came from before it, and
// before it otherwise; the whole order is stored.
function dropCard(moved, target) {
  const grid = $('systemCards');
  const cards = [...grid.children];
  if (cards.indexOf(moved) < cards.indexOf(target)) target.after(moved);
  else target.before(moved);
  saveStored(CARD_ORDER_KEY, [...grid.children].map((c) => c.dataset.card));
}

export async function loadSystemInfo() {
  try {
    const info = await getJSON('/api/system/info');
    $('headerHostname').textContent = info.hostname || 'Orvane';
    document.title = 'Orvane Manager';
    renderSystemCards(info);
  } catch (e) {
    $('systemCards').replaceChildren(el('div', { class: 'card error', text: 'Erreur: ' + errorText(e) }));
  }
}

function percentOf(v) {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
}

function setLiveBar(name, raw) {
  const value = percentOf(raw);
  const bar = $('live' + name + 'Bar');
  bar.style.width = Math.max(0, Math.min(value, 100)) + '%';
  bar.className = 'bar-fill ' + levelClass(value);
  $('live' + name).textContent = value.toFixed(1) + '%';
}

// The live figures' timer, from start to the page's end.
let statsTimer = null;

let statsInFlight = false;

// One round; answer: the round's answer when it was asked already.
async function updateLiveStats(answer) {
  if (statsInFlight) return;
  statsInFlight = true;
  try {
    const r = await (answer || fetch('/api/system/stats', { cache: 'no-store' }));
    if (!r.ok) return;
    const s = await r.json();
    setLiveBar('Cpu', s.cpuPercent);
    setLiveBar('Gpu', s.gpuPercent);
    setLiveBar('Ram', s.memPercent);
    $('liveTemp').textContent = show(s.temperature);
    $('liveGpuTemp').textContent = show(s.gpuTemp);
    $('liveGpuPower').textContent = show(s.gpuPower);
    $('liveGpuClock').textContent = show(s.gpuClock);
    $('livePState').textContent = show(s.gpuPState);
  } catch (e) {
    // Silent: the next round tries again.
  } finally {
    statsInFlight = false;
  }
}

// The first round at once (its promise settles when that round is over,
// answered or not), then every 5 s. firstAnswer: the first round's answer
// when the page asked it already (its entry does, as early as it may).
export function startLiveStats(firstAnswer) {
  const first = updateLiveStats(firstAnswer);
  statsTimer = setInterval(() => updateLiveStats(), 5000);
  return first;
}

// The assistant's mode as shown.
let currentMode = 'dummy';

function applyMode(mode) {
  currentMode = mode;
  $('modeDummyBtn').classList.toggle('active', mode === 'dummy');
  $('modeExpertBtn').classList.toggle('active', mode === 'expert');
  $('sshTerminalBtn').classList.toggle('hidden', mode !== 'expert');
  $('settingsModeText').textContent = mode === 'expert' ? 'Expert' : 'Dummy';
}

export async function loadMode() {
  let r;
  try {
    r = await fetch('/api/chat/mode', { cache: 'no-store' });
  } catch (e) {
    applyMode('dummy');
    return;
  }
  if (!r.ok) return;
  try {
    const body = await r.json();
    if (body.mode === 'dummy' || body.mode === 'expert') applyMode(body.mode);
  } catch (e) {
    // unreadable answer: nothing changes
  }
}

async function setMode(mode) {
  try {
    const r = await sendJSON('/api/chat/mode', { mode });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    applyMode(mode);
    showToast('Mode ' + mode + ' active', mode === 'expert' ? 'error' : 'success');
  } catch (e) {
    showToast('Erreur changement de mode: ' + errorText(e), 'error');
  }
}

// The terminal's frame, made at its first opening: a frame in the page's
// markup would hold up the page's first paint for a window seldom opened.
function terminalFrame() {
  let frame = $('terminalFrame');
  if (!frame) {
    frame = el('iframe', { id: 'terminalFrame', title: 'SSH Terminal' });
    $('terminalResize').before(frame);
  }
  return frame;
}

function openTerminal() {
  const win = $('terminalWindow');
  const frame = terminalFrame();
  const url = 'http://' + location.hostname + ':8888/?hostname=127.0.0.1&username=' +
    encodeURIComponent(adminUser) + '&port=22';
  if (win.classList.contains('hidden') || frame.getAttribute('src') !== url) frame.src = url;
  win.classList.remove('hidden');
}

function closeTerminal() {
  $('terminalWindow').classList.add('hidden');
  terminalFrame().src = 'about:blank';
}

// Dragging by the title bar (kept inside the window) and resizing from the
// lower right corner (at least 400 by 250); the frame ignores the pointer
// meanwhile so that it does not swallow the moves.
function setupTerminalWindow() {
  const win = $('terminalWindow');
  const track = (handle, onMove) => {
    handle.addEventListener('pointerdown', (e) => {
      if (e.target.closest('button')) return;
      e.preventDefault();
      const start = { x: e.clientX, y: e.clientY, left: win.offsetLeft, top: win.offsetTop, w: win.offsetWidth, h: win.offsetHeight };
      win.classList.add('busy');
      handle.setPointerCapture(e.pointerId);
      const move = (ev) => onMove(start, ev.clientX - start.x, ev.clientY - start.y);
      const up = () => {
        win.classList.remove('busy');
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        handle.removeEventListener('pointercancel', up);
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
      handle.addEventListener('pointercancel', up);
    });
  };
  track($('terminalTitle'), (s, dx, dy) => {
    win.style.left = Math.max(0, Math.min(window.innerWidth - 100, s.left + dx)) + 'px';
    win.style.top = Math.max(0, Math.min(window.innerHeight - 50, s.top + dy)) + 'px';
  });
  track($('terminalResize'), (s, dx, dy) => {
    win.style.width = Math.max(400, s.w + dx) + 'px';
    win.style.height = Math.max(250, s.h + dy) + 'px';
  });
}

const SYSTEM_FIELDS = [
  { field: 'hostname', label: 'Nom d\'hote (hostname)', key: 'hostnameLabel', editable: true },
  { field: 'timezone', label: 'Fuseau horaire', key: 'timezoneLabel', editable: true },
  { field: 'dns', label: 'Serveur DNS', key: 'dnsLabel', editable: true },
  { field: 'ntp', label: 'Synchronisation NTP', key: 'ntpLabel', editable: false },
  { field: 'swap', label: 'Swap', key: 'swapLabel', editable: false },
  { field: 'locale', label: 'Locale', key: 'localeLabel', editable: true },
];

const RISK_LABELS = { safe: 'Risque faible', caution: 'Precaution', warning: 'Risque eleve', danger: 'Critique', info: 'Information' };

let referenceSettings = {};

function buildSystemSettingsRows() {
  const box = $('sysSettings');
  if (box.childElementCount > 0) return;
  for (const f of SYSTEM_FIELDS) {
    const row = el('div', { class: 'sys-field', data: { field: f.field } });
    const label = el('label', { for: 'sys-' + f.field, data: { i18n: f.key }, text: f.label });
    if (f.editable) {
      const input = el('input', { type: 'text', id: 'sys-' + f.field, autocomplete: 'off', spellcheck: 'false' });
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') analyzeChange(f.field); });
      row.append(el('div', { class: 'sys-field-head' }, label, input,
        el('button', { type: 'button', class: 'btn btn-sm', data: { i18n: 'analyze' }, text: t('analyze', 'Analyser'),
          on: { click: () => analyzeChange(f.field) } })),
      el('div', { class: 'review hidden', id: 'review-' + f.field }));
    } else {
      row.append(el('div', { class: 'sys-field-head' }, label, el('span', { class: 'ro-value', id: 'sys-' + f.field, text: '--' })),
        el('div', { class: 'note', data: { i18n: 'readOnly' }, text: 'Lecture seule - valeur informative' }));
    }
    box.append(row);
  }
  applyLanguage();
}

async function loadSystemSettings() {
  buildSystemSettingsRows();
  try {
    const s = await getJSON('/api/system/settings');
    referenceSettings = { ...s };
    for (const f of SYSTEM_FIELDS) {
      const target = $('sys-' + f.field);
      if (f.editable) {
        if (s[f.field]) target.value = s[f.field];
      } else {
        target.textContent = show(s[f.field]);
      }
    }
  } catch (e) {
    console.error('Lecture des parametres systeme:', e);
  }
}

// The risk level of an analysis, from its words; the first match wins.
function riskLevel(analysis) {
  const s = String(analysis || '').toLowerCase();
  if (s.includes('critique') || s.includes('interdit')) return 'danger';
  if (s.includes('eleve') || s.includes('deconseill')) return 'warning';
  if (s.includes('moyen') || s.includes('precaution')) return 'caution';
  if (s.includes('faible') || s.includes('appliquer')) return 'safe';
  return 'info';
}

// Escapes the analysis, then keeps its line structure, its bullets and its
// bold parts.
function formatAnalysis(text) {
  return escapeHtml(text)
    .replace(/\n- /g, '<br>\u2022 ')
    .replace(/\n(\d+)\. /g, '<br>$1. ')
    .replace(/\n/g, '<br>')
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
}

function reviewPanel(field) {
  return $('review-' + field);
}

function showReview(field, level, content, buttons) {
  const panel = reviewPanel(field);
  panel.className = 'review ' + level;
  const text = el('div', { class: 'review-text' });
  if (content instanceof Node) text.append(content);
  else text.innerHTML = content;
  panel.replaceChildren(
    el('div', { class: 'review-level' }, el('span', { class: 'dot' }), el('span', { text: RISK_LABELS[level] })),
    text, el('div', { class: 'review-actions' }, buttons || []));
}

function showReviewLoading(field, text) {
  const panel = reviewPanel(field);
  panel.className = 'review info';
  panel.replaceChildren(el('div', null, el('span', { class: 'spinner' }), ' ', text));
}

function closeButton(field) {
  return el('button', { type: 'button', class: 'btn btn-sm', text: 'Fermer', on: { click: () => reviewPanel(field).classList.add('hidden') } });
}

async function analyzeChange(field) {
  const value = $('sys-' + field).value.trim();
  if (!value) return;
  if (value === (referenceSettings[field] ?? '')) {
    showReview(field, 'info', escapeHtml('La valeur est identique a la valeur actuelle. Aucune modification necessaire.'));
    return;
  }
  showReviewLoading(field, 'Analyse IA en cours...');
  try {
    const r = await sendJSON('/api/system/validate-change', { field, value });
    const body = await answerJSON(r);
    if (!r.ok) throw new Error(body.error || 'HTTP ' + r.status);
    const analysis = body.analysis || 'Aucune analyse disponible.';
    // A review that could not be made is information, never a low risk.
    const level = body.available === false ? 'info' : riskLevel(analysis);
    const buttons = [];
    if (level !== 'danger') {
      buttons.push(el('button', { type: 'button', class: 'btn btn-sm btn-primary', text: 'Appliquer',
        on: { click: () => applyChange(field, value) } }));
    }
    buttons.push(el('button', { type: 'button', class: 'btn btn-sm', text: 'Annuler',
      on: { click: () => reviewPanel(field).classList.add('hidden') } }));
    showReview(field, level, formatAnalysis(analysis), buttons);
  } catch (e) {
    showReview(field, 'warning', escapeHtml('Erreur lors de l\'analyse : ' + errorText(e)));
  }
}

async function applyChange(field, value) {
  const auth = await showPasswordModal();
  if (!auth) return;
  showReviewLoading(field, 'Application en cours...');
  try {
    const r = await sendJSON('/api/system/apply-change', { field, value, user: auth.user, password: auth.password });
    const body = await answerJSON(r);
    if (body.success === true) {
      showReview(field, 'safe', 'Modification appliquee avec succes.<br><strong>' + escapeHtml(field) + '</strong> = ' + escapeHtml(value),
        [closeButton(field)]);
      referenceSettings[field] = value;
      if (field === 'hostname') {
        $('headerHostname').textContent = value;
        loadSystemInfo();
      }
      return;
    }
    let message = body.error || body.output || 'Erreur inconnue';
    if (message.includes('Permission denied') || message.includes('incorrect password')) message = 'Mot de passe incorrect ou acces refuse';
    showReview(field, 'danger', escapeHtml('Echec : ' + message), [closeButton(field)]);
  } catch (e) {
    showReview(field, 'danger', escapeHtml('Erreur : ' + errorText(e)), [closeButton(field)]);
  }
}

async function loadCertStatus() {
  const caddy = $('certCaddy');
  const info = $('certInfo');
  try {
    const s = await getJSON('/api/system/cert/status');
    caddy.textContent = s.caddyUp ? 'Running' : 'Stopped';
    caddy.className = s.caddyUp ? 'text-success' : 'text-danger';
    info.textContent = s.available ? String(s.certInfo ?? '') : t('certNotFound');
  } catch (e) {
    caddy.textContent = 'Erreur';
    caddy.className = 'text-danger';
    info.textContent = '--';
  }
}

async function renewCert() {
  const btn = $('certRenewBtn');
  const log = $('certLog');
  btn.disabled = true;
  setLiveText(btn, t('loading'));
  log.classList.remove('hidden');
  log.replaceChildren(el('div', { text: t('loading') }));
  try {
    const r = await fetch('/api/system/cert/renew', { method: 'POST' });
    const body = await answerJSON(r);
    if (!r.ok) throw new Error(body.error || 'HTTP ' + r.status);
    const lines = Array.isArray(body.logs) ? body.logs : [];
    log.replaceChildren(...lines.map((line) => {
      const s = String(line);
      return el('div', { class: s.startsWith('[OK]') ? 'ok' : s.startsWith('[ERREUR]') ? 'err' : 'warn', text: s });
    }));
    setTimeout(loadCertStatus, 2000);
  } catch (e) {
    log.replaceChildren(el('div', { class: 'err', text: 'Erreur: ' + errorText(e) }));
  } finally {
    btn.disabled = false;
    restoreLabel(btn);
  }
}

// The certificate through the page, so that a missing one is a notice
// rather than an error page in place of the dashboard.
async function downloadCert(e) {
  e.preventDefault();
  try {
    const r = await fetch('/ca.crt', { cache: 'no-store' });
    if (!r.ok) throw new Error((await r.text()).trim() || 'HTTP ' + r.status);
    saveFile('caddy-root-ca.crt', await r.blob());
  } catch (err) {
    showToast('Erreur: ' + errorText(err), 'error');
  }
}

export function setupSystem() {
  $('refreshSystemBtn').addEventListener('click', loadSystemInfo);
  for (const b of document.querySelectorAll('.mode-btn')) b.addEventListener('click', () => setMode(b.dataset.mode));
  $('sshTerminalBtn').addEventListener('click', openTerminal);
  $('terminalX').addEventListener('click', closeTerminal);
  setupTerminalWindow();
  $('certRenewBtn').addEventListener('click', renewCert);
  $('certDownloadLink').addEventListener('click', downloadCert);
  on(SETTINGS_OPENED, () => { $('settingsModeText').textContent = currentMode === 'expert' ? 'Expert' : 'Dummy'; });
  on(SETTINGS_TAB, (tab) => {
    if (tab === 'systemes') loadSystemSettings();
    if (tab === 'cert') loadCertStatus();
  });
  on(BOOTSTRAP_DONE, loadSystemInfo);
}
