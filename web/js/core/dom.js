// Building the page's elements and showing values: every outside text
// reaches the page as plain text (textContent) or through escapeHtml; the
// clipboard and file downloads of the page.

// The element of an id.
export function $(id) {
  return document.getElementById(id);
}

// Builds an element. opts: class, text, title, on {event: fn}, data {k: v},
// hidden, disabled, and any other attribute. Children are nodes or texts
// (texts are added as text, never parsed).
export function el(tag, opts, ...children) {
  const e = document.createElement(tag);
  if (opts) {
    for (const [k, v] of Object.entries(opts)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k === 'data') for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = dv;
      else if (k === 'hidden' || k === 'disabled') e[k] = true;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

// Escapes a text for markup, attributes included.
export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A value shown as text: "--" when absent or empty.
export function show(v) {
  return v === undefined || v === null || v === '' ? '--' : String(v);
}

export function levelClass(value) {
  return value > 80 ? 'crit' : value > 60 ? 'warn' : '';
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function errorText(err) {
  return err && err.message ? err.message : String(err);
}

export function kvList(rows) {
  const dl = el('dl', { class: 'kv' });
  for (const [k, v] of rows) dl.append(el('dt', { text: k }), el('dd', { text: show(v) }));
  return dl;
}

export function table(headers, rows) {
  const head = el('tr', null, headers.map((h) => el('th', { text: h })));
  const body = rows.map((cells) => el('tr', null, cells.map((c) => (c instanceof Node ? el('td', null, c) : el('td', { text: show(c) })))));
  return el('div', { class: 'table-wrap' }, el('table', null, el('thead', null, head), el('tbody', null, body)));
}

// Puts a text on the clipboard; pages served over plain HTTP on the local
// network have no Clipboard API, so a hidden text area does it there.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copie refusee');
}

// Saves a text (or blob) as a file of the browser's downloads.
export function saveFile(name, data, type) {
  const blob = data instanceof Blob ? data : new Blob([data], { type: type || 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
