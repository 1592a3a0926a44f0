// Colour themes: the style sheet's own colours ("default") and the four
// Catppuccin flavours, set as variables of the document root; the theme
// cards of the Settings dialog.

import { $, el } from './dom.js';
import { loadSetting, saveSetting } from './storage.js';

const THEME_VARS = ['--bg-primary', '--bg-secondary', '--bg-card', '--bg-card-hover', '--bg-input', '--bg-sidebar',
  '--text-primary', '--text-secondary', '--text-muted', '--accent', '--accent-hover', '--success', '--warning',
  '--danger', '--border', '--border-light'];

// Colours in THEME_VARS order, then the shadow's opacity.
const THEMES = {
  default: { label: 'Default', shadow: 0.4, colors: ['#0d1117', '#161b22', '#1c2333', '#222d3f', '#0d1117', '#13171f',
    '#e6edf3', '#8b949e', '#6e7681', '#58a6ff', '#79c0ff', '#3fb950', '#d29922', '#f85149', '#30363d', '#21262d'] },
  mocha: { label: 'Mocha', shadow: 0.5, colors: ['#1e1e2e', '#181825', '#313244', '#45475a', '#1e1e2e', '#11111b',
    '#cdd6f4', '#a6adc8', '#6c7086', '#89b4fa', '#b4d0fb', '#a6e3a1', '#f9e2af', '#f38ba8', '#45475a', '#313244'] },
  macchiato: { label: 'Macchiato', shadow: 0.5, colors: ['#24273a', '#1e2030', '#363a4f', '#494d64', '#24273a', '#181926',
    '#cad3f5', '#a5adcb', '#6e738d', '#8aadf4', '#b7bdf8', '#a6da95', '#eed49f', '#ed8796', '#494d64', '#363a4f'] },
  frappe: { label: 'Frappe', shadow: 0.5, colors: ['#303446', '#292c3c', '#414559', '#51576d', '#303446', '#232634',
    '#c6d0f5', '#a5adce', '#737994', '#8caaee', '#babbf1', '#a6d189', '#e5c890', '#e78284', '#51576d', '#414559'] },
  latte: { label: 'Latte', shadow: 0.15, colors: ['#eff1f5', '#e6e9ef', '#ccd0da', '#bcc0cc', '#eff1f5', '#dce0e8',
    '#4c4f69', '#6c6f85', '#9ca0b0', '#1e66f5', '#7287fd', '#40a02b', '#df8e1d', '#d20f39', '#bcc0cc', '#ccd0da'] },
};

function rgba(hex, alpha) {
  const n = parseInt(hex.slice(1), 16);
  return 'rgba(' + ((n >> 16) & 255) + ', ' + ((n >> 8) & 255) + ', ' + (n & 255) + ', ' + alpha + ')';
}

function themeColor(theme, name) {
  return theme.colors[THEME_VARS.indexOf(name)];
}

export function applyTheme(id) {
  const theme = THEMES[id] || THEMES.default;
  const root = document.documentElement.style;
  THEME_VARS.forEach((name, i) => root.setProperty(name, theme.colors[i]));
  root.setProperty('--accent-bg', rgba(themeColor(theme, '--accent'), 0.1));
  root.setProperty('--success-bg', rgba(themeColor(theme, '--success'), 0.15));
  root.setProperty('--warning-bg', rgba(themeColor(theme, '--warning'), 0.15));
  root.setProperty('--danger-bg', rgba(themeColor(theme, '--danger'), 0.15));
  root.setProperty('--shadow', 'rgba(0, 0, 0, ' + theme.shadow + ')');
  document.documentElement.dataset.theme = THEMES[id] ? id : 'default';
}

export function renderThemeCards() {
  const grid = $('themeGrid');
  const stored = loadSetting('theme', 'default');
  grid.replaceChildren();
  for (const [id, theme] of Object.entries(THEMES)) {
    const swatches = el('div', { class: 'swatches' });
    for (const name of ['--bg-primary', '--accent', '--success', '--danger']) {
      const s = el('span', { class: 'swatch' });
      s.style.background = themeColor(theme, name);
      swatches.append(s);
    }
    grid.append(el('button', {
      type: 'button', class: 'theme-card' + (id === stored ? ' active' : ''), data: { theme: id },
      on: { click: () => chooseTheme(id) },
    }, swatches, el('span', { text: theme.label })));
  }
}

function chooseTheme(id) {
  applyTheme(id);
  saveSetting('theme', id);
  for (const c of document.querySelectorAll('.theme-card')) c.classList.toggle('active', c.dataset.theme === id);
}

// The stored theme, unless it is the style sheet's own (start-up).
export function initTheme() {
  const theme = loadSetting('theme', 'default');
  if (theme !== 'default') applyTheme(theme);
}
