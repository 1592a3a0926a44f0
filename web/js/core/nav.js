// The navigation bar: which tab is shown (TAB_SHOWN tells the screens) and
// the documentation site, opened in a new tab.

import { $ } from './dom.js';
import { TAB_SHOWN, emit } from './events.js';

// The shown tab's id.
let currentTab = 'system';

function switchTab(tab) {
  currentTab = tab;
  for (const b of document.querySelectorAll('.nav-btn[data-tab]')) b.classList.toggle('active', b.dataset.tab === tab);
  for (const s of document.querySelectorAll('.tab-content')) s.classList.toggle('active', s.id === 'tab-' + tab);
  emit(TAB_SHOWN, tab);
}

export function setupNav() {
  for (const b of document.querySelectorAll('.nav-btn[data-tab]')) b.addEventListener('click', () => switchTab(b.dataset.tab));
  $('docsBtn').addEventListener('click', () => window.open('http://' + location.hostname + ':8200', '_blank', 'noopener'));
}
