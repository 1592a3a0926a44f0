// The demo (scripts/demo.sh) as a newcomer sees it, in Chromium, through
// the port it publishes on the machine (ORVANE_DEMO_URL): every screen shows
// with live figures, a chat gets its French answer and runs the command it
// proposes, a container is stopped and started again, and what a command
// writes stays in the demo. Driven by
// tests/demo/demo_test.cpp, which checks the machine before and after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { launch } from './browser.mjs';

const url = process.env.ORVANE_DEMO_URL;
if (!url) throw new Error('ORVANE_DEMO_URL is not set');
const api = async (path) => (await fetch(new URL(path, url))).json();

test('demo', async (t) => {
  const { context, close } = await launch();
  t.after(close);
  // The compliment pop-up would cover the first clicks.
  await context.addInitScript(() => localStorage.setItem('orvane_complimentEnabled', 'false'));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  // With sign-in off (as here) the page learns it from the 404 of the session route.
  const signInProbe = (u) => new URL(u).pathname === '/api/auth/session';
  page.on('response', (r) => { if (r.status() >= 400 && !(r.status() === 404 && signInProbe(r.url()))) problems.push(r.status() + ': ' + r.url()); });
  const step = (name, fn) => t.test(name, { timeout: 120000 }, fn);
  // The list's row of an application, its group opened first (every reload
  // of the list folds the groups).
  const appRow = async (name) => {
    const row = page.locator(`.app-row[data-name="${name}"]`);
    await row.waitFor({ state: 'attached' });
    const group = page.locator('.app-group', { has: row });
    if (!(await group.evaluate((g) => g.classList.contains('open')))) await group.locator('.app-group-head').click();
    return row;
  };
  const waitText = (sel, expected, timeout) => page.waitForFunction(([s, e]) => {
    const n = document.querySelector(s);
    return n !== null && new RegExp(e).test(n.textContent);
  }, [sel, expected.source], { timeout });

  await step('the system screen: the inventory, the GPU double and live figures', async () => {
    await page.goto(url);
    await page.waitForSelector('#systemCards .sys-card[data-card=gpu]');
    await waitText('#liveCpu', /^\d+(\.\d)?%$/);
    await waitText('#liveGpu', /^12\.0%$/);
    await waitText('#ollamaStatusText', /qwen2\.5:0\.5b/);
  });

  await step('the containers screen: a card per container of the private engine', async () => {
    await page.click('.nav-btn[data-tab=containers]');
    await page.waitForSelector('.ctr-card[data-name=webapp]');
    const names = await page.locator('.ctr-card').evaluateAll((cs) => cs.map((c) => c.dataset.name));
    for (const n of ['ollama', 'webapp', 'notes', 'backup', 'uptime-kuma']) assert.ok(names.includes(n), n);
  });

  await step('the applications screen: a container stopped and started again', async () => {
    await page.click('.nav-btn[data-tab=apps]');
    await (await appRow('notes')).locator('button[title=Arreter]').click();
    await page.click('#confirmOkBtn');
    await page.locator('.toast.success', { hasText: 'notes arrete avec succes' }).waitFor();
    await page.waitForSelector('.app-row[data-name=notes] button[title=Demarrer]', { state: 'attached' });
    assert.equal((await api('/api/apps/notes')).status, 'stopped');
    await (await appRow('notes')).locator('button[title=Demarrer]').click();
    await page.locator('.toast.success', { hasText: 'notes demarre avec succes' }).waitFor();
    assert.equal((await api('/api/apps/notes')).status, 'running');
    // The catalogue service is listed as running.
    assert.equal((await api('/api/apps/uptime-kuma')).status, 'running');
  });

  await step('the speech screen: the speech double answers', async () => {
    await page.click('.nav-btn[data-tab=whisper]');
    await waitText('#whisperStatusText', /en ligne - 2 modeles/);
  });

  await step('the about screen and the settings', async () => {
    await page.click('.nav-btn[data-tab=about]');
    await page.waitForSelector('#tab-about:not(.hidden)');
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-stab=systemes]');
    await page.click('#settingsModal .modal-x');
  });

  await step('a chat: a French answer, its command run', async () => {
    await page.click('.nav-btn[data-tab=system]');
    await page.click('#chatHeader');
    await page.fill('#chatInput', 'Combien de place reste-t-il sur le disque ?');
    await page.press('#chatInput', 'Enter');
    const block = page.locator('.cmd-block').last();
    await block.waitFor();
    assert.deepEqual(await block.locator('.cmd-text').allTextContents(), ['df -h']);
    assert.match(await page.locator('.chat-msg.assistant .chat-content').first().textContent(), /^Bonjour !/);
    await block.locator('.cmd-line').first().locator('button').click();
    await page.click('#cmdConfirmBtn');
    await block.locator('.cmd-output').waitFor();
    assert.equal(await block.locator('.cmd-output .badge').textContent(), 'OK');
    assert.match(await block.locator('.cmd-output pre').textContent(), /^\$ df -h\nFilesystem/);
    await page.waitForFunction(() => [...document.querySelectorAll('.chat-msg.assistant .chat-content')].at(-1).textContent.startsWith('Merci'));
  });

  await step('a command\'s writes stay in the demo', async () => {
    // The manager's commands write into memory layers over the machine's
    // folders: the file is there for them, never on the machine.
    const probe = '/var/tmp/orvane-demo-fence';
    const res = await fetch(new URL('/api/chat/execute', url), {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ command: `touch ${probe} && ls ${probe}` }),
    });
    const result = await res.json();
    const leaked = existsSync(probe);
    if (leaked) rmSync(probe);
    assert.equal(result.success, true, JSON.stringify(result));
    assert.equal(result.stdout, probe + '\n');
    assert.equal(leaked, false);
  });

  assert.deepEqual(problems, []);
});
