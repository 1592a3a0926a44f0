// Orvane Manager dashboard, the page's entry module: it sets up the shell
// and the screens and starts them in order. Nothing is asked of the
// manager but the session before the caller is signed in (when the manager
// signs its callers in: core/session.js), apart from the live figures that
// the page preloads, which the manager refuses to a caller not signed in
// before anything runs. The entry loads only what the frame and the
// session's question need, so that the frame is painted while the answer
// travels; the rest of the page (the other shared modules and the screens)
// is fetched meanwhile, the system screen's first, to show the preloaded
// figures. The inventory, the application discovery (list and quick links)
// and the model-server diagnostic follow once the first figures are in, or
// after 300 ms, so that they do not compete with them on a busy machine.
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
import { setupFrame } from './core/frame.js';
import { askSession, setupSession, startSession } from './core/session.js';

// How long the heavier first requests wait for the first live figures.
const FIRST_FIGURES_WAIT_MS = 300;

// The rest of the page, in the order start() takes it; the system screen's
// module is asked first, for the live figures.
function loadPage() {
  const system = import('./screens/system.js');
  const all = Promise.all([
    import('./core/api.js'),
    import('./core/dialogs.js'),
    import('./core/overlay.js'),
    import('./core/quicklinks.js'),
    import('./core/nav.js'),
    import('./core/settings-dialog.js'),
    import('./core/compliment.js'),
    system,
    import('./screens/model-server.js'),
    import('./screens/assistant.js'),
    import('./screens/speech.js'),
    import('./screens/applications.js'),
    import('./screens/containers.js'),
    import('./screens/about.js'),
    import('./screens/access.js'),
  ]);
  return { system, all };
}

async function start() {
  // Whether the caller is signed in is asked before all else; the frame is
  // set up while the answer travels, and the rest of the page is fetched
  // meanwhile.
  const session = askSession();
  // The live figures asked by the page's preload, taken at once so that no
  // later request is answered with them.
  const early = fetch('/api/system/stats', { cache: 'no-store' }).catch(() => null);
  const page = loadPage();
  setupSession();
  await setupFrame();

  // Signed in, or sign-in off: the early figures serve unless the caller
  // had to sign in first (they were refused), and the first round is asked
  // before the screens are even here.
  const ready = startSession(session);
  const figures = ready.then(async () => {
    const r = await early;
    return r && r.ok ? r : fetch('/api/system/stats', { cache: 'no-store' });
  });
  figures.catch(() => {});  // the first round reads the failure

  // The live figures show as soon as their screen's module is here, before
  // the rest of the page is set up.
  const firstFigures = Promise.all([page.system, ready]).then(([system]) => system.startLiveStats(figures));

  const [api, dialogs, overlay, quicklinks, nav, settingsDialog, compliment, system, modelServer, assistant,
    speech, applications, containers, about, access] = await page.all;

  // The screens' listeners, while the first figures travel; those of the
  // screens run in this order on shared events (the end of the bootstrap
  // reloads the inventory, then the applications, then the model server's
  // status).
  nav.setupNav();
  dialogs.setupDialogs();
  settingsDialog.setupSettingsDialog();
  system.setupSystem();
  applications.setupApplications();
  modelServer.setupModelServer();
  assistant.setupAssistant();
  speech.setupSpeech();
  containers.setupContainers();
  about.setupAbout();
  access.setupAccess();
  dialogs.setupPasswordEnter();
  speech.setupDropzone();

  // The other polls start once the page may ask.
  await ready;

  // Then the cheap requests.
  overlay.checkBootstrap();
  api.loadInstallation();
  modelServer.checkOllamaStatus();
  system.loadMode();
  modelServer.restoreDefaultModel();
  Promise.race([firstFigures, sleep(FIRST_FIGURES_WAIT_MS)]).then(() => {
    system.loadSystemInfo();
    applications.loadApps();
    quicklinks.buildQuickLinks();
    modelServer.startOllamaDiag();
  });

  compliment.showCompliment();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
