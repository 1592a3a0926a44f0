// Figures of the dashboard in Chromium, against a running manager (the
// address is the first argument), each the median of ROUNDS loads (default
// 7):
//   - bytes transferred for a first load (cache disabled), the whole page
//     (files, icons and API answers, headers included) and the dashboard's
//     own files alone (headers included, and their bodies alone: what
//     compression acts on);
//   - the same for a reload with the browser's cache: every file is asked
//     again and answered 304 without a body when nothing changed;
//   - time from navigation to the first paint, with the machine's load
//     average before and after, beside the first paint of a bare page that
//     has only the dashboard's style sheet and a line of text (what this
//     machine's Chromium needs for any page, taken in the same rounds);
//   - time from navigation until the live bar shows figures, beside the time
//     of GET /api/system/stats alone, asked from the same page.
import { readFileSync } from 'node:fs';
import { launch } from '../tests/browser/browser.mjs';

const url = process.argv[2];
const rounds = Number(process.env.ROUNDS || 7);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Set before the page's script runs: the moment the CPU figure first changes.
const watchLiveBar = () => {
  window.__liveAt = null;
  document.addEventListener('DOMContentLoaded', () => {
    const target = document.getElementById('liveCpu');
    new MutationObserver(() => {
      if (window.__liveAt === null && target.textContent !== '--') window.__liveAt = performance.now();
    }).observe(target, { childList: true, characterData: true, subtree: true });
  });
};

const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// Bytes of one load, counted from the browser's network events: the whole
// page, the files (every answer but the API's), and the files' bodies.
const counter = async (context, page, { cache }) => {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: !cache });
  const requests = new Map();
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { path: new URL(e.request.url).pathname }));
  cdp.on('Network.responseReceived', (e) => { const r = requests.get(e.requestId); if (r) r.head = e.response.encodedDataLength; });
  cdp.on('Network.loadingFinished', (e) => { const r = requests.get(e.requestId); if (r) r.total = e.encodedDataLength; });
  return {
    reset: () => requests.clear(),
    read: () => {
      const sum = { page: 0, files: 0, bodies: 0, requests: 0 };
      for (const r of requests.values()) {
        if (r.total === undefined) continue;
        sum.page += r.total;
        sum.requests++;
        if (r.path.startsWith('/api/')) continue;
        sum.files += r.total;
        sum.bodies += r.total - (r.head || 0);
      }
      return sum;
    },
  };
};

const first = [], reload = [], paint = [], bare = [], live = [], stats = [];
const BARE = '<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/css/style.css">' +
  '</head><body><header class="header">Orvane Manager</header></body></html>';
const firstPaint = (page) => page.evaluate(() => performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN);
const loadBefore = loadAverage();
// One browser; each round a new page with the cache disabled. A first round,
// not counted, takes the browser's own start-up out of the figures.
const { context, close } = await launch();
try {
  await context.addInitScript(watchLiveBar);
  await context.addInitScript(() => localStorage.setItem('orvane_complimentEnabled', 'false'));
  for (let i = 0; i <= rounds; i++) {
    const page = await context.newPage();
    const bytes = await counter(context, page, { cache: false });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.__liveAt !== null, null, { timeout: 30000 });
    // Requests that the first screen makes after "load" (info, apps, stats,
    // diagnostic, links) settle before the bytes are read.
    await page.waitForLoadState('networkidle');
    if (i > 0) {
      first.push(bytes.read());
      paint.push(await firstPaint(page));
      live.push(await page.evaluate(() => window.__liveAt));
      stats.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await (await fetch('/api/system/stats', { cache: 'no-store' })).json();
        return performance.now() - t0;
      }));
    }
    await page.close();
    // The bare page, on the manager's origin, its style sheet from the manager.
    const reference = await context.newPage();
    await counter(context, reference, { cache: false });
    const bareUrl = new URL('/bare-reference', url).href;
    await reference.route(bareUrl, (r) => r.fulfill({ contentType: 'text/html', body: BARE }));
    await reference.goto(bareUrl, { waitUntil: 'load' });
    const painted = await reference.waitForFunction(() => performance.getEntriesByName('first-paint')[0]?.startTime);
    if (i > 0) bare.push(await painted.jsonValue());
    await reference.close();
  }
  // Reloads with the cache: one load to fill it, then each reload counted.
  const page = await context.newPage();
  const bytes = await counter(context, page, { cache: true });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForLoadState('networkidle');
  for (let i = 0; i < rounds; i++) {
    bytes.reset();
    await page.reload({ waitUntil: 'load' });
    await page.waitForLoadState('networkidle');
    reload.push(bytes.read());
  }
  await page.close();
} finally {
  await close();
}
const loadAfter = loadAverage();
const ms = (x) => x.toFixed(1) + ' ms';
const kb = (x) => (x / 1024).toFixed(1) + ' KB';
const of = (list, key) => median(list.map((b) => b[key]));
console.log(`dashboard, medians of ${rounds} loads in Chromium on loopback:`);
console.log(`  first load (cache disabled), ${of(first, 'requests')} requests:`);
console.log(`    whole page, API answers and headers included  ${kb(of(first, 'page'))}`);
console.log(`    the dashboard's files, headers included       ${kb(of(first, 'files'))}`);
console.log(`    the dashboard's files, bodies                 ${kb(of(first, 'bodies'))} (target < 70 KB)`);
console.log(`  reload with the cache, ${of(reload, 'requests')} requests:`);
console.log(`    whole page, API answers and headers included  ${kb(of(reload, 'page'))}`);
console.log(`    the dashboard's files, headers included       ${kb(of(reload, 'files'))}`);
console.log(`    the dashboard's files, bodies                 ${kb(of(reload, 'bodies'))} (target < 2 KB)`);
console.log(`  navigation to first paint           ${ms(median(paint))} (target < 100 ms)`);
console.log(`    a bare page, its style sheet only ${ms(median(bare))} (this machine's floor)`);
console.log(`  load average (1, 5, 15 min)         ${loadBefore} before, ${loadAfter} after`);
console.log(`  navigation to live figures shown    ${ms(median(live))}`);
console.log(`  GET /api/system/stats alone         ${ms(median(stats))}`);
console.log(`  live figures minus stats alone      ${ms(median(live) - median(stats))} (target <= 100 ms)`);
