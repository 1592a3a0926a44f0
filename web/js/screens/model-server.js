// The model server: its status in the header, the diagnostic panel of the
// System tab (resource use, loaded and installed models, downloads and
// deletions) and the assistant's default model in the Settings dialog.

import { $, el, errorText, show, table } from '../core/dom.js';
import { getJSON, readLines, sendJSON } from '../core/api.js';
import { loadSetting, saveSetting } from '../core/storage.js';
import { t } from '../core/i18n.js';
import { BOOTSTRAP_DONE, SETTINGS_OPENED, on } from '../core/events.js';

export async function checkOllamaStatus() {
  const dot = $('ollamaStatusDot');
  const label = $('ollamaStatusText');
  try {
    const s = await getJSON('/api/chat/status');
    dot.className = 'dot ' + (s.available ? 'green' : 'red');
    label.textContent = s.message || 'Ollama: ' + (s.available ? 'OK' : 'off');
  } catch (e) {
    dot.className = 'dot red';
    label.textContent = 'Ollama: inaccessible';
  }
}

function processorClass(text) {
  const s = String(text || '');
  const gpu = s.includes('GPU');
  const cpu = s.includes('CPU');
  if (gpu && !cpu) return 'proc-gpu';
  if (cpu && !gpu) return 'proc-cpu';
  return 'proc-mixed';
}

// The diagnostic's timer, from start to the page's end.
let ollamaDiagTimer = null;

// One diagnostic request at a time (the server may take 15 s, longer than
// the period): the timer skips a round while one is out; a refresh asked
// meanwhile (button, after a download or a deletion) goes out once the
// answer is in, so an older answer never lands after a newer one.
let diagInFlight = false;
let diagAgain = false;

function pollOllamaDiag() {
  if (!diagInFlight) loadOllamaDiag();
}

async function loadOllamaDiag() {
  if (diagInFlight) {
    diagAgain = true;
    return;
  }
  diagInFlight = true;
  try {
    await showOllamaDiag();
  } finally {
    diagInFlight = false;
  }
  if (diagAgain) {
    diagAgain = false;
    loadOllamaDiag();
  }
}

async function showOllamaDiag() {
  let d;
  try {
    d = await getJSON('/api/ollama/diagnostic');
  } catch (e) {
    $('diagFooter').textContent = 'Erreur : ' + errorText(e);
    return;
  }
  if (!d || typeof d !== 'object') d = {};
  const c = d.container || {};
  const s = d.system || {};
  const set = (id, v) => { $(id).textContent = show(v); };
  set('diagCpu', c.cpu);
  $('diagCpu').classList.toggle('danger', parseFloat(c.cpu) > 500);
  set('diagMem', c.memory);
  set('diagMemLimit', c.memLimit);
  set('diagNetIO', c.netIO);
  set('diagBlockIO', c.blockIO);
  set('diagPids', c.pids);
  set('diagMemTotal', s.memTotal);
  set('diagMemUsed', s.memUsed);
  set('diagMemAvail', s.memAvailable);
  $('diagSwap').textContent = !s.swapUsed && !s.swapTotal ? '--' : (s.swapUsed || '0') + ' / ' + (s.swapTotal || '?');
  set('diagGpuName', s.gpuName);
  set('diagGpuUtil', s.gpuUtil);
  set('diagGpuTemp', s.gpuTemp);
  $('diagGpuMem').textContent = !s.gpuMemUsed && !s.gpuMemTotal ? '--' : (s.gpuMemUsed || '?') + ' / ' + (s.gpuMemTotal || '?');

  const loaded = Array.isArray(d.loadedModels) ? d.loadedModels : [];
  $('diagLoaded').replaceChildren(loaded.length === 0
    ? el('p', { class: 'muted', text: t('noModelLoaded') })
    : table(['Modele', 'Taille', 'Processeur', 'Expiration'], loaded.map((m) => [
      m.name, m.size, el('span', { class: processorClass(m.processor), text: show(m.processor) }), m.until])));

  const models = Array.isArray(d.models) ? d.models : [];
  $('diagModels').replaceChildren(models.length === 0
    ? el('p', { class: 'muted', text: t('noModelInstalled') })
    : table(['Modele', 'Taille', 'Modifie', t('actions')], models.map((m) => [
      m.name, m.size, m.modified,
      m.name ? el('button', { type: 'button', class: 'btn-icon', title: t('deleteModel'), 'aria-label': t('deleteModel'),
        text: '\u{1F5D1}', on: { click: () => deleteOllamaModel(m.name) } }) : ''])));
  $('diagFooter').textContent = 'Derniere mise a jour : ' + show(d.timestamp);
}

export function startOllamaDiag() {
  loadOllamaDiag();
  ollamaDiagTimer = setInterval(pollOllamaDiag, 10000);
}

async function deleteOllamaModel(name) {
  if (!window.confirm(t('deleteConfirm') + '\n\n' + name)) return;
  try {
    const r = await fetch('/api/ollama/models?name=' + encodeURIComponent(name), { method: 'DELETE' });
    if (!r.ok) {
      let message = 'HTTP ' + r.status;
      try {
        const body = await r.json();
        if (body.error) message = body.error;
      } catch (e) {
        // the status says it
      }
      window.alert(t('deleteError') + ': ' + message);
      return;
    }
    loadOllamaDiag();
  } catch (e) {
    window.alert(t('deleteError') + ': ' + errorText(e));
  }
}

function setPullStatus(text, kind) {
  const s = $('pullStatus');
  s.textContent = text;
  s.className = 'pull-status ' + kind;
}

function setPullProgress(percent) {
  $('pullBar').style.width = percent + '%';
  $('pullPercent').textContent = percent + '%';
}

// Downloads a model, following the server's progress events. An event
// carrying an error is the model server's failure report: the download ends
// showing it, not the success text.
async function pullOllamaModel() {
  const input = $('pullInput');
  const name = input.value.trim();
  if (!name) {
    input.focus();
    return;
  }
  setPullStatus(t('loading') + ' ' + name + '...', 'info');
  $('pullProgress').classList.remove('hidden');
  $('pullBar').className = 'bar-fill';
  setPullProgress(0);
  input.disabled = true;
  $('pullBtn').disabled = true;
  try {
    const r = await sendJSON('/api/ollama/models/pull', { name });
    if (!r.ok) {
      let message = 'HTTP ' + r.status;
      try {
        const body = await r.json();
        if (body.error) message = body.error;
      } catch (e) {
        // the status says it
      }
      setPullStatus(t('pullError') + ': ' + message, 'error');
      $('pullProgress').classList.add('hidden');
      return;
    }
    let failure = null;
    await readLines(r, (raw) => {
      const line = raw.trim();
      if (!line.startsWith('data: ')) return;
      let ev;
      try {
        ev = JSON.parse(line.slice(6));
      } catch (e) {
        return;
      }
      if (!ev || typeof ev !== 'object') return;
      if (ev.error) {
        failure = String(ev.error);
        setPullStatus(t('pullError') + ': ' + failure, 'error');
        $('pullBar').className = 'bar-fill failed';
        return;
      }
      if (failure) return;
      const total = Number(ev.total);
      const completed = Number(ev.completed);
      if (total > 0 && completed > 0) setPullProgress(Math.round(Math.min(completed / total, 1) * 100));
      if (ev.status) setPullStatus(String(ev.status), 'info');
    });
    if (failure === null) {
      setPullStatus(t('pullSuccess'), 'success');
      setPullProgress(100);
      input.value = '';
    }
    loadOllamaDiag();
  } catch (e) {
    setPullStatus(t('pullError') + ': ' + errorText(e), 'error');
  } finally {
    input.disabled = false;
    $('pullBtn').disabled = false;
  }
}

function modelSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '';
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  return Math.round(n / 1048576) + ' MB';
}

function highlightModel(name) {
  for (const item of $('modelList').children) item.classList.toggle('selected', item.dataset.model === name);
}

async function loadOllamaModels() {
  const select = $('modelSelect');
  const list = $('modelList');
  let data;
  try {
    const r = await fetch('/api/chat/models', { cache: 'no-store' });
    data = await r.json();
    if (!data || !Array.isArray(data.models)) throw new Error('HTTP ' + r.status);
  } catch (e) {
    select.replaceChildren(el('option', { value: '', text: 'Ollama indisponible' }));
    list.replaceChildren();
    return;
  }
  const models = data.models.filter((m) => m && typeof m.name === 'string' && m.name !== '');
  const names = models.map((m) => m.name);
  select.replaceChildren(...names.map((n) => el('option', { value: n, text: n })));
  const stored = loadSetting('ollamaModel', '');
  let selected = data.current;
  if (stored && names.includes(stored)) {
    selected = stored;
    if (stored !== data.current) sendJSON('/api/chat/model', { model: stored }).catch(() => {});
  }
  select.value = selected ?? '';
  if (names.length === 0) {
    list.replaceChildren(el('p', { class: 'muted', text: t('noModelInstalled') }));
    return;
  }
  list.replaceChildren(...models.map((m) => el('div', { class: 'model-item', data: { model: m.name } },
    el('span', { text: m.name }), el('span', { class: 'muted', text: modelSize(m.size) }))));
  highlightModel(selected);
}

function saveOllamaModel() {
  const model = $('modelSelect').value;
  if (!model) return;
  saveSetting('ollamaModel', model);
  sendJSON('/api/chat/model', { model }).catch(() => {});
  highlightModel(model);
}

// The default model kept in the browser goes to the manager at start, so
// that it uses the browser's choice after its own restart.
export function restoreDefaultModel() {
  const model = loadSetting('ollamaModel', '');
  if (model) sendJSON('/api/chat/model', { model }).catch(() => {});
}

export function setupModelServer() {
  $('refreshOllamaBtn').addEventListener('click', loadOllamaDiag);
  $('pullBtn').addEventListener('click', pullOllamaModel);
  $('pullInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') pullOllamaModel(); });
  $('modelSelect').addEventListener('change', saveOllamaModel);
  on(SETTINGS_OPENED, loadOllamaModels);
  on(BOOTSTRAP_DONE, checkOllamaStatus);
}
