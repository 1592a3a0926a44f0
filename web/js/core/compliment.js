// The compliment pop-up of the page's load: one sentence of
// compliments.yaml, picked at random, and five stars whose score stays in
// the browser's console.

import { $, el } from './dom.js';
import { loadSetting } from './storage.js';

function parseComplimentsYaml(text) {
  const entries = [];
  for (const raw of String(text).split('\n')) {
    const line = raw.trim();
    if (!line.startsWith('- ')) continue;
    let entry = line.slice(2).trim();
    if (entry.length >= 2 && (entry[0] === '"' || entry[0] === '\'') && entry[entry.length - 1] === entry[0]) {
      entry = entry.slice(1, -1);
    }
    if (entry) entries.push(entry);
  }
  return entries;
}

export async function showCompliment() {
  if (loadSetting('complimentEnabled', true) !== true) return;
  let entries;
  try {
    const r = await fetch('compliments.yaml');
    if (!r.ok) return;
    entries = parseComplimentsYaml(await r.text());
  } catch (e) {
    return;
  }
  if (entries.length === 0) return;
  $('complimentText').textContent = entries[Math.floor(Math.random() * entries.length)];
  const stars = $('complimentStars');
  const buttons = [];
  const light = (n, cls) => buttons.forEach((b, i) => b.classList.toggle(cls, i < n));
  let scored = false;
  for (let i = 1; i <= 5; i++) {
    const star = el('button', { type: 'button', class: 'star', 'aria-label': String(i), text: '\u2605' });
    star.addEventListener('mouseenter', () => light(i, 'lit'));
    star.addEventListener('mouseleave', () => light(0, 'lit'));
    star.addEventListener('click', () => {
      if (scored) return;
      scored = true;
      light(i, 'marked');
      console.log('Compliment score: ' + i + '/5');
      const popup = $('complimentPopup');
      setTimeout(() => {
        popup.classList.add('fading');
        setTimeout(() => popup.classList.add('hidden'), 1000);
      }, 300);
    });
    buttons.push(star);
  }
  stars.replaceChildren(...buttons);
  $('complimentPopup').classList.remove('hidden');
}
