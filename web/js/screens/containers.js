// The Containers screen: a card per container with its state, and CPU and
// memory gauges asked every 3 s while the tab is shown.

import { $, el, errorText, levelClass, show, svgEl } from '../core/dom.js';
import { getJSON } from '../core/api.js';
import { t } from '../core/i18n.js';
import { TAB_SHOWN, on } from '../core/events.js';

// The usage figures' timer, running while the tab is shown.
let containerStatsTimer = null;

const GAUGE_RADIUS = 30;

const GAUGE_LENGTH = 2 * Math.PI * GAUGE_RADIUS;

// Cards by exact container name: names such as web.1 and web_1 are two
// containers and keep two cards.
let containerCards = new Map();

function gauge(label, kind) {
  const svg = svgEl('svg', { viewBox: '0 0 72 72', role: 'img', 'aria-label': label });
  const arc = svgEl('circle', { class: 'gauge-arc', cx: 36, cy: 36, r: GAUGE_RADIUS, transform: 'rotate(-90 36 36)',
    'stroke-dasharray': GAUGE_LENGTH.toFixed(2), 'stroke-dashoffset': GAUGE_LENGTH.toFixed(2) });
  const text = svgEl('text', { class: 'gauge-text', x: 36, y: 40, 'text-anchor': 'middle' });
  text.textContent = '--';
  svg.append(svgEl('circle', { class: 'gauge-bg', cx: 36, cy: 36, r: GAUGE_RADIUS }), arc, text);
  const detail = el('span', { class: 'gauge-detail' });
  const box = el('div', { class: 'gauge gauge-' + kind }, svg, el('span', { class: 'gauge-label', text: label }), detail);
  return { box, arc, text, detail };
}

function setGauge(g, raw) {
  const n = Number(raw);
  const value = Math.max(0, Math.min(100, Number.isFinite(n) ? n : 0));
  g.arc.setAttribute('stroke-dashoffset', (GAUGE_LENGTH * (1 - value / 100)).toFixed(2));
  g.arc.setAttribute('class', 'gauge-arc ' + levelClass(value));
  g.text.textContent = value.toFixed(1) + '%';
}

function stateBadge(state) {
  const s = String(state || '');
  const cls = { running: 'green', exited: 'red', paused: 'amber', created: 'blue', restarting: 'blue' }[s] || 'grey';
  return el('span', { class: 'badge ' + cls, text: s.toUpperCase() });
}

function containerCard(c) {
  const cpu = gauge('CPU', 'cpu');
  const mem = gauge('MEM', 'mem');
  const net = el('span', { text: 'NET: --' });
  const disk = el('span', { text: 'DISK: --' });
  const pids = el('span', { text: 'PIDs: --' });
  const card = el('div', { class: 'card ctr-card', data: { name: String(c.name ?? '') } },
    el('div', { class: 'ctr-head' }, el('span', { class: 'ctr-name', text: show(c.name) }), stateBadge(c.state)),
    el('div', { class: 'ctr-meta', text: show(c.image) }),
    el('div', { class: 'ctr-meta', text: show(c.status) }),
    c.ports ? el('div', { class: 'ctr-meta', text: String(c.ports) }) : null,
    el('div', { class: 'ctr-gauges' }, cpu.box, mem.box),
    el('div', { class: 'ctr-io' }, net, disk, pids));
  return { card, cpu, mem, net, disk, pids };
}

async function loadContainers() {
  const grid = $('containersGrid');
  let list;
  try {
    list = await getJSON('/api/containers');
  } catch (e) {
    grid.replaceChildren(el('p', { class: 'text-danger', text: 'Erreur : ' + errorText(e) }));
    return;
  }
  containerCards = new Map();
  if (!Array.isArray(list) || list.length === 0) {
    grid.replaceChildren(el('p', { class: 'muted', text: t('noContainer') }));
    return;
  }
  grid.replaceChildren();
  for (const c of list) {
    const parts = containerCard(c);
    containerCards.set(String(c.name ?? ''), parts);
    grid.append(parts.card);
  }
  updateContainerStats();
}

let containerStatsInFlight = false;

async function updateContainerStats() {
  if (containerStatsInFlight) return;
  containerStatsInFlight = true;
  try {
    const r = await fetch('/api/containers/stats', { cache: 'no-store' });
    if (!r.ok) return;
    const stats = await r.json();
    if (!Array.isArray(stats)) return;
    for (const s of stats) {
      const parts = containerCards.get(String(s.name));
      if (!parts) continue;
      setGauge(parts.cpu, s.cpu);
      setGauge(parts.mem, s.memPerc);
      parts.mem.detail.textContent = s.memUsage || '';
      parts.net.textContent = 'NET: ' + show(s.netIO);
      parts.disk.textContent = 'DISK: ' + show(s.blockIO);
      parts.pids.textContent = 'PIDs: ' + show(s.pids);
    }
  } catch (e) {
    // nothing changes; the next round asks again
  } finally {
    containerStatsInFlight = false;
  }
}

function startContainerStats() {
  stopContainerStats();
  containerStatsTimer = setInterval(updateContainerStats, 3000);
}

function stopContainerStats() {
  clearInterval(containerStatsTimer);
  containerStatsTimer = null;
}

export function setupContainers() {
  $('refreshContainersBtn').addEventListener('click', loadContainers);
  on(TAB_SHOWN, (tab) => {
    if (tab === 'containers') {
      loadContainers();
      startContainerStats();
    } else {
      stopContainerStats();
    }
  });
}
