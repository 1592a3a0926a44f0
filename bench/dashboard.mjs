// Figures of the dashboard in Chromium, against a running manager (the
// address is the first argument), each the median of ROUNDS fresh loads
// (default 7) with the cache disabled:
//   - bytes transferred for a first load (all files, icons included);
//   - time from navigation to the first paint;
//   - time from navigation until the live bar shows figures, beside the time
//     of GET /api/system/stats alone, asked from the same page.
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

const bytes = [], paint = [], live = [], stats = [];
// One browser; each round a new page with the cache disabled. A first round,
// not counted, takes the browser's own start-up out of the figures.
const { context, close } = await launch();
try {
  await context.addInitScript(watchLiveBar);
  await context.addInitScript(() => localStorage.setItem('orvane_complimentEnabled', 'false'));
  for (let i = 0; i <= rounds; i++) {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    let total = 0;
    cdp.on('Network.loadingFinished', (e) => { total += e.encodedDataLength; });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.__liveAt !== null, null, { timeout: 30000 });
    // Requests that the first screen makes after "load" (info, apps, stats,
    // diagnostic, links) settle before the bytes are read.
    await page.waitForLoadState('networkidle');
    if (i > 0) {
      bytes.push(total);
      paint.push(await page.evaluate(() => performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN));
      live.push(await page.evaluate(() => window.__liveAt));
      stats.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await (await fetch('/api/system/stats', { cache: 'no-store' })).json();
        return performance.now() - t0;
      }));
    }
    await page.close();
  }
} finally {
  await close();
}
const ms = (x) => x.toFixed(1) + ' ms';
console.log(`dashboard, median of ${rounds} first loads in Chromium on loopback:`);
console.log(`  bytes transferred for a first load  ${(median(bytes) / 1024).toFixed(1)} KB (target < 250 KB)`);
console.log(`  navigation to first paint           ${ms(median(paint))} (target < 100 ms)`);
console.log(`  navigation to live figures shown    ${ms(median(live))}`);
console.log(`  GET /api/system/stats alone         ${ms(median(stats))}`);
console.log(`  live figures minus stats alone      ${ms(median(live) - median(stats))} (target <= 100 ms)`);
