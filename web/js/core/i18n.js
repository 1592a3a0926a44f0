// The page's language: looking texts up, applying the language to the
// marked elements, and the live texts that the language pass leaves alone.

import { $ } from './dom.js';
import { loadSetting, saveSetting } from './storage.js';
import { I18N } from './translations.js';

// The language shown: English until the stored setting is read.
export let currentLang = 'en';

const LANGUAGES = ['en', 'fr', 'es', 'ru', 'zh'];

// The current language's text for key, else the English one, else
// fallback, else the key itself.
export function t(key, fallback) {
  const own = I18N[currentLang] && I18N[currentLang][key];
  if (own !== undefined) return own;
  if (I18N.en[key] !== undefined) return I18N.en[key];
  return fallback !== undefined ? fallback : key;
}

// Elements whose text the page sets while it works (a status, a button
// label during its action) are marked live and left alone here.
export function applyLanguage() {
  document.documentElement.lang = currentLang;
  for (const e of document.querySelectorAll('[data-i18n]:not([data-live])')) {
    const key = e.dataset.i18n;
    const text = (I18N[currentLang] && I18N[currentLang][key]) ?? I18N.en[key];
    if (text !== undefined) e.textContent = text;
  }
  for (const e of document.querySelectorAll('[data-i18n-title]')) e.title = t(e.dataset.i18nTitle);
  for (const e of document.querySelectorAll('[data-i18n-placeholder]')) e.placeholder = t(e.dataset.i18nPlaceholder);
}

// A text the page sets while it works: the language pass keeps it until
// restoreLabel gives the element back its translated label.
export function setLiveText(e, text) {
  e.dataset.live = '';
  e.textContent = text;
}

export function restoreLabel(e) {
  delete e.dataset.live;
  e.textContent = t(e.dataset.i18n);
}

export function changeLanguage(lang) {
  currentLang = LANGUAGES.includes(lang) ? lang : 'en';
  saveSetting('language', currentLang);
  applyLanguage();
}

// "3 active", with the French plural.
export function activeCountText(n) {
  return n + ' ' + t('activeCount') + (n > 1 && currentLang === 'fr' ? 's' : '');
}

// The stored language, shown in the selector and applied (start-up).
export function initLanguage() {
  const lang = loadSetting('language', 'en');
  currentLang = LANGUAGES.includes(lang) ? lang : 'en';
  $('languageSelect').value = currentLang;
  applyLanguage();
}
