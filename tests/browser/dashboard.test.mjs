// The dashboard in Chromium against the real manager (test build) that
// tests/dashboard/browser_test.cpp starts with the container engine of the
// harness, the model-server and speech doubles and a real sshd; the
// addresses come in the environment. Screens are driven as a user would and
// checked against what the API and the doubles report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { launch, screenshotPath } from './browser.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set');
  return v;
};
const url = env('ORVANE_DASHBOARD_URL');
const modelDouble = env('ORVANE_MODEL_DOUBLE');
const speechDouble = env('ORVANE_SPEECH_DOUBLE');
const dockerCmd = env('ORVANE_DOCKER');
const sshUser = env('ORVANE_SSH_USER');
const sshPassword = env('ORVANE_SSH_PASSWORD');
const hostCalls = env('ORVANE_HOST_CALLS');
const bootingUrl = env('ORVANE_BOOTSTRAP_URL');  // a manager whose bootstrap waits
const bootstrapRelease = env('ORVANE_BOOTSTRAP_RELEASE');  // created: the bootstrap goes on
const stateDir = env('ORVANE_STATE_DIR');  // the manager's state folder (generated values)

const docker = (args) => execSync(dockerCmd + ' ' + args, { encoding: 'utf8' }).trim();
const state = (name) => docker(`inspect ${name} --format '{{.State.Status}}'`);
const readCalls = () => { try { return readFileSync(hostCalls, 'utf8'); } catch { return ''; } };
const api = async (path) => (await fetch(new URL(path, url))).json();
// The requests the model-server double received.
const modelRequests = async () => (await (await fetch(modelDouble + '/__double/requests')).json()).requests;
const chatRequests = async () => (await modelRequests()).filter((r) => r.path === '/api/chat')
  .map((r) => ({ ...r, messages: JSON.parse(r.body).messages }));
const lastUser = (messages) => messages.filter((m) => m.role === 'user').at(-1).content;

test('dashboard', async (t) => {
  const { context, close } = await launch();
  t.after(close);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('requestfailed', (r) => problems.push('failed: ' + r.url() + ' ' + r.failure().errorText));
  // With sign-in off the page learns it from the 404 of the session route.
  const signInProbe = (u) => u && new URL(u).pathname === '/api/auth/session';
  page.on('console', (m) => {
    if ((m.type() === 'error' || m.type() === 'warning') && !signInProbe(m.location().url)) problems.push(m.type() + ': ' + m.text());
  });
  page.on('response', (r) => { if (r.status() >= 400 && !(r.status() === 404 && signInProbe(r.url()))) problems.push(r.status() + ': ' + r.url()); });
  // Every request of the page stays on the manager's origin: no web font, no
  // script host (none would be reachable from the test's network anyway).
  const outside = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.protocol !== 'blob:' && u.origin !== new URL(url).origin) outside.push(r.url());
  });
  const executed = [];  // commands posted to the execute endpoint, in order
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/chat/execute') executed.push(JSON.parse(r.postData()).command);
  });
  const text = (sel) => page.locator(sel).textContent();
  const waitTextIn = (p, sel, expected, timeout) => p.waitForFunction(([s, e]) => {
    const n = document.querySelector(s);
    return n !== null && (e instanceof RegExp ? e.test(n.textContent) : n.textContent === e);
  }, [sel, expected], { timeout });
  const waitText = (sel, expected, timeout) => waitTextIn(page, sel, expected, timeout);
  // Another page of the same browser (settings shared), for checks that hold
  // or script the manager's answers; it goes with the step.
  const freshPage = async (t, routes) => {
    const p = await context.newPage();
    t.after(() => p.close());
    for (const [path, handler] of Object.entries(routes || {})) {
      await p.route((u) => u.pathname === path, handler);
    }
    await p.goto(url);
    await p.waitForSelector('#systemCards .sys-card');
    return p;
  };
  // A route that keeps each request until the step answers it, counting
  // how many are waiting at once.
  const holder = () => {
    const h = { requests: [], waiting: 0, most: 0, listeners: [] };
    h.handler = (route) => {
      h.waiting++;
      h.most = Math.max(h.most, h.waiting);
      h.requests.push(route);
      for (const f of h.listeners) f();
    };
    // Resolves once n requests have arrived.
    h.count = (n) => new Promise((resolve) => {
      const check = () => { if (h.requests.length >= n) resolve(); };
      h.listeners.push(check);
      check();
    });
    h.answer = async (i, json) => {
      await h.count(i + 1);
      h.waiting--;  // before: the page may ask again as soon as it has the answer
      await h.requests[i].fulfill({ json });
    };
    return h;
  };
  // The list's row of an application, its group opened first (every reload
  // of the list closes the groups).
  const appRow = async (name) => {
    const row = page.locator(`.app-row[data-name="${name}"]`);
    const group = page.locator('.app-group', { has: row });
    if (!(await group.evaluate((g) => g.classList.contains('open')))) await group.locator('.app-group-head').click();
    return row;
  };
  // The applications tab once the list it asks for on showing is drawn: until
  // then the previous drawing, its groups folded or not as they were left, is
  // still on screen, and a click or a count there races the new one.
  const showApps = async () => {
    await page.evaluate(() => { for (const n of document.querySelectorAll('#appsList > *')) n.dataset.stale = '1'; });
    await page.click('.nav-btn[data-tab=apps]');
    await page.waitForSelector('#appsList > .app-group:not([data-stale])');
  };
  const rowValue = async (scope, label) => page.locator(`${scope} dt`, { hasText: new RegExp('^' + label + '$') })
    .locator('xpath=following-sibling::dd[1]').textContent();

  // Every step has a bound of its own, so that one that hangs fails alone.
  const step = (name, fn) => t.test(name, { timeout: 150000 }, fn);
  // A step that failed must not leave a dialog over the next ones.
  t.afterEach(async () => {
    await page.setViewportSize({ width: 1100, height: 900 });
    for (let i = 0; i < 5 && await page.locator('.modal:not(.hidden)').count() > 0; i++) await page.keyboard.press('Escape');
  });

  await step('the start-up overlay follows a running bootstrap and fades when it ends', async () => {
    const booting = await context.newPage();
    const statusAnswers = () => booting.waitForResponse((r) => new URL(r.url()).pathname === '/api/bootstrap/status');
    const first = statusAnswers();
    await booting.goto(bootingUrl);
    await first;
    await booting.waitForSelector('#bootstrapOverlay:not(.hidden)');
    // The installation step, as the manager reports it, and a poll after it.
    await statusAnswers();
    const status = await (await fetch(new URL('/api/bootstrap/status', bootingUrl))).json();
    assert.equal(status.running, true);
    assert.equal(await booting.locator('#bootstrapStep').textContent(), status.step);
    assert.equal(await booting.locator('#bootstrapDetail').textContent(), status.detail);
    assert.equal(await booting.locator('#bootstrapPercent').textContent(), status.progress + '%');
    assert.match(status.detail, /^Installation de .+\.\.\.$/);
    writeFileSync(bootstrapRelease, '');
    await booting.waitForSelector('#bootstrapOverlay', { state: 'hidden', timeout: 60000 });
    const done = await (await fetch(new URL('/api/bootstrap/status', bootingUrl))).json();
    assert.equal(done.running, false);
    assert.equal(await booting.locator('#bootstrapStep').textContent(), 'Termine');
    assert.equal(await booting.locator('#bootstrapPercent').textContent(), '100%');
    if (done.error) assert.equal(await booting.locator('#bootstrapDetail').textContent(), 'Erreur: ' + done.error);
    await booting.close();
  });

  await step('a first visit: English, the compliment, no console error and no failed request', async () => {
    await page.goto(url);
    await page.waitForSelector('#complimentPopup:not(.hidden)');
    const yaml = readFileSync(new URL('../../web/compliments.yaml', import.meta.url), 'utf8');
    const shown = await text('#complimentText');
    assert.ok(yaml.includes('"' + shown + '"'), shown);
    assert.equal(await text('.nav-btn[data-tab=system] [data-i18n]'), 'System');
    assert.equal(await text('.nav-btn[data-tab=containers] [data-i18n]'), 'Containers');
    assert.equal(await text('#chatHeader [data-i18n]'), 'AI chat (Ollama)');
    assert.equal(await page.getAttribute('#chatInput', 'placeholder'), 'Ex: Install PostgreSQL with Docker...');
    await page.hover('.star >> nth=2');
    assert.equal(await page.locator('.star.lit').count(), 3);
    await page.click('.star >> nth=3');
    assert.equal(await page.locator('.star.marked').count(), 4);
    await page.waitForSelector('#complimentPopup', { state: 'hidden' });
    // Every start-up request has come back: cards, links and their dots,
    // the model-server panel, the header status.
    await page.waitForSelector('#systemCards .sys-card');
    await page.waitForSelector('#quickLinks .dot.red');
    await waitText('#diagFooter', /^Derniere mise a jour : \d{4}-/);
    await waitText('#ollamaStatusText', /mistral:7b/);
    await waitText('#liveGpu', '12.0%');
    // Sign-in is off: no account, no sign-out, no sign-in screen, no Acces tab.
    assert.equal(await page.locator('#accountBox').isHidden(), true);
    assert.equal(await page.locator('#signinScreen').isHidden(), true);
    await page.click('#settingsBtn');
    assert.equal(await page.locator('#accessTabBtn').isHidden(), true);
    await page.keyboard.press('Escape');
    assert.deepEqual(problems, []);
    assert.deepEqual(outside, []);
  });

  await step('the header, the cards and the live bar show what the API says', async () => {
    const info = await api('/api/system/info');
    const stats = await api('/api/system/stats');
    assert.equal(await text('#headerHostname'), info.hostname || 'Orvane');
    assert.equal(await page.title(), 'Orvane Manager');
    const ids = await page.locator('#systemCards .sys-card').evaluateAll((cs) => cs.map((c) => c.dataset.card));
    assert.deepEqual(ids, ['os', 'cpu', 'ram', 'gpu', 'network', 'storage']);
    // Cards are folded until opened; the state survives a reload.
    assert.equal(await page.locator('.sys-card.open').count(), 0);
    await page.click('.sys-card[data-card=cpu] .sys-card-head');
    await page.click('.sys-card[data-card=gpu] .sys-card-head');
    assert.equal(await rowValue('.sys-card[data-card=cpu]', 'Modele'), info.cpu.model || '--');
    assert.equal(await rowValue('.sys-card[data-card=cpu]', 'Coeurs'), info.cpu.cores || '--');
    assert.equal(info.gpu.model, 'NVIDIA GB10');
    assert.equal(await rowValue('.sys-card[data-card=gpu]', 'Modele'), 'NVIDIA GB10');
    assert.equal(await rowValue('.sys-card[data-card=gpu]', 'Driver'), info.gpu.driver);
    const lo = info.network.find((n) => n.name === 'lo');
    assert.ok(await page.locator('.sys-card[data-card=network] td', { hasText: lo.ipv4 }).count() === 1);
    // The GPU double's figures, as the API passes them on.
    assert.equal(stats.gpuPercent, '12');
    assert.equal(await text('#liveGpu'), '12.0%');
    assert.equal(await text('#liveGpuPower'), stats.gpuPower);
    assert.equal(await text('#livePState'), 'P0');
    assert.match(await page.getAttribute('#liveGpuBar', 'style'), /width: 12%/);
    // Moving the GPU card onto the first card puts it first, after a reload too.
    await page.dragAndDrop('.sys-card[data-card=gpu] .sys-card-title', '.sys-card[data-card=os] .sys-card-title');
    await page.reload();
    await page.waitForSelector('#systemCards .sys-card');
    const after = await page.locator('#systemCards .sys-card').evaluateAll((cs) => cs.map((c) => c.dataset.card));
    assert.deepEqual(after, ['gpu', 'os', 'cpu', 'ram', 'network', 'storage']);
    assert.deepEqual(await page.locator('.sys-card.open').evaluateAll((cs) => cs.map((c) => c.dataset.card)), ['gpu', 'cpu']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('orvane-card-expanded'))), { cpu: true, gpu: true });
    await page.click('.star >> nth=4');  // the pop-up of this load
    await page.waitForSelector('#complimentPopup', { state: 'hidden' });
  });

  await step('language, theme and pop-up settings survive a reload', async () => {
    await page.click('#settingsBtn');
    await page.selectOption('#languageSelect', 'fr');
    // The language changes once its table has come.
    await page.waitForFunction(() => document.documentElement.lang === 'fr');
    assert.equal(await text('.nav-btn[data-tab=system] [data-i18n]'), 'Systeme');
    assert.equal(await text('.nav-btn[data-tab=containers] [data-i18n]'), 'Conteneurs');
    assert.equal(await page.getAttribute('#settingsBtn', 'title'), 'Parametres');
    await page.click('.settings-tab[data-stab=options]');
    await page.uncheck('#complimentToggle');
    await page.click('.settings-tab[data-stab=theme]');
    await page.click('.theme-card[data-theme=latte]');
    const rootColor = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
    assert.equal(await rootColor('--bg-primary'), '#eff1f5');
    assert.equal(await rootColor('--accent'), '#1e66f5');
    assert.equal(await rootColor('--shadow'), 'rgba(0, 0, 0, 0.15)');
    await page.reload();
    await page.waitForSelector('#systemCards .sys-card');
    assert.equal(await text('.nav-btn[data-tab=system] [data-i18n]'), 'Systeme');
    assert.equal(await text('#chatHeader [data-i18n]'), 'Chat IA (Ollama)');
    assert.equal(await rootColor('--bg-primary'), '#eff1f5');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane_language')), '"fr"');
    assert.equal(await page.locator('#complimentPopup').isHidden(), true);
    await page.click('#settingsBtn');
    assert.equal(await page.locator('.settings-tab.active').getAttribute('data-stab'), 'general');
    await page.click('.settings-tab[data-stab=theme]');
    assert.equal(await page.locator('.theme-card.active').getAttribute('data-theme'), 'latte');
    await page.click('.theme-card[data-theme=mocha]');
    assert.equal(await rootColor('--bg-primary'), '#1e1e2e');
    await page.click('.theme-card[data-theme=default]');
    assert.equal(await rootColor('--bg-primary'), '#0d1117');
    await page.click('.settings-tab[data-stab=general]');
    await page.selectOption('#languageSelect', 'en');
    await page.click('#settingsModal .modal-footer [data-close]');
  });

  await step('the mode switch reaches the manager and shows the terminal button in expert mode', async () => {
    await page.click('#modeExpertBtn');
    await page.waitForSelector('#sshTerminalBtn:not(.hidden)');
    assert.equal((await api('/api/chat/mode')).mode, 'expert');
    await page.locator('.toast.error', { hasText: 'Mode expert active' }).waitFor();
    await page.click('#modeDummyBtn');
    await page.waitForSelector('#sshTerminalBtn', { state: 'hidden' });
    assert.equal((await api('/api/chat/mode')).mode, 'dummy');
  });

  await step('the model-server panel: models, deletion, downloads ending in success or in error', async () => {
    await page.click('#refreshOllamaBtn');
    await page.waitForSelector('#diagModels td');
    const names = await page.locator('#diagModels tbody tr td:first-child').allTextContents();
    assert.deepEqual(names, ['mistral:7b', '<img src=x onerror=window.__pwned=6>:latest', 'phi3:mini']);
    assert.equal(await page.locator('#diagLoaded tbody td:nth-child(3)').textContent(), '80% GPU / 20% CPU');
    assert.equal(await page.locator('#diagLoaded tbody td:nth-child(3) span').getAttribute('class'), 'proc-mixed');
    assert.equal(await text('#diagGpuName'), 'NVIDIA GB10');
    assert.equal(await text('#diagGpuMem'), 'Unified / Unified');
    assert.notEqual(await text('#diagPids'), '--');  // the ollama container's figures

    page.once('dialog', (d) => { assert.equal(d.message(), 'Delete this model?\n\nphi3:mini'); d.accept(); });
    await page.locator('#diagModels tr', { hasText: 'phi3:mini' }).locator('button').click();
    await page.waitForFunction(() => ![...document.querySelectorAll('#diagModels td')].some((c) => c.textContent === 'phi3:mini'));
    assert.deepEqual((await api('/api/chat/models')).models.map((m) => m.name).includes('phi3:mini'), false);

    await page.fill('#pullInput', 'llama3:8b');
    await page.click('#pullBtn');
    await waitText('#pullStatus', 'Model downloaded successfully', 20000);
    assert.match(await page.getAttribute('#pullStatus', 'class'), /success/);
    assert.equal(await text('#pullPercent'), '100%');
    assert.equal(await page.inputValue('#pullInput'), '');
    await page.waitForSelector('#diagModels td:text-is("llama3:8b")');

    await page.fill('#pullInput', 'broken:1b');
    await page.click('#pullBtn');
    await page.waitForFunction(() => !document.querySelector('#pullInput').disabled && document.querySelector('#pullStatus').className.includes('error'));
    assert.equal(await text('#pullStatus'), 'Download failed: max retries exceeded');
    assert.equal(await page.inputValue('#pullInput'), 'broken:1b');
  });

  await step('the default model is kept in the browser and sent to the manager', async () => {
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-stab=options]');
    await page.waitForSelector('#modelSelect option[value="llama3:8b"]', { state: 'attached' });
    const options = await page.locator('#modelSelect option').allTextContents();
    assert.ok(options.includes('<img src=x onerror=window.__pwned=6>:latest'));
    assert.equal(await page.inputValue('#modelSelect'), 'mistral:7b');
    assert.equal(await page.locator('.model-item.selected span').first().textContent(), 'mistral:7b');
    assert.equal(await page.locator('.model-item[data-model="mistral:7b"] .muted').textContent(), '3.8 GB');
    await page.selectOption('#modelSelect', 'llama3:8b');
    await page.waitForFunction(async () => (await (await fetch('/api/chat/status')).json()).model === 'llama3:8b');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane_ollamaModel')), '"llama3:8b"');
    assert.equal(await page.locator('.model-item.selected span').first().textContent(), 'llama3:8b');
    await page.selectOption('#modelSelect', 'mistral:7b');
    await page.click('#settingsModal .modal-x');
  });

  await step('a chat streams its answer, runs a command through the dialog and reports the result', async () => {
    await page.click('#chatHeader');
    await page.fill('#chatInput', 'Montre-moi lentement deux commandes');
    await page.press('#chatInput', 'Enter');
    assert.equal(await page.locator('#chatInput').isDisabled(), true);
    // A piece of the answer is on screen while the double still sends.
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.chat-msg.assistant .chat-content')].at(-1);
      return b && b.textContent.startsWith('Voici');
    });
    const during = (await chatRequests()).at(-1);
    assert.equal(during.outcome, 'pending');
    assert.match(lastUser(during.messages), /^Montre-moi lentement deux commandes\n\n\[CONTEXTE SYSTEME ET DOCKER ACTUEL\]/);
    const block = page.locator('.cmd-block').last();
    await block.waitFor();
    assert.equal(await block.locator('.cmd-block-title').textContent(), 'Commandes detectees (2):');
    assert.deepEqual(await block.locator('.cmd-text').allTextContents(), ['echo bloc-un&& echo suite', 'echo bloc-un-bis']);
    assert.equal(await page.locator('#chatInput').isDisabled(), false);

    // Cancelling runs nothing.
    await block.locator('.cmd-line').first().locator('button').click();
    await page.waitForSelector('#cmdModal:not(.hidden)');
    assert.equal(await text('#cmdPreview'), 'echo bloc-un && echo suite');
    await page.click('#cmdCancelBtn');
    await page.waitForSelector('#cmdModal', { state: 'hidden' });
    // The dialog opens on "Annuler": a held Enter runs nothing.
    await block.locator('.cmd-line').first().locator('button').click();
    await page.waitForSelector('#cmdModal:not(.hidden)');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmdCancelBtn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#cmdModal', { state: 'hidden' });

    await block.locator('.cmd-line').first().locator('button').click();
    await page.click('#cmdConfirmBtn');
    await block.locator('.cmd-output').waitFor();
    assert.deepEqual(executed, ['echo bloc-un && echo suite']);
    assert.equal(await block.locator('.cmd-output .badge').textContent(), 'OK');
    assert.equal(await block.locator('.cmd-output pre').textContent(), '$ echo bloc-un && echo suite\nbloc-un\nsuite\n');
    assert.equal(await block.locator('.cmd-line').first().locator('button').textContent(), 'OK');
    // The result goes back to the model, without context, and its answer shows.
    await page.waitForFunction(() => [...document.querySelectorAll('.chat-msg.assistant .chat-content')].at(-1).textContent === 'Bravo pour ce clic.');
    const feedback = lastUser((await chatRequests()).at(-1).messages);
    assert.ok(feedback.startsWith('[RESULTAT EXECUTION - SUCCES]\n$ echo bloc-un && echo suite\nbloc-un\nsuite\n\nCode retour: 0 (succes)\n\n[INSTRUCTION SYSTEME] '), feedback);
    assert.equal(feedback.includes('[CONTEXTE SYSTEME'), false);
  });

  await step('"Executer tout" runs the commands of its own block, one after the other', async () => {
    await page.fill('#chatInput', 'Et encore une');
    await page.press('#chatInput', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('.cmd-block').length === 2);
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    executed.length = 0;
    const older = page.locator('.cmd-block').first();
    await older.locator('.cmd-line').nth(1).scrollIntoViewIfNeeded();
    await older.locator('button', { hasText: 'Executer tout' }).click();
    assert.equal(await text('#cmdPreview'), 'echo bloc-un && echo suite\necho bloc-un-bis');
    await page.click('#cmdConfirmBtn');
    await older.locator('button', { hasText: 'Termine' }).waitFor();
    assert.deepEqual(executed, ['echo bloc-un && echo suite', 'echo bloc-un-bis']);
    assert.deepEqual(await older.locator('.cmd-output pre').allTextContents().then((x) => x.slice(-2)),
      ['$ echo bloc-un && echo suite\nbloc-un\nsuite\n', '$ echo bloc-un-bis\nbloc-un-bis\n']);
    assert.equal(await page.locator('.cmd-block').nth(1).locator('.cmd-output').count(), 0);
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    const feedback = lastUser((await chatRequests()).at(-1).messages);
    assert.match(feedback, /^\[RESULTAT EXECUTION - SUCCES\]\n\$ echo bloc-un && echo suite\n[^]*\n---\n\$ echo bloc-un-bis\n/);
  });

  await step('a command the manager refuses shows ECHEC and the feedback says echec', async () => {
    await page.fill('#chatInput', 'Un refus attendu');
    await page.press('#chatInput', 'Enter');
    const block = page.locator('.cmd-block').last();
    await block.locator('.cmd-text', { hasText: 'rm -rf /' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    await block.locator('.cmd-line button').click();
    await page.click('#cmdConfirmBtn');
    await block.locator('.cmd-output').waitFor();
    assert.equal(await block.locator('.cmd-output .badge').textContent(), 'ECHEC');
    assert.match(await block.locator('.cmd-output pre').textContent(), /^\$ rm -rf \/\nErreur: commande rejetee: /);
    assert.equal(await block.locator('.cmd-line button').textContent(), 'Echec');
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    const feedback = lastUser((await chatRequests()).at(-1).messages);
    assert.match(feedback, /^\[RESULTAT EXECUTION - ECHEC\]\n\$ rm -rf \/\n\nERREUR: commande rejetee: [^]*\nCode retour: echec\n\n\[INSTRUCTION SYSTEME\] /);
  });

  await step('hostile names and answers are shown as text and run nothing', async () => {
    await page.fill('#chatInput', 'Une reponse hostile');
    await page.press('#chatInput', 'Enter');
    const block = page.locator('.cmd-block').last();
    const command = 'echo "\');window.__pwned=3;(\'"';
    await block.locator('.cmd-text', { hasText: 'window.__pwned=3' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    const bubble = page.locator('.chat-msg.assistant .chat-content').last();
    assert.match(await bubble.textContent(), /^<img src=x onerror="window.__pwned=1"><script>window.__pwned=2<\/script>\nCMD: /);
    assert.equal(await page.locator('#chatMessages img, #chatMessages script').count(), 0);
    executed.length = 0;
    await block.locator('.cmd-line button').click();
    await page.click('#cmdConfirmBtn');
    await block.locator('.cmd-output').waitFor();
    assert.deepEqual(executed, [command]);
    assert.equal(await block.locator('.cmd-output pre').textContent(), '$ ' + command + '\n\');window.__pwned=3;(\'\n');
    await page.waitForFunction(() => !document.querySelector('#chatInput').disabled);
    await page.click('#chatHeader');
    // A model, a unit description and a container's environment hold markup too.
    assert.equal(await page.locator('#diagModels img, #appsList img, #appDetail img').count(), 0);
    await showApps();
    await (await appRow('nginx')).click();
    assert.equal(await rowValue('#app-pane-info', 'Description'), '<img src=x onerror=window.__pwned=5>Serveur web');
    await page.locator('.app-row[data-name=notes]').click();
    await page.click('.subtab[data-sub=config]');
    await page.locator('#app-pane-config .tree-val', { hasText: 'NOTE=<img' }).first().waitFor({ state: 'attached' });
    assert.equal(await page.locator('#appDetail img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await step('settings of the system: values, reviews, a refused password and an applied change', async () => {
    const settings = await api('/api/system/settings');
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-stab=systemes]');
    await page.waitForFunction((tz) => document.querySelector('#sys-timezone').value === tz || tz === '', settings.timezone);
    assert.equal(await page.inputValue('#sys-hostname'), settings.hostname);
    assert.equal(await text('#sys-swap'), settings.swap || '--');
    const reviews = async () => (await chatRequests()).filter((r) => lastUser(r.messages).startsWith('Modification systeme proposee'));
    const before = (await reviews()).length;

    // The value in place is not sent for review.
    await page.fill('#sys-hostname', settings.hostname);
    await page.click('.sys-field[data-field=hostname] button');
    assert.equal(await text('#review-hostname .review-level'), 'Information');
    assert.match(await text('#review-hostname .review-text'), /^La valeur est identique/);

    // A critical review offers no way to apply.
    await page.fill('#sys-dns', '9.9.9.9');
    await page.click('.sys-field[data-field=dns] button');
    await waitText('#review-dns .review-level', 'Critique');
    assert.equal(await page.locator('#review-dns button', { hasText: 'Appliquer' }).count(), 0);

    // A review that could not be made is information, not a low risk.
    await page.fill('#sys-locale', 'fr_FR.UTF-8');
    await page.click('.sys-field[data-field=locale] button');
    await waitText('#review-locale .review-text', /^Analyse IA indisponible : /);
    assert.equal(await text('#review-locale .review-level'), 'Information');
    assert.equal(await page.locator('#review-locale').getAttribute('class'), 'review info');

    await page.fill('#sys-timezone', 'Pacific/Noumea');
    await page.click('.sys-field[data-field=timezone] button');
    await waitText('#review-timezone .review-level', 'Risque faible');
    assert.equal(await page.locator('#review-timezone strong').textContent(), 'Appliquer');
    assert.equal((await reviews()).length, before + 3);
    await page.click('#review-timezone button:text-is("Appliquer")');
    await page.waitForSelector('#passwordModal:not(.hidden)');
    // The installation's account is offered; a password is still needed.
    assert.equal(await page.inputValue('#authUser'), sshUser);
    // Browsers are told not to keep what is typed here.
    assert.deepEqual(await page.evaluate(() => ['passwordForm', 'authUser', 'authPassword']
      .map((id) => document.getElementById(id).getAttribute('autocomplete'))), ['off', 'off', 'off']);
    await page.click('#passwordOkBtn');
    assert.equal(await page.locator('#authError').isVisible(), true);
    await page.fill('#authPassword', 'not-the-password');
    await page.press('#authPassword', 'Enter');
    await waitText('#review-timezone .review-text', 'Echec : Mot de passe incorrect ou acces refuse', 30000);
    assert.equal(await text('#review-timezone .review-level'), 'Critique');
    assert.equal(readCalls(), '');

    await page.click('.sys-field[data-field=timezone] button');
    await waitText('#review-timezone .review-level', 'Risque faible');
    await page.click('#review-timezone button:text-is("Appliquer")');
    await page.fill('#authPassword', sshPassword);
    await page.click('#passwordOkBtn');
    await waitText('#review-timezone .review-text', 'Modification appliquee avec succes.timezone = Pacific/Noumea', 30000);
    assert.equal(readCalls(), 'set-timezone -- Pacific/Noumea\n');
    assert.equal(await page.content().then((html) => html.includes(sshPassword)), false);
    await page.click('#settingsModal .modal-x');
  });

  await step('the applications screen: groups, details, a stop and a start, a catalogue install', async () => {
    await showApps();
    const apps = await api('/api/apps');
    const groups = await page.locator('.app-group-name').allTextContents();
    assert.deepEqual(groups.slice(0, 2), ['IA & Analyse', 'Productivite & Documents']);
    assert.equal(groups.at(-1), 'Autres');
    assert.equal(await page.locator('.app-group.open').count(), 0);
    const names = await page.locator('.app-row').evaluateAll((rs) => rs.map((r) => r.dataset.name));
    assert.deepEqual(names.slice().sort(), apps.map((a) => a.name).sort());
    for (const n of ['web.1', 'web_1', 'notes', 'ollama', 'nginx', 'grafana']) assert.ok(names.includes(n), n);
    // A catalogue service that is not there offers its install only; a
    // stopped unit offers a start.
    assert.deepEqual(await page.locator('.app-row[data-name=grafana] button').evaluateAll((bs) => bs.map((b) => b.title)), ['Installer']);
    assert.deepEqual(await page.locator('.app-row[data-name=nginx] button').evaluateAll((bs) => bs.map((b) => b.title)),
      ['Demarrer', 'Redemarrer', 'Desinstaller']);
    assert.deepEqual(await page.locator('.app-row[data-name=web_1] button').evaluateAll((bs) => bs.map((b) => b.title)),
      ['Arreter', 'Redemarrer', 'Desinstaller']);

    const others = page.locator('.app-group', { has: page.locator('.app-group-name:text-is("Autres")') });
    await others.locator('.app-group-head').click();
    assert.equal(await others.locator('.group-arrow').textContent(), '\u25BC');
    await page.locator('.app-row[data-name=web_1]').click();
    assert.equal(await page.locator('.app-row.selected').getAttribute('data-name'), 'web_1');
    assert.equal(await text('#appDetail h2'), 'web_1');
    assert.equal(await rowValue('#app-pane-info', 'Type'), 'docker');
    await page.click('.subtab[data-sub=config]');
    await page.locator('#app-pane-config details > summary', { hasText: 'State' }).waitFor();
    assert.equal(await page.locator('#app-pane-config .tree > .tree-row .tree-key', { hasText: /^Name$/ }).count(), 1);
    await page.click('#app-pane-config button:text-is("Texte brut")');
    assert.match(await page.locator('#app-pane-config pre').textContent(), /^\[\s*\{/);

    // The uninstall question opens on "Annuler": a held Enter removes nothing.
    await (await appRow('web.1')).locator('button[title=Desinstaller]').click();
    await page.waitForSelector('#confirmModal:not(.hidden)');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmCancelBtn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirmModal', { state: 'hidden' });
    assert.equal(state('web.1'), 'running');

    // Stopping from the row asks first.
    await page.locator('.app-row[data-name=web_1] button[title=Arreter]').click();
    await page.waitForSelector('#confirmModal:not(.hidden)');
    assert.equal(await page.locator('#confirmMessage strong').textContent(), 'web_1');
    await page.click('#confirmOkBtn');
    await page.locator('.toast.success', { hasText: 'web_1 arrete avec succes' }).waitFor();
    assert.equal(state('web_1'), 'exited');
    await page.waitForSelector('.app-row[data-name=web_1] button[title=Demarrer]', { state: 'attached' });
    // Starting from Gestion does not.
    await (await appRow('web_1')).click();
    await page.click('.subtab[data-sub=manage]');
    await page.click('#app-pane-manage button:text-is("Demarrer")');
    await page.waitForFunction(() => document.querySelector('#appOutput').className.includes('ok'));
    assert.equal(state('web_1'), 'running');
    await page.waitForSelector('#appDetail .badge.green');

    // The model server's models, from its container.
    await (await appRow('ollama')).click();
    await page.click('.subtab[data-sub=modules]');
    await page.locator('#app-pane-modules .module-name', { hasText: 'mistral:7b' }).waitFor();

    // A catalogue install, with its log and its quick link.
    await (await appRow('grafana')).locator('button[title=Installer]').click();
    await page.click('#confirmOkBtn');
    await waitText('#installLogOutput', /--- Installation terminee avec succes ---/, 120000);
    assert.match(await text('#installLogTitle'), /^Installation de grafana$/);
    assert.equal(state('grafana'), 'running');
    await page.waitForSelector('#quickLinks .quick-link:has-text("Grafana")');
    await page.waitForSelector('.app-row[data-name=grafana] button[title=Arreter]', { state: 'attached' });
    await page.click('#installLogX');
  });

  await step('a catalogue install from the registry: the progress bar moves, credentials are shown and copied', async () => {
    await showApps();
    await (await appRow('nextcloud')).click();
    await page.click('.subtab[data-sub=manage]');
    await page.click('#app-pane-manage button:text-is("Installer")');
    await page.click('#confirmOkBtn');
    // The figure of the download, read until the install ends: it rises
    // through values between the ends, in bytes.
    await page.waitForSelector('#appProgress');
    const figures = [];
    while (await page.locator('#appProgress').count() > 0) {
      const f = await page.locator('#appProgressFigure').textContent().catch(() => '');
      if (f && figures.at(-1) !== f) figures.push(f);
      await page.waitForTimeout(100);
    }
    const percents = figures.map((f) => Number(/^(\d+)%/.exec(f)[1]));
    assert.ok(percents.some((p) => p > 0 && p < 100), figures.join(' | '));
    assert.deepEqual(percents, percents.slice().sort((a, b) => a - b), figures.join(' | '));
    assert.ok(figures.some((f) => / - [\d.]+ [kM]?B \/ [\d.]+ MB$/.test(f)), figures.join(' | '));
    await waitText('#installLogOutput', /--- Installation terminee avec succes ---/, 60000);
    assert.match(await text('#installLogOutput'), /> Telechargement de l'image nextcloud:latest\.\.\./);
    assert.equal(state('nextcloud'), 'running');
    await page.click('#installLogX');

    // Its addresses on the page's host and its generated value.
    await page.waitForSelector('#appAccess .cred-row', { state: 'attached' });
    await page.click('.subtab[data-sub=info]');
    const host = new URL(url).hostname;
    assert.deepEqual(await page.locator('#appAccess a.app-address').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
      [`http://${host}:8899/`]);
    const saved = readFileSync(stateDir + '/catalogue-nextcloud.env', 'utf8').trim();
    const [variable, value] = [saved.slice(0, saved.indexOf('=')), saved.slice(saved.indexOf('=') + 1)];
    const row = page.locator('#appAccess .cred-row');
    assert.equal(await row.locator('.cred-name').textContent(), variable);
    assert.equal((await page.content()).includes(value), false);
    assert.deepEqual(await row.locator('button').allTextContents(), ['Show', 'Copy']);
    await row.locator('button', { hasText: 'Show' }).click();
    await waitText('#appAccess .cred-value', value);
    assert.equal(await row.locator('button').first().textContent(), 'Hide');
    await row.locator('button', { hasText: 'Copy' }).click();
    await page.locator('.toast.success', { hasText: 'Copied to the clipboard' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), value);
    await row.locator('button', { hasText: 'Hide' }).click();
    assert.equal((await row.locator('.cred-value').textContent()).includes(value), false);
  });

  await step('"Demander a l\'IA" with the chat switched off shows the chat panel', async () => {
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-stab=options]');
    await page.uncheck('#chatToggle');
    await page.click('#settingsModal .modal-x');
    assert.equal(await page.locator('#chatPanel').isHidden(), true);
    await page.click('.nav-btn[data-tab=apps]');
    await page.click('#openInstallBtn');
    await page.fill('#installName', 'redis');
    await page.click('#askAiBtn');
    await page.waitForSelector('#chatPanel.expanded');
    assert.equal(await page.inputValue('#chatInput'), 'Installe redis sur mon Orvane Ubuntu ARM64');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane_chatEnabled')), 'true');
    await page.locator('.toast.info', { hasText: 'Chat IA reactive' }).waitFor();
    await page.fill('#chatInput', '');
    await page.click('#chatHeader');
  });

  await step('the containers screen: a card per container, figures by exact name', async () => {
    await page.click('.nav-btn[data-tab=containers]');
    await page.waitForSelector('.ctr-card');
    const list = await api('/api/containers');
    const cards = await page.locator('.ctr-card').evaluateAll((cs) => cs.map((c) => c.dataset.name));
    assert.deepEqual(cards, list.map((c) => c.name));
    // web.1 and web_1 both get their own figures.
    for (const name of ['web.1', 'web_1']) {
      await page.waitForFunction((n) => {
        const card = [...document.querySelectorAll('.ctr-card')].find((c) => c.dataset.name === n);
        return card && card.querySelector('.ctr-io span:last-child').textContent !== 'PIDs: --';
      }, name, { timeout: 20000 });
    }
    const card = page.locator('.ctr-card[data-name=web_1]');
    assert.equal(await card.locator('.badge').textContent(), 'RUNNING');
    assert.match(await card.locator('.gauge-cpu .gauge-text').textContent(), /^\d+\.\d%$/);
    assert.match(await card.locator('.gauge-mem .gauge-detail').textContent(), /B$/);
  });

  await step('the certificate tab: the proxy, its root, a renewal', async () => {
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-stab=cert]');
    await waitText('#certCaddy', 'Running');
    assert.match(await text('#certInfo'), /^subject=.*\nnotBefore=.*\nnotAfter=/);
    docker('rm -f caddy');
    await page.click('#certRenewBtn');
    assert.equal(await page.locator('#certRenewBtn').isDisabled(), true);
    await page.waitForSelector('#certLog div.ok', { timeout: 60000 });
    assert.deepEqual(await page.locator('#certLog div').evaluateAll((ds) => ds.map((d) => d.className + ' ' + d.textContent)), [
      'warn [WARN] Arret de Caddy: ', 'ok [OK] Suppression PKI', 'warn [WARN] Demarrage de Caddy: ',
      'warn [WARN] Extraction du certificat CA (Caddy peut avoir besoin de quelques secondes)']);
    assert.equal(await text('#certRenewBtn'), 'Renew');
    await waitText('#certCaddy', 'Stopped');
    assert.equal(await text('#certInfo'), 'No root certificate found');
    await page.click('#settingsModal .modal-x');
  });

  await step('the speech screen: status, a file, a transcription, copy and download', async () => {
    await page.click('.nav-btn[data-tab=whisper]');
    await waitText('#whisperStatusText', 'Whisper ASR en ligne - 2 modeles disponibles');
    assert.equal(await page.locator('#transcribeBtn').isDisabled(), true);
    await page.setInputFiles('#whisperFile', { name: 'dictee.wav', mimeType: 'audio/wav', buffer: Buffer.alloc(3000, 7) });
    assert.equal(await text('#fileName'), 'dictee.wav');
    assert.equal(await text('#fileSize'), '2.9 Ko');
    await page.selectOption('#whisperLanguage', 'fr');
    await page.click('#transcribeBtn');
    await waitText('#whisperProgressText', /^Transcription terminee en \d+\.\ds$/);
    assert.deepEqual(await page.locator('#whisperText .segment').allTextContents(), ['[00:00 - 01:05] Bonjour', '[01:05 - 01:10] <b>tout</b> le monde']);
    assert.match(await text('#whisperFacts'), /^Duree de traitement : \d+\.\ds \u00b7 Modele : faster-whisper-large-v3 \u00b7 Langue : fr \u00b7 Duree audio : 70\.0s$/);
    const uploads = (await (await fetch(speechDouble + '/__double/requests')).json()).requests;
    assert.equal(uploads.at(-1).outcome, 'completed');
    assert.match(uploads.at(-1).content_type, /^multipart\/form-data; boundary=/);
    const [json] = await Promise.all([page.waitForEvent('download'), page.click('#downloadResultBtn')]);
    assert.equal(json.suggestedFilename(), 'transcription.txt');
    assert.equal(readFileSync(await json.path(), 'utf8'), 'Bonjour <b>tout</b> le monde');
    await page.click('#copyResultBtn');
    await waitText('#copyResultBtn', 'Copie !');

    await page.selectOption('#whisperFormat', 'srt');
    await fetch(speechDouble + '/__double/scenario', { method: 'PUT', body: JSON.stringify({ content_type: 'text/plain', body: '1\n00:00:00,000 --> 00:00:02,000\nBonjour\n' }) });
    await page.click('#transcribeBtn');
    await waitText('#whisperProgressText', /^Transcription terminee/);
    assert.equal(await text('#whisperText pre'), '1\n00:00:00,000 --> 00:00:02,000\nBonjour\n');
    const [srt] = await Promise.all([page.waitForEvent('download'), page.click('#downloadResultBtn')]);
    assert.equal(srt.suggestedFilename(), 'transcription.srt');

    await fetch(speechDouble + '/__double/scenario', { method: 'PUT', body: JSON.stringify({ status: 400, content_type: 'text/plain', body: 'bad model' }) });
    await page.click('#transcribeBtn');
    await waitText('#whisperProgressText', 'Erreur : Erreur 400: bad model');
    assert.match(await page.getAttribute('#whisperBar', 'class'), /failed/);
    await page.click('#clearFileBtn');
    assert.equal(await page.locator('#transcribeBtn').isDisabled(), true);
  });

  // The next steps share a page whose transcriptions and renewals wait for
  // the step to answer them.
  let live;
  const transcribe = holder();
  const renew = holder();
  const showLanguage = async (p, lang) => {
    await p.click('#settingsBtn');
    await p.click('.settings-tab[data-stab=general]');
    await p.selectOption('#languageSelect', lang);
    await p.waitForFunction((l) => document.documentElement.lang === l, lang);
    await p.click('#settingsModal .modal-x');
  };

  await step('the speech status stays when the settings of the system are first shown', async () => {
    live = await freshPage(t, { '/api/whisper/transcribe': transcribe.handler, '/api/system/cert/renew': renew.handler });
    await live.click('.nav-btn[data-tab=whisper]');
    await live.waitForSelector('#whisperDot.green, #whisperDot.red', { state: 'attached' });
    const status = await live.textContent('#whisperStatusText');
    assert.notEqual(status, 'Checking the service...');
    await live.click('#settingsBtn');
    await live.click('.settings-tab[data-stab=systemes]');
    await live.waitForSelector('#sysSettings .sys-field');
    await live.click('#settingsModal .modal-x');
    assert.equal(await live.textContent('#whisperStatusText'), status);
  });

  await step('a transcription under way keeps its label when the language changes', async () => {
    await live.setInputFiles('#whisperFile', { name: 'dictee.wav', mimeType: 'audio/wav', buffer: Buffer.alloc(100, 7) });
    await live.click('#transcribeBtn');
    await transcribe.count(1);
    assert.equal(await live.textContent('#transcribeBtn'), 'Transcription en cours...');
    await showLanguage(live, 'fr');
    assert.equal(await live.textContent('#transcribeBtn'), 'Transcription en cours...');
    await transcribe.answer(0, { text: 'Bonjour' });
    await waitTextIn(live, '#whisperProgressText', /^Transcription terminee/);
    assert.equal(await live.textContent('#transcribeBtn'), 'Transcrire');
  });

  await step('"Copie !" stays its time when the language changes', async () => {
    // The language changes in the same moment the label appears.
    const during = await live.evaluate(() => new Promise((resolve) => {
      const btn = document.getElementById('copyResultBtn');
      const select = document.getElementById('languageSelect');
      new MutationObserver((_, observer) => {
        if (btn.textContent !== 'Copie !') return;
        observer.disconnect();
        select.value = 'es';
        select.dispatchEvent(new Event('change'));
        resolve(btn.textContent);
      }).observe(btn, { childList: true, characterData: true, subtree: true });
      btn.click();
    }));
    assert.equal(during, 'Copie !');
    await waitTextIn(live, '#copyResultBtn', 'Copiar');  // then its label, in the new language
  });

  await step('a renewal under way keeps its label when the language changes', async () => {
    await live.click('#settingsBtn');
    await live.click('.settings-tab[data-stab=cert]');
    await live.click('#certRenewBtn');
    await renew.count(1);
    assert.equal(await live.textContent('#certRenewBtn'), 'Cargando...');
    await live.click('.settings-tab[data-stab=general]');
    await live.selectOption('#languageSelect', 'en');
    await live.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await live.textContent('#certRenewBtn'), 'Cargando...');
    await renew.answer(0, { logs: ['[OK] Suppression PKI'] });
    await waitTextIn(live, '#certRenewBtn', 'Renew');
    await live.click('#settingsModal .modal-x');
    await live.close();
  });

  await step('the uninstall dialog of a catalogue service: its volumes, kept unless asked with the name typed', async () => {
    const volumes = () => docker("volume ls -q --filter name=nextcloud --filter name=grafana").split('\n').filter(Boolean).sort();
    assert.deepEqual(volumes(), ['grafana-data', 'nextcloud-data', 'nextcloud-html']);
    await showApps();
    // Left unticked: the container goes, its data stay.
    await (await appRow('grafana')).locator('button[title=Desinstaller]').click();
    await page.waitForSelector('#confirmModal:not(.hidden)');
    assert.equal(await text('#removeDataVolumes'), 'grafana-data');
    assert.equal(await page.isChecked('#removeDataBox'), false);
    assert.equal(await page.locator('#removeDataName').isVisible(), false);
    await page.click('#confirmOkBtn');
    await page.locator('.toast.success', { hasText: 'grafana desinstalle avec succes' }).waitFor();
    assert.deepEqual(volumes(), ['grafana-data', 'nextcloud-data', 'nextcloud-html']);

    // Ticked: the name must be typed before anything can go.
    await (await appRow('nextcloud')).locator('button[title=Desinstaller]').click();
    await page.waitForSelector('#confirmModal:not(.hidden)');
    assert.equal(await text('#removeDataVolumes'), 'nextcloud-html, nextcloud-data');
    await page.check('#removeDataBox');
    assert.equal(await page.locator('#confirmOkBtn').isDisabled(), true);
    await page.fill('#removeDataName', 'nextclou');
    assert.equal(await page.locator('#confirmOkBtn').isDisabled(), true);
    await page.fill('#removeDataName', 'nextcloud');
    assert.equal(await page.locator('#confirmOkBtn').isDisabled(), false);
    await page.click('#confirmOkBtn');
    await page.locator('.toast.success', { hasText: 'nextcloud desinstalle avec succes' }).waitFor();
    assert.deepEqual(volumes(), ['grafana-data']);
    // The next question starts over, its button enabled.
    await (await appRow('web.1')).locator('button[title=Desinstaller]').click();
    await page.waitForSelector('#confirmModal:not(.hidden)');
    assert.equal(await page.locator('#removeDataBox').count(), 0);
    assert.equal(await page.locator('#confirmOkBtn').isDisabled(), false);
    await page.click('#confirmCancelBtn');
  });

  await step('the model-server diagnostic is asked one request at a time', async (st) => {
    const diag = holder();
    const p = await freshPage(st, { '/api/ollama/diagnostic': diag.handler });
    await diag.count(1);  // the first, at start
    await p.click('#refreshOllamaBtn');
    await p.click('#refreshOllamaBtn');
    await p.evaluate(() => fetch('/health'));  // what the clicks sent has been seen
    assert.equal(diag.most, 1);
    await diag.answer(0, { timestamp: 'premiere' });
    // The refresh asked meanwhile goes out once the answer is in.
    await diag.answer(1, { timestamp: 'seconde' });
    await waitTextIn(p, '#diagFooter', 'Derniere mise a jour : seconde');
    assert.equal(diag.most, 1);
  });

  await step('missing and fractional values show as "--" and whole percentages', async (st) => {
    let booting = true;
    const p = await freshPage(st, {
      '/api/bootstrap/status': (r) => r.fulfill({ json: booting
        ? { running: true, step: 'Installation', detail: '', progress: 33.3333 }
        : { running: false, step: 'Termine', detail: '', progress: 100 } }),
      '/api/system/info': (r) => r.fulfill({ json: { hostname: 'stub', cpu: { model: 'Grace',
        clusters: [{ name: 'Cortex-X925', cores: 10, maxFreqMHz: 3900 }, { name: 'Cortex-A725' }, {}] } } }),
      '/api/containers': (r) => r.fulfill({ json: [{ state: 'running', image: 'alpine' }] }),
      '/api/containers/stats': (r) => r.fulfill({ json: [] }),
      '/api/chat/models': (r) => r.fulfill({ json: { models: [{ name: 'mistral:7b' }, { size: 5 }], current: 'mistral:7b' } }),
      '/api/whisper/transcribe': (r) => r.fulfill({ json: { text: 'Bonjour', duration: 'inconnue' } }),
    });
    await p.waitForSelector('#bootstrapOverlay:not(.hidden)');
    assert.equal(await p.textContent('#bootstrapPercent'), '33%');
    booting = false;
    await p.waitForSelector('#bootstrapOverlay', { state: 'hidden' });

    const clusters = await p.locator('.sys-card[data-card=cpu] dt').evaluateAll((dts) => dts
      .filter((dt) => dt.textContent.startsWith('Cluster')).map((dt) => dt.nextElementSibling.textContent));
    assert.deepEqual(clusters, ['Cortex-X925 (10 coeurs, 3900 MHz)', 'Cortex-A725 (-- coeurs, -- MHz)', '--']);

    await p.click('.nav-btn[data-tab=containers]');
    assert.equal(await p.textContent('.ctr-card .ctr-name'), '--');

    await p.click('#settingsBtn');
    await p.click('.settings-tab[data-stab=options]');
    await p.waitForSelector('.model-item');
    assert.deepEqual(await p.locator('#modelSelect option').allTextContents(), ['mistral:7b']);
    await p.click('#settingsModal .modal-x');

    await p.click('.nav-btn[data-tab=whisper]');
    await p.setInputFiles('#whisperFile', { name: 'dictee.wav', mimeType: 'audio/wav', buffer: Buffer.alloc(100, 7) });
    await p.click('#transcribeBtn');
    await waitTextIn(p, '#whisperProgressText', /^Transcription terminee/);
    assert.match(await p.textContent('#whisperFacts'), / \u00b7 Duree audio : --$/);
    const shown = await p.evaluate(() => document.body.textContent);
    assert.doesNotMatch(shown, /undefined|NaN/);
  });

  await step('a phone-sized window keeps every screen usable', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const fits = async (what) => {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, what + ' is ' + overflow + ' px too wide');
    };
    // Measured in the page in one go: a list that is rebuilt meanwhile
    // (the containers' cards) cannot leave a detached element.
    const within = async (sel) => {
      const box = await (await page.waitForFunction((s) => {
        const e = document.querySelector(s);
        const r = e && e.getBoundingClientRect();
        return r && r.width > 0 ? { x: r.left, width: r.width } : null;
      }, sel)).jsonValue();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, sel + ' ' + JSON.stringify(box));
    };
    const screens = {
      system: ['#modeExpertBtn', '#refreshSystemBtn', '.sys-card-head', '#pullBtn'],
      containers: ['.ctr-card', '#refreshContainersBtn'],
      apps: ['#openInstallBtn', '.app-group-head', '#appDetail .subtab'],
      whisper: ['#dropzone', '#whisperFormat', '#transcribeBtn'],
      about: ['.about-table', '.about-logo'],
    };
    for (const [tab, controls] of Object.entries(screens)) {
      const button = page.locator(`.nav-btn[data-tab=${tab}]`);
      await button.scrollIntoViewIfNeeded();
      await button.click();
      await page.waitForSelector('#tab-' + tab + '.active');
      if (tab === 'containers') await page.waitForSelector('.ctr-card');
      await fits(tab);
      for (const c of controls) await within(c);
      await page.screenshot({ path: screenshotPath('phone-' + tab + '.png'), fullPage: true });
    }
    await page.click('#chatHeader');
    await within('#chatSendBtn');
    await within('#chatInput');
    await page.screenshot({ path: screenshotPath('phone-chat.png') });
    await page.click('#chatHeader');
    await page.click('#settingsBtn');
    await page.locator('.settings-tab[data-stab=cert]').scrollIntoViewIfNeeded();
    await page.click('.settings-tab[data-stab=cert]');
    await within('#certRenewBtn');
    await within('#settingsModal .modal-x');
    await fits('settings');
    await page.screenshot({ path: screenshotPath('phone-settings.png') });
    await page.click('#settingsModal .modal-x');
    await page.setViewportSize({ width: 1100, height: 900 });
  });

  await step('screenshots of every screen in two themes', async () => {
    const chooseTheme = async (theme) => {
      await page.click('#settingsBtn');
      await page.click('.settings-tab[data-stab=theme]');
      await page.click(`.theme-card[data-theme=${theme}]`);
      await page.click('#settingsModal .modal-x');
    };
    for (const theme of ['default', 'latte']) {
      await chooseTheme(theme);
      for (const tab of ['system', 'containers', 'apps', 'whisper', 'about']) {
        if (tab === 'apps') {
          await showApps();
          await (await appRow('ollama')).click();
        } else {
          await page.click(`.nav-btn[data-tab=${tab}]`);
        }
        if (tab === 'containers') await page.waitForSelector('.ctr-card');
        await page.screenshot({ path: screenshotPath(theme + '-' + tab + '.png'), fullPage: true });
      }
      await page.click('.nav-btn[data-tab=system]');
      await page.click('#chatHeader');
      await page.screenshot({ path: screenshotPath(theme + '-chat.png') });
      await page.click('#chatHeader');
      await page.click('#settingsBtn');
      await page.click('.settings-tab[data-stab=systemes]');
      await page.screenshot({ path: screenshotPath(theme + '-settings.png') });
      await page.click('#settingsModal .modal-x');
    }
    await chooseTheme('default');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(outside, []);  // every screen shown, nothing fetched elsewhere
  });

  await step('the web terminal window opens on port 8888, stays inside the window and closes', async () => {
    await page.click('#modeExpertBtn');
    await page.click('#sshTerminalBtn:not(.hidden)');
    const host = new URL(url).hostname;
    assert.equal(await page.getAttribute('#terminalFrame', 'src'), `http://${host}:8888/?hostname=127.0.0.1&username=${sshUser}&port=22`);
    const title = await page.locator('#terminalTitle span').boundingBox();
    await page.mouse.move(title.x + 5, title.y + 5);
    await page.mouse.down();
    await page.mouse.move(5000, 5000, { steps: 4 });
    await page.mouse.up();
    const box = await page.locator('#terminalWindow').boundingBox();
    assert.equal(Math.round(box.x), 1100 - 100);
    assert.equal(Math.round(box.y), 900 - 50);
    await page.evaluate(() => { const w = document.getElementById('terminalWindow'); w.style.left = '10px'; w.style.top = '10px'; });
    const g = await page.locator('#terminalResize').boundingBox();
    await page.mouse.move(g.x + 4, g.y + 4);
    await page.mouse.down();
    await page.mouse.move(20, 20, { steps: 4 });
    await page.mouse.up();
    const small = await page.locator('#terminalWindow').boundingBox();
    assert.deepEqual([Math.round(small.width), Math.round(small.height)], [400, 250]);
    await page.click('#terminalX');
    assert.equal(await page.locator('#terminalWindow').isHidden(), true);
    assert.equal(await page.getAttribute('#terminalFrame', 'src'), 'about:blank');
    await page.click('#modeDummyBtn');
  });

  await step('the container figures are asked every 3 s while the tab is shown, never after', async () => {
    // Last of all: the clock, once installed, holds the timers of every page
    // of the browser.
    const clocked = await context.newPage();
    const start = Date.now();
    await clocked.clock.install({ time: start });
    const asked = [];
    clocked.on('request', (r) => { if (new URL(r.url()).pathname === '/api/containers/stats') asked.push(r.url()); });
    const answered = () => clocked.waitForResponse((r) => new URL(r.url()).pathname === '/api/containers/stats', { timeout: 20000 });
    await clocked.goto(url);
    await clocked.waitForSelector('#systemCards .sys-card');
    await clocked.clock.pauseAt(start + 60000);  // from here on, time moves only when told
    const first = answered();
    await clocked.click('.nav-btn[data-tab=containers]');
    await first;
    assert.equal(asked.length, 1);
    await clocked.clock.runFor(2900);
    assert.equal(asked.length, 1);
    for (let i = 2; i <= 3; i++) {
      const next = answered();
      await clocked.clock.runFor(3000);
      await next;
      assert.equal(asked.length, i);
    }
    await clocked.click('.nav-btn[data-tab=system]');
    await clocked.clock.runFor(15000);
    // Requests are seen in the order sent: one sent after the timers ran
    // comes after any usage request they made.
    await Promise.all([clocked.waitForRequest((r) => new URL(r.url()).pathname === '/health'),
      clocked.evaluate(() => fetch('/health'))]);
    assert.equal(asked.length, 3);
    await clocked.close();
  });

  await step('the frame paints, and the live figures are asked first; inventory, discovery and diagnostic after them or after 300 ms', async () => {
    // The clock of the step above still holds the timers of new pages: no
    // 300 ms pass unless told.
    const later = ['/api/system/info', '/api/apps', '/api/ollama/diagnostic'];
    for (const figuresArrive of [true, false]) {
      const p = await context.newPage();
      const asked = [];
      p.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/')) asked.push(u.pathname); });
      const allLater = new Promise((resolve) => p.on('request', () => { if (later.every((x) => asked.includes(x))) resolve(); }));
      const waiting = [];  // every API request but the sign-in probe waits until released
      await p.route((u) => u.pathname.startsWith('/api/') && u.pathname !== '/api/auth/session', (route) => waiting.push(route));
      const figuresAsked = p.waitForRequest((r) => new URL(r.url()).pathname === '/api/system/stats');
      // The mode is the last of the cheap requests, sent in the same turn as
      // the 300 ms wait starts: the clock may run once it is seen.
      const started = p.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat/mode');
      await p.goto(url);
      await p.evaluate(() => new Promise((resolve) => new PerformanceObserver((list, observer) => {
        if (list.getEntriesByName('first-paint').length === 0) return;
        observer.disconnect();
        resolve();
      }).observe({ type: 'paint', buffered: true })));  // painted with no answer in
      await figuresAsked;  // with the page itself (its preload), answered once released
      await started;  // the page started once sign-in answered (off: 404)
      await p.evaluate(() => fetch('/health'));  // what the start sent has been seen
      // (The order in which the browser reports requests sent together is
      // not the order of the calls: the check is on what waits.)
      assert.ok(asked.includes('/api/system/stats'), asked.join(' '));
      assert.deepEqual(asked.filter((x) => later.includes(x)), []);
      if (figuresArrive) {
        await waiting.find((r) => new URL(r.request().url()).pathname === '/api/system/stats').continue();
      } else {
        await p.clock.runFor(299);
        await p.evaluate(() => fetch('/health'));
        assert.deepEqual(asked.filter((x) => later.includes(x)), []);
        await p.clock.runFor(1);
      }
      await allLater;
      await p.close();
    }
  });
});
