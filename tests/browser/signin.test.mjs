// Sign-in in Chromium against the real manager (test build, sign-in on)
// that tests/dashboard/signin_test.cpp starts with a real sshd: the
// sign-in screen in the five languages, a refusal, signing in and out, the
// tokens of the "Acces" tab, the screen coming back when the session ends
// (ended on the manager's side, and by its time limit on a second manager
// whose sessions last a few seconds), with the page kept as it was and its
// polls going on afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, screenshotPath } from './browser.mjs';
import { EN } from '../../web/js/core/translations.js';
import { TABLE as FR } from '../../web/js/core/translations-fr.js';
import { TABLE as ES } from '../../web/js/core/translations-es.js';
import { TABLE as RU } from '../../web/js/core/translations-ru.js';
import { TABLE as ZH } from '../../web/js/core/translations-zh.js';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set');
  return v;
};
const url = env('ORVANE_DASHBOARD_URL');
const briefUrl = env('ORVANE_BRIEF_URL');  // sessions end a few seconds after sign-in
const user = env('ORVANE_SSH_USER');
const password = env('ORVANE_SSH_PASSWORD');
const I18N = { en: EN, fr: FR, es: ES, ru: RU, zh: ZH };
const fr = I18N.fr;

const pathOf = (u) => new URL(u).pathname;

test('sign-in', async (t) => {
  const { context, close } = await launch();
  t.after(close);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const asked = [];
  page.on('request', (r) => { if (pathOf(r.url()).startsWith('/api/')) asked.push(pathOf(r.url())); });
  const step = (name, fn) => t.test(name, { timeout: 120000 }, fn);
  const text = (sel) => page.locator(sel).textContent();
  const signIn = async (p, pass) => {
    await p.fill('#signinUser', user);
    await p.fill('#signinPassword', pass);
    await p.click('#signinBtn');
  };
  const sessionCookie = async (origin) => (await context.cookies(origin)).find((c) => c.name === 'orvane_session');

  await step('before sign-in: the sign-in screen in each language, and nothing asked but the session and the refused early figures', async () => {
    await page.goto(url);
    await page.evaluate(() => {
      localStorage.setItem('orvane_language', '"fr"');
      // The compliment pop-up of each load would cover the header's buttons.
      localStorage.setItem('orvane_complimentEnabled', 'false');
    });
    asked.length = 0;
    // The page's preload of the live figures goes out with the page; the
    // manager refuses it before anything runs.
    const early = page.waitForResponse((r) => pathOf(r.url()) === '/api/system/stats');
    await page.reload();
    await page.waitForSelector('#signinScreen:not(.hidden)');
    await page.waitForLoadState('networkidle');
    assert.deepEqual(asked.slice().sort(), ['/api/auth/session', '/api/system/stats']);
    assert.equal((await early).status(), 401);
    assert.equal(await text('#signinBtn'), fr.signinButton);
    assert.equal(await page.inputValue('#signinUser'), '');
    // Not offered to the browser's password manager: the page's own marks.
    assert.equal(await page.getAttribute('#signinPassword', 'type'), 'password');
    assert.equal(await page.getAttribute('#signinPassword', 'autocomplete'), 'off');
    assert.equal(await page.getAttribute('#signinForm', 'autocomplete'), 'off');
    assert.equal(await page.locator('#accountBox').isHidden(), true);
    for (const lang of ['en', 'es', 'ru', 'zh', 'fr']) {
      await page.selectOption('#signinLanguage', lang);
      // The language changes once its table has come.
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      assert.equal(await text('#signinBtn'), I18N[lang].signinButton, lang);
      assert.equal(await text('#signinTitle'), I18N[lang].signinTitle, lang);
      assert.equal(await text('#signinScreen [data-i18n=signinAccount]'), I18N[lang].signinAccount, lang);
    }
    await page.screenshot({ path: screenshotPath('signin.png') });
    asked.length = 0;
  });

  await step('a wrong password is refused on the screen', async () => {
    await signIn(page, 'not-the-password');
    await page.waitForSelector('#signinError:not(.hidden)');
    assert.equal(await text('#signinError'), fr.signinWrong);
    assert.equal(await page.inputValue('#signinPassword'), '');
    assert.equal(await page.locator('#signinScreen').isHidden(), false);
    assert.deepEqual(asked.filter((p) => !p.startsWith('/api/auth/')), []);
  });

  await step('signing in: the account and Se deconnecter in the header, the polls start, the account is remembered', async () => {
    const figures = page.waitForResponse((r) => pathOf(r.url()) === '/api/system/stats' && r.status() === 200);
    await signIn(page, password);
    await page.waitForSelector('#signinScreen', { state: 'hidden' });
    await figures;
    assert.equal(await text('#accountName'), user);
    assert.equal(await text('#signoutBtn'), fr.signout);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane_account')), JSON.stringify(user));
    assert.equal(await page.inputValue('#signinPassword'), '');
    await page.waitForSelector('#systemCards .sys-card');
    // The figures refused before sign-in are asked again at once, not left
    // to the next round (the inventory waits for them).
    const order = asked.filter((p) => p === '/api/system/stats' || p === '/api/system/info');
    assert.deepEqual(order.slice(0, 2), ['/api/system/stats', '/api/system/info']);
  });

  await step('the Acces tab: a new token shown once with its copy button, listed, used, revoked', async () => {
    await page.click('#settingsBtn');
    await page.click('[data-stab=access]');
    await page.waitForSelector('#tokenList p.muted');
    assert.equal(await text('#tokenList'), fr.noTokens);
    await page.fill('#tokenNameInput', 'supervision');
    await page.click('#newTokenBtn');
    await page.waitForSelector('#newTokenBox:not(.hidden)');
    const token = await text('#newTokenValue');
    assert.match(token, /^orv_[0-9a-f]{64}$/);
    await page.click('#copyTokenBtn');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
    const row = page.locator('#tokenList tr[data-token=supervision]');
    await row.waitFor();
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], 'supervision');
    assert.notEqual(cells[1], '');
    assert.equal(cells[2], fr.never);

    // A script's use shows as its last use.
    const used = await fetch(new URL('/api/system/stats', url), { headers: { Authorization: 'Bearer ' + token } });
    assert.equal(used.status, 200);
    await page.click('[data-stab=general]');
    await page.click('[data-stab=access]');
    await page.waitForFunction(() => {
      const cell = document.querySelector('#tokenList tr[data-token=supervision] td:nth-child(3)');
      return cell && cell.textContent !== 'jamais';
    });
    // Shown once: the dialog opened again no longer holds it.
    await page.keyboard.press('Escape');
    await page.click('#settingsBtn');
    assert.equal(await page.locator('#newTokenBox').isHidden(), true);
    assert.equal(await text('#newTokenValue'), '');

    await page.click('[data-stab=access]');
    await row.locator('button').click();
    await page.click('#confirmOkBtn');
    await page.waitForSelector('#tokenList p.muted');
    const refused = await fetch(new URL('/api/system/stats', url), { headers: { Authorization: 'Bearer ' + token } });
    assert.equal(refused.status, 401);
    await page.keyboard.press('Escape');
  });

  await step('a session ended on the manager brings the sign-in screen back over the page, which is kept and goes on', async () => {
    await page.fill('#pullInput', 'llama3:8b');
    const cookie = await sessionCookie(url);
    assert.ok(cookie);
    const out = await fetch(new URL('/api/auth/logout', url), { method: 'POST', headers: { Cookie: 'orvane_session=' + cookie.value } });
    assert.equal(out.status, 200);
    // The next poll is refused: the screen comes back, the account filled in.
    await page.waitForSelector('#signinScreen:not(.hidden)', { timeout: 30000 });
    assert.equal(await text('#signinError'), fr.signinExpired);
    assert.equal(await page.inputValue('#signinUser'), user);
    // Nothing is asked while signed out but what was already waiting.
    const figures = page.waitForResponse((r) => pathOf(r.url()) === '/api/system/stats' && r.status() === 200, { timeout: 30000 });
    await page.fill('#signinPassword', password);
    await page.click('#signinBtn');
    await page.waitForSelector('#signinScreen', { state: 'hidden' });
    await figures;
    assert.equal(await page.inputValue('#pullInput'), 'llama3:8b');
    assert.equal(await page.locator('#tab-system').isVisible(), true);
    assert.equal(await text('#accountName'), user);
  });

  await step('signing out: the sign-in screen, the session gone, the account remembered', async () => {
    await page.click('#signoutBtn');
    await page.waitForSelector('#signinScreen:not(.hidden)');
    assert.equal(await page.inputValue('#signinUser'), user);
    assert.equal(await text('#signinError'), '');
    assert.equal(await sessionCookie(url), undefined);
    assert.equal(await page.locator('#accountBox').isHidden(), true);
  });

  await step('a session past its time limit: the sign-in screen comes back by itself', async () => {
    const brief = await context.newPage();
    await brief.goto(briefUrl);
    await brief.waitForSelector('#signinScreen:not(.hidden)');
    await brief.fill('#signinUser', user);
    await brief.fill('#signinPassword', password);
    await brief.click('#signinBtn');
    await brief.waitForSelector('#signinScreen', { state: 'hidden' });
    await brief.waitForSelector('#signinScreen:not(.hidden)', { timeout: 60000 });
    assert.equal(await brief.locator('#signinError').textContent(), I18N.en.signinExpired);
    await brief.close();
  });

  assert.deepEqual(errors, []);
});
