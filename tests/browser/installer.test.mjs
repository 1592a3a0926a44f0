// The installer's page in Chromium against a running installer whose
// workstation is a real sshd with fake docker and curl and a model-server
// double (set up by tests/installer/browser_test.cpp, which passes the
// addresses in the environment).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launch, screenshotPath } from './browser.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set');
  return v;
};
const url = env('ORVANE_INSTALLER_URL');
const sshPort = env('ORVANE_SSH_PORT');
const user = env('ORVANE_SSH_USER');
const password = env('ORVANE_SSH_PASSWORD');
const dest = env('ORVANE_DEST');
const fakes = env('ORVANE_FAKES');  // steering files of the fake tools
const steer = (name, on) => {
  const path = join(fakes, name);
  if (on) writeFileSync(path, ''); else rmSync(path, { force: true });
};

test('installer page', async (t) => {
  const { context, close } = await launch();
  t.after(close);
  const page = await context.newPage();
  const apiCalls = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiCalls.push(r.url()); });
  await page.goto(url);

  await t.test('opens on step 1 with steps 2 to 4 locked', async () => {
    assert.equal(await page.title(), 'Orvane Manager - Installateur');
    assert.match(await page.locator('#step1').getAttribute('class'), /active/);
    for (const n of [2, 3, 4]) {
      assert.match(await page.locator('#step' + n).getAttribute('class'), /disabled/);
    }
    assert.equal(await page.locator('#currentStep').textContent(), 'En attente...');
    await page.screenshot({ path: screenshotPath('installer-1-start.png'), fullPage: true });
  });

  await t.test('an empty field stops the test in the page', async () => {
    await page.fill('#host', '127.0.0.1');
    await page.fill('#port', sshPort);
    await page.fill('#user', user);
    await page.fill('#password', '');
    await page.click('#testBtn');
    assert.equal(await page.locator('#testStatus').textContent(), 'Tous les champs sont requis');
    assert.deepEqual(apiCalls, []);
  });

  await t.test('a wrong password shows the error and keeps the form', async () => {
    await page.fill('#password', 'wrong-password');
    await page.click('#testBtn');
    await page.waitForFunction(() => document.querySelector('#testBtn').textContent === 'Tester la connexion');
    assert.match(await page.locator('#testStatus').textContent(), /^Connexion SSH echouee: authentification refusee/);
    assert.match(await page.locator('#testStatus').getAttribute('class'), /err/);
    assert.equal(await page.locator('#password').isDisabled(), false);
  });

  await t.test('a successful test locks the form and forgets the password', async () => {
    await page.fill('#password', password);
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => document.querySelector('#testBtn').textContent === 'Connecte');
    assert.match(await page.locator('#testStatus').textContent(), /^Connexion reussie - .+ \| Docker version 24\.0\.7/);
    assert.equal(await page.locator('#password').inputValue(), '');
    assert.equal(await page.locator('#password').getAttribute('placeholder'), '(chiffre en memoire)');
    for (const id of ['#host', '#port', '#user', '#password']) assert.equal(await page.locator(id).isDisabled(), true);
    assert.equal(await page.content().then((html) => html.includes(password)), false);
    // The default destination is out of the account's reach: the page says what to run.
    assert.match(await page.locator('#checks').textContent(), /sudo mkdir -p \/opt\/orvane-manager/);
    assert.match(await page.locator('#step1').getAttribute('class'), /done/);
    assert.match(await page.locator('#step2').getAttribute('class'), /active/);
    await page.screenshot({ path: screenshotPath('installer-2-connected.png'), fullPage: true });
  });

  await t.test('a failed installation offers to retry', async () => {
    steer('fail-build', true);
    await page.fill('#destDir', dest);
    await page.click('#installBtn');
    await page.waitForFunction(() => document.querySelector('#installBtn').textContent === 'Reessayer');
    steer('fail-build', false);
    assert.equal(await page.locator('#installBtn').isDisabled(), false);
    const errors = await page.locator('#log .error').allTextContents();
    assert.deepEqual(errors, ['Echec du build Docker: la commande s\'est terminee avec le code 1']);
    assert.match(await page.locator('#step3').getAttribute('class'), /active/);
  });

  await t.test('the installation streams every step to the end', async () => {
    await page.click('#installBtn');
    await page.waitForFunction(() => document.querySelector('#installBtn').textContent === 'Installation terminee', null, { timeout: 60000 });
    assert.equal(await page.locator('#percent').textContent(), '100%');
    assert.equal(await page.locator('#currentStep').textContent(), 'Installation terminee avec succes !');
    const log = await page.locator('#log div').allTextContents();
    assert.equal(log[0], 'Connexion SSH a 127.0.0.1...');
    assert.ok(log.includes('Step 2/2 : COPY . /app'));
    assert.equal(log.at(-1), 'Installation terminee avec succes !');
    assert.equal(await page.locator('#log .success').last().textContent(), 'Installation terminee avec succes !');
    assert.match(await page.locator('#step3').getAttribute('class'), /done/);
    assert.match(await page.locator('#step4').getAttribute('class'), /active/);
    await page.waitForSelector('.model');
    await page.screenshot({ path: screenshotPath('installer-3-installed.png'), fullPage: true });
  });

  await t.test('models show their state; downloads end installed or in error', async () => {
    const card = (name) => page.locator(`.model[data-name="${name}"]`);
    assert.equal(await page.locator('.model').count(), 10);
    assert.equal(await card('mistral:7b').locator('.action').textContent(), 'Installe');
    assert.match(await card('mistral:7b').getAttribute('class'), /installed/);
    assert.equal(await card('llama3.1:8b').locator('.action').textContent(), 'Installer');

    await card('gemma3:4b').locator('button').click();
    await page.waitForFunction(() => document.querySelector('.model[data-name="gemma3:4b"] .action').textContent === 'Installe');
    assert.match(await card('gemma3:4b').getAttribute('class'), /installed/);

    await card('qwen2.5:3b').locator('button').click();
    await page.waitForSelector('.model[data-name="qwen2.5:3b"] .small-err');
    assert.equal(await card('qwen2.5:3b').locator('.action').textContent(), 'max retries exceeded');
    assert.doesNotMatch(await card('qwen2.5:3b').getAttribute('class'), /installed/);
    await page.screenshot({ path: screenshotPath('installer-4-models.png'), fullPage: true });
  });

  await t.test('an event split across two chunks is read once, whole', async () => {
    const events = await page.evaluate(async () => {
      const enc = new TextEncoder();
      const parts = ['data: {"status":"pull', 'ing"}\n\ndata: {"a":1}\n', '\nnot an event\ndata: {broken\n\n'];
      const stream = new ReadableStream({ start(c) { for (const p of parts) c.enqueue(enc.encode(p)); c.close(); } });
      const got = [];
      await readEvents(new Response(stream), (e) => got.push(e));
      return got;
    });
    assert.deepEqual(events, [{ status: 'pulling' }, { a: 1 }]);
  });
});
