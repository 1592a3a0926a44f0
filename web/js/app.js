// Orvane Manager dashboard, the page's entry module: it sets up the shell
// and the screens and starts them in order. Nothing is asked of the
// manager but the session before the caller is signed in (when the manager
// signs its callers in: core/session.js). The frame is painted while that
// answer travels; the live figures are asked next, and the screens are set
// up while they travel. The inventory, the application discovery (list
// and quick links) and the model-server diagnostic follow once the first
// figures are in, or after 300 ms, so that they do not compete with them on
// a busy machine.
//
// Layout: core/ holds the shared modules (API calls, translations, browser
// settings, themes, dialogs, the start-up overlay, quick links, the page's
// events), screens/ one module per screen. A screen imports shared modules
// only; screens reach each other through core/events.js.
//
// Every text that comes from the manager, another service or the user
// reaches the page as plain text (textContent) or through escapeHtml;
// listeners are attached from the modules, and commands and names stay in
// script data, never in markup that the browser would run.
import { sleep } from './core/dom.js';
import { loadInstallation } from './core/api.js';
import { initLanguage } from './core/i18n.js';
import { initTheme } from './core/themes.js';
import { setupDialogs, setupPasswordEnter } from './core/dialogs.js';
import { checkBootstrap } from './core/overlay.js';
import { buildQuickLinks } from './core/quicklinks.js';
import { setupNav } from './core/nav.js';
import { setupSettingsDialog } from './core/settings-dialog.js';
import { askSession, setupSession, startSession } from './core/session.js';
import { showCompliment } from './core/compliment.js';
import { loadMode, loadSystemInfo, setupSystem, startLiveStats } from './screens/system.js';
import { checkOllamaStatus, restoreDefaultModel, setupModelServer, startOllamaDiag } from './screens/model-server.js';
import { applyChatVisibility, setupAssistant } from './screens/assistant.js';
import { setupDropzone, setupSpeech } from './screens/speech.js';
import { loadApps, setupApplications } from './screens/applications.js';
import { setupContainers } from './screens/containers.js';
import { setupAbout } from './screens/about.js';
import { setupAccess } from './screens/access.js';

// How long the heavier first requests wait for the first live figures.
const FIRST_FIGURES_WAIT_MS = 300;

async function start() {
  // Whether the caller is signed in is the one thing asked before all else;
  // the frame is set up while the answer travels.
  const session = askSession();
  setupSession();

  // The frame as the browser's settings say, painted before any other
  // request (a language other than English is its table's module first).
  initTheme();
  applyChatVisibility();
  await initLanguage();

  // Signed in, or sign-in off; the polls below start only then, the live
  // figures first.
  await startSession(session);
  const firstFigures = startLiveStats();

  // The screens' listeners, while the first figures travel; those of the
  // screens run in this order on shared events (the end of the bootstrap
  // reloads the inventory, then the applications, then the model server's
  // status).
  setupNav();
  setupDialogs();
  setupSettingsDialog();
  setupSystem();
  setupApplications();
  setupModelServer();
  setupAssistant();
  setupSpeech();
  setupContainers();
  setupAbout();
  setupAccess();
  setupPasswordEnter();
  setupDropzone();

  // Then the cheap requests.
  checkBootstrap();
  loadInstallation();
  checkOllamaStatus();
  loadMode();
  restoreDefaultModel();
  Promise.race([firstFigures, sleep(FIRST_FIGURES_WAIT_MS)]).then(() => {
    loadSystemInfo();
    loadApps();
    buildQuickLinks();
    startOllamaDiag();
  });

  showCompliment();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
