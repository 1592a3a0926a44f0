// The start-up overlay: while the manager's bootstrap runs, its step,
// detail and progress over the whole page, polled every second; when it
// ends, the overlay fades and the screens ask again (BOOTSTRAP_DONE).

import { $ } from './dom.js';
import { BOOTSTRAP_DONE, emit } from './events.js';
import { setLiveText } from './i18n.js';

// The status poll's timer while the bootstrap runs.
let bootstrapTimer = null;

let bootstrapPolling = false;

export async function checkBootstrap() {
  let r;
  try {
    r = await fetch('/api/bootstrap/status', { cache: 'no-store' });
  } catch (e) {
    setTimeout(checkBootstrap, 1000);  // the manager is not ready yet
    return;
  }
  if (!r.ok) return;
  let status;
  try {
    status = await r.json();
  } catch (e) {
    return;
  }
  if (!status.running) return;
  renderBootstrap(status);
  $('bootstrapOverlay').classList.remove('hidden', 'fading');
  bootstrapTimer = setInterval(pollBootstrap, 1000);
}

async function pollBootstrap() {
  if (bootstrapPolling) return;
  bootstrapPolling = true;
  try {
    const r = await fetch('/api/bootstrap/status', { cache: 'no-store' });
    if (!r.ok) return;
    const status = await r.json();
    if (!bootstrapTimer) return;
    renderBootstrap(status);
    if (!status.running) finishBootstrap();
  } catch (e) {
    // The next tick asks again.
  } finally {
    bootstrapPolling = false;
  }
}

function renderBootstrap(s) {
  const n = Number(s.progress);
  const progress = Number.isFinite(n) ? Math.round(Math.max(0, Math.min(100, n))) : 0;
  $('bootstrapStep').textContent = s.step || 'Initialisation...';
  const detail = $('bootstrapDetail');
  if (s.error) {
    setLiveText(detail, 'Erreur: ' + s.error);
    detail.classList.add('failed');
  } else {
    setLiveText(detail, s.detail || '');
    detail.classList.remove('failed');
  }
  $('bootstrapBar').style.width = progress + '%';
  $('bootstrapPercent').textContent = progress + '%';
}

function finishBootstrap() {
  clearInterval(bootstrapTimer);
  bootstrapTimer = null;
  const overlay = $('bootstrapOverlay');
  overlay.classList.add('fading');
  setTimeout(() => overlay.classList.add('hidden'), 600);
  emit(BOOTSTRAP_DONE);
}
