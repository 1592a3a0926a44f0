// The page's language: looking texts up, applying the language to the
// marked elements, and the live texts that the language pass leaves alone.
// English comes with the page; another language's table is fetched the
// first time it is chosen, and the language changes once it is here.

import { $ } from './dom.js';
import { loadSetting, saveSetting } from './storage.js';
import { EN } from './translations.js';

// The language shown: English until the stored setting is read.
export let currentLang = 'en';

const LANGUAGES = ['en', 'fr', 'es', 'ru', 'zh'];

// The tables at hand, and how to fetch the others.
const I18N = { en: EN };
const FETCH = {
  fr: () => import('./translations-fr.js'),
  es: () => import('./translations-es.js'),
  ru: () => import('./translations-ru.js'),
  zh: () => import('./translations-zh.js'),
};

// Fetches the table of lang if need be. One that cannot be had leaves the
// language's texts to English (see t).
async function fetchTable(lang) {
  if (I18N[lang]) return;
  try {
    I18N[lang] = (await FETCH[lang]()).TABLE;
  } catch {
    // the page stays usable in English
  }
}

// Choices made in a row take effect in their order: the last one wins even
// when an earlier table arrives later.
let chosen = 0;

async function show(lang) {
  const turn = ++chosen;
  await fetchTable(lang);
  if (turn !== chosen) return;
  currentLang = lang;
  applyLanguage();
}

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

export async function changeLanguage(lang) {
  const next = LANGUAGES.includes(lang) ? lang : 'en';
  saveSetting('language', next);
  await show(next);
}

// "3 active", with the French plural.
export function activeCountText(n) {
  return n + ' ' + t('activeCount') + (n > 1 && currentLang === 'fr' ? 's' : '');
}

// The stored language, shown in the selector and applied (start-up), once
// its table is here.
export async function initLanguage() {
  const lang = loadSetting('language', 'en');
  const next = LANGUAGES.includes(lang) ? lang : 'en';
  $('languageSelect').value = next;
  await show(next);
}
