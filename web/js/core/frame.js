// The page's frame as the browser's settings say, set before anything is
// asked of the manager: the colour theme, whether the chat panel shows, and
// the language (a language other than English is its table's module first).

import { $ } from './dom.js';
import { initLanguage } from './i18n.js';
import { loadSetting } from './storage.js';
import { initTheme } from './themes.js';

// The chat panel shown or hidden as the setting says (on unless switched off).
export function applyChatVisibility() {
  const on = loadSetting('chatEnabled', true) !== false;
  $('chatPanel').classList.toggle('hidden', !on);
  document.body.classList.toggle('no-chat', !on);
}

export function setupFrame() {
  initTheme();
  applyChatVisibility();
  return initLanguage();
}
