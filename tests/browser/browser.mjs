// Launches Debian's Chromium through Playwright for the project's page tests:
// headless, no sandbox (tests run as root), nothing reaching the network
// beyond the page under test, and a fresh profile folder removed at close.
import { chromium } from 'playwright-core';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'orvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ORVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Where screenshots go (a folder of the build tree), created on demand.
export function screenshotPath(name) {
  const dir = process.env.ORVANE_SCREENSHOTS;
  if (!dir) throw new Error('ORVANE_SCREENSHOTS is not set');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}
