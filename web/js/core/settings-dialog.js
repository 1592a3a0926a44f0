// The Settings dialog's frame: opening it on the tab shown last, its tabs,
// and the panes of the shell (language, pop-up toggle, themes). The screens
// fill their own panes when told (SETTINGS_OPENED, SETTINGS_TAB).

import { $ } from './dom.js';
import { SETTINGS_OPENED, SETTINGS_TAB, emit } from './events.js';
import { changeLanguage, currentLang } from './i18n.js';
import { loadSetting, saveSetting } from './storage.js';
import { renderThemeCards } from './themes.js';
import { openModal } from './dialogs.js';

// The tab shown last: the dialog opens on it.
let settingsTab = 'general';

function openSettings() {
  $('languageSelect').value = currentLang;
  $('complimentToggle').checked = loadSetting('complimentEnabled', true) !== false;
  renderThemeCards();
  emit(SETTINGS_OPENED);
  openModal('settingsModal');
  showSettingsTab(settingsTab);
}

function showSettingsTab(tab) {
  settingsTab = tab;
  for (const b of document.querySelectorAll('.settings-tab')) b.classList.toggle('active', b.dataset.stab === tab);
  for (const p of document.querySelectorAll('.settings-pane')) p.classList.toggle('active', p.id === 'stab-' + tab);
  emit(SETTINGS_TAB, tab);
}

export function setupSettingsDialog() {
  $('settingsBtn').addEventListener('click', openSettings);
  for (const b of document.querySelectorAll('.settings-tab')) b.addEventListener('click', () => showSettingsTab(b.dataset.stab));
  $('languageSelect').addEventListener('change', (e) => changeLanguage(e.target.value));
  $('complimentToggle').addEventListener('change', (e) => saveSetting('complimentEnabled', e.target.checked));
}
