// The Applications screen: every discovered application and catalogue
// service, grouped by theme, with their quick actions; the detail view
// (information, configuration, modules, management); catalogue installs and
// updates followed step by step (a progress bar in the detail view, the
// log), picked up again after a reload; a catalogue service's addresses,
// generated credentials and available update; the uninstall question with
// the choice to delete the data; the install dialog, which can also ask
// the assistant.

import { $, copyText, el, errorText, escapeHtml, kvList } from '../core/dom.js';
import { answerJSON, getJSON, readLines, sendJSON } from '../core/api.js';
import { activeCountText, t } from '../core/i18n.js';
import { appendInstallLog, closeModal, openModal, showConfirmModal, showInstallLog, showToast } from '../core/dialogs.js';
import { buildQuickLinks } from '../core/quicklinks.js';
import { APPS_CHANGED, ASK_ASSISTANT, BOOTSTRAP_DONE, TAB_SHOWN, emit, on } from '../core/events.js';

// The application shown in the detail view, and its sub-tab.
let currentApp = null;
let currentAppSubTab = 'info';

const HIDDEN_SERVICES = ['caddy', 'orvane-manager'];

const PERSISTENT_SERVICES = ['whisper-asr', 'quillon-ai', 'obsidian', 'stirling-pdf', 'open-webui', 'searxng', 'localai',
  'paperless-ngx', 'bookstack', 'collabora', 'element', 'jitsi', 'rocketchat', 'openemr', 'orthanc', 'portainer',
  'uptime-kuma', 'grafana', 'netdata', 'vaultwarden', 'nextcloud', 'syncthing', 'minio', 'onlyoffice', 'drawio',
  'etherpad', 'flatnotes', 'jupyterlab', 'rstudio', 'octave', 'label-studio', 'retroarch-web', 'minecraft-server',
  'minetest', 'kiwix'];

const CATEGORY_ORDER = [
  { name: 'IA & Analyse', icon: '\u{1F916}' },
  { name: 'Productivite & Documents', icon: '\u{1F4C4}' },
  { name: 'Bureautique', icon: '\u{1F4BC}' },
  { name: 'Communication & Collaboration', icon: '\u{1F4AC}' },
  { name: 'Sante & Clinique', icon: '\u{1FA7A}' },
  { name: 'Scientifique', icon: '\u{1F52C}' },
  { name: 'Monitoring & Administration', icon: '\u{1F4CA}' },
  { name: 'Securite & Stockage', icon: '\u{1F512}' },
  { name: 'Jeux', icon: '\u{1F3AE}' },
  { name: 'Autres', icon: '\u{1F4E6}' },
];

const APP_SUMMARIES = {
  'open-webui': 'Open WebUI est une interface de discussion moderne pour les modeles de langage servis localement par Ollama. Elle permet de dialoguer avec l\'IA, d\'interroger des documents et de conserver l\'historique des conversations, sans qu\'aucune donnee ne quitte la station. En cabinet ou en petite equipe, elle sert a rediger des syntheses, reformuler des comptes rendus ou preparer des documents a partir de notes.',
  'quillon-ai': 'Quillon AI analyse en profondeur des corpus documentaires : il indexe des ensembles de textes, en extrait les themes et repond aux questions en citant ses sources. Construit localement, il s\'appuie sur le modele de la station et garde les documents sur place. Il aide une equipe a exploiter des archives, des dossiers ou de la litterature sans les confier a un service externe.',
  'whisper-asr': 'Whisper ASR transcrit la parole en texte grace aux modeles Whisper acceleres par le GPU de la station. Il accepte les formats audio courants et produit du texte brut, des sous-titres ou un JSON horodate. Il permet de transcrire des entretiens, des reunions ou des dictees en gardant les enregistrements sur la machine.',
  searxng: 'SearXNG est un metamoteur de recherche qui interroge plusieurs moteurs a la fois sans profiler l\'utilisateur. Les requetes partent de la station et aucun historique personnel n\'est conserve. Il offre a l\'equipe une recherche web respectueuse de la confidentialite, utilisable aussi par les outils d\'IA locaux.',
  localai: 'LocalAI fournit une API compatible avec celle d\'OpenAI, servie entierement sur la station avec l\'acceleration GPU. Les applications prevues pour OpenAI peuvent ainsi fonctionner localement en changeant seulement l\'adresse du service. C\'est une passerelle utile pour integrer l\'IA a des outils existants sans envoyer de donnees a l\'exterieur.',
  'stirling-pdf': 'Stirling PDF rassemble dans une interface web tous les traitements courants des PDF : fusion, decoupage, compression, conversion et reconnaissance de texte (OCR). Les fichiers sont traites sur la station et ne sont jamais envoyes en ligne. Il remplace avantageusement les sites de conversion publics pour des documents confidentiels.',
  obsidian: 'Obsidian est un outil de prise de notes en Markdown qui relie les notes entre elles pour former une base de connaissances. Cette version s\'utilise depuis le navigateur et conserve les coffres sur la station. Il convient pour documenter des procedures, tenir un journal de bord ou organiser une veille.',
  'paperless-ngx': 'Paperless-ngx numerise, classe et indexe les documents papier et electroniques grace a la reconnaissance de texte. Chaque document recoit des etiquettes, un correspondant et un type, et se retrouve par une recherche plein texte. Il aide un secretariat a dematerialiser courriers, factures et formulaires.',
  bookstack: 'BookStack est un wiki organise en etageres, livres, chapitres et pages, simple a prendre en main. Il gere les droits par role, l\'historique des pages et l\'insertion d\'images ou de schemas. Une equipe y centralise ses procedures, ses protocoles et sa documentation interne.',
  collabora: 'Collabora Online est une suite bureautique en ligne basee sur LibreOffice : textes, tableurs et presentations s\'editent dans le navigateur. Plusieurs personnes peuvent travailler sur le meme document en meme temps. Associe a un stockage comme Nextcloud, il remplace une suite bureautique dans le nuage.',
  element: 'Element est un client de messagerie securisee pour le reseau Matrix, avec chiffrement de bout en bout. Il propose salons, messages directs, partage de fichiers et appels. Il offre a une equipe une messagerie interne dont les echanges restent maitrises.',
  jitsi: 'Jitsi Meet permet d\'organiser des visioconferences depuis le navigateur, sans compte ni logiciel a installer. Les reunions se lancent par un simple lien et supportent le partage d\'ecran. Il convient aux reunions d\'equipe ou aux teleconsultations hebergees sur place.',
  rocketchat: 'Rocket.Chat est une plateforme de messagerie d\'equipe avec canaux, discussions privees, partage de fichiers et integrations. Elle s\'administre entierement sur la station, utilisateurs et historique compris. Elle structure la communication quotidienne d\'un service ou d\'un projet.',
  openemr: 'OpenEMR est un logiciel libre de dossier medical electronique et de gestion de cabinet. Il couvre les dossiers patients, les rendez-vous, les prescriptions et la facturation. Installe localement, il permet a une petite structure de soins de garder la maitrise de ses donnees de sante.',
  orthanc: 'Orthanc est un serveur DICOM leger qui recoit, stocke et diffuse des images medicales. Son interface web permet de parcourir les examens et de les transmettre a d\'autres postes. Il sert d\'archive d\'imagerie locale pour un cabinet ou un service.',
  portainer: 'Portainer est une interface web de gestion des conteneurs Docker : conteneurs, images, volumes et reseaux. Il permet de consulter les journaux, d\'ouvrir une console et de redemarrer un service en quelques clics. C\'est un complement visuel pour administrer les services de la station.',
  'uptime-kuma': 'Uptime Kuma surveille la disponibilite des sites et services et alerte quand l\'un d\'eux ne repond plus. Il verifie des adresses web, des ports ou des requetes DNS a intervalles reguliers. Il permet a l\'equipe d\'etre prevenue rapidement d\'une panne.',
  grafana: 'Grafana construit des tableaux de bord a partir de sources de donnees comme des bases de mesures ou des journaux. Ses graphiques et alertes rendent visibles l\'activite et la charge des systemes. Il sert a suivre dans le temps l\'usage de la station et de ses services.',
  netdata: 'Netdata affiche en temps reel des centaines de mesures du systeme : processeur, memoire, disques, reseau et conteneurs. Il s\'installe sans configuration et detecte lui-meme les services presents. Il aide a comprendre une lenteur ou une surcharge au moment ou elle se produit.',
  vaultwarden: 'Vaultwarden est un serveur compatible avec les applications Bitwarden pour gerer les mots de passe. Les coffres sont chiffres et peuvent etre partages au sein d\'une organisation. Il permet a l\'equipe de ranger ses identifiants en securite, sur sa propre machine.',
  wireguard: 'WireGuard est un VPN moderne, rapide et simple a configurer. Il relie les appareils de l\'equipe a la station de maniere chiffree, meme hors du reseau local. Il permet d\'acceder aux services depuis l\'exterieur sans les exposer sur Internet.',
  nextcloud: 'Nextcloud est un cloud prive : stockage et partage de fichiers, agendas, contacts et collaboration. Les clients de bureau et mobiles synchronisent les documents avec la station. Il remplace les services de stockage en ligne pour les fichiers de l\'equipe.',
  syncthing: 'Syncthing synchronise des dossiers entre plusieurs appareils, directement de pair a pair et de maniere chiffree. Aucun serveur central n\'est necessaire : chaque appareil garde une copie a jour. Il sert a repliquer des donnees ou a garder une sauvegarde sur un autre poste.',
  minio: 'MinIO est un stockage objet compatible avec l\'API S3, accompagne d\'une console web. Il heberge des jeux de donnees, des sauvegardes ou des fichiers d\'applications. Les outils prevus pour S3 peuvent l\'utiliser comme un service local.',
  ollama: 'Ollama est le serveur de modeles de langage de la station : il telecharge, charge et sert les modeles en utilisant le GPU. L\'assistant de ce tableau de bord et plusieurs applications l\'interrogent par son API sur le port 11434. Ses modules sont les modeles installes, que l\'on ajoute ou supprime ici.',
  'fine-tuning-studio': 'Fine-Tuning Studio est un environnement JupyterLab prepare pour entrainer et ajuster des modeles sur le GPU de la station. Il reunit les bibliotheques d\'apprentissage automatique et des carnets d\'exemple. Il permet d\'adapter un modele a un vocabulaire ou a des documents propres a l\'equipe.',
  onlyoffice: 'OnlyOffice est une suite bureautique en ligne tres compatible avec les formats Microsoft Office. Textes, tableurs et presentations s\'editent a plusieurs dans le navigateur. Il convient aux equipes qui echangent beaucoup de documents Office avec l\'exterieur.',
  drawio: 'Draw.io est un editeur de diagrammes : organigrammes, schemas reseau, processus et plans. Les dessins s\'exportent en image ou en PDF et se modifient a tout moment. Il aide a documenter une organisation ou une infrastructure de facon claire.',
  etherpad: 'Etherpad est un editeur de texte collaboratif en temps reel, ou chaque contributeur a sa couleur. L\'historique permet de rejouer la redaction et de revenir a une version precedente. Il est pratique pour prendre des notes a plusieurs pendant une reunion.',
  flatnotes: 'Flatnotes est une application de notes en Markdown, volontairement simple, qui range chaque note dans un fichier texte. La recherche est rapide et il n\'y a ni base de donnees ni dossiers a gerer. Elle convient pour des aide-memoire et des notes rapides partagees.',
  jupyterlab: 'JupyterLab est l\'environnement de carnets interactifs de Python pour l\'analyse de donnees et le calcul scientifique. Code, resultats, graphiques et texte se melangent dans un meme document. Il sert a explorer des donnees, prototyper des analyses ou former a la programmation.',
  rstudio: 'RStudio Server donne acces depuis le navigateur a l\'environnement de developpement du langage R. Il est adapte aux statistiques, aux etudes et a la production de rapports reproductibles. Une equipe de recherche y mene ses analyses sur la puissance de la station.',
  octave: 'GNU Octave est un logiciel de calcul numerique largement compatible avec MATLAB. Il permet l\'algebre lineaire, le traitement du signal et la simulation avec une syntaxe familiere. Il offre une alternative libre pour les travaux scientifiques et l\'enseignement.',
  'label-studio': 'Label Studio sert a annoter des donnees pour l\'apprentissage automatique : textes, images, sons ou series temporelles. Plusieurs annotateurs peuvent travailler sur un meme projet et exporter les resultats. Il prepare les jeux de donnees necessaires pour entrainer ou evaluer un modele.',
  'retroarch-web': 'RetroArch Web est un emulateur de consoles retro jouable depuis le navigateur. Il reunit de nombreux systemes anciens dans une seule interface. Il offre un moment de detente a l\'equipe pendant les pauses.',
  'minecraft-server': 'Minecraft Server heberge un monde Minecraft Java sur la station pour jouer a plusieurs sur le reseau local. Le monde est sauvegarde dans un volume et survit aux redemarrages. Il peut servir de moment convivial ou d\'activite pedagogique.',
  minetest: 'Minetest est un jeu de construction libre inspire de Minecraft, leger et extensible par des mods. Le serveur accueille plusieurs joueurs sur le reseau local. Il se prete aux activites ludiques ou educatives.',
  kiwix: 'Kiwix sert des contenus encyclopediques hors ligne, comme Wikipedia, a partir de fichiers ZIM. Toute l\'equipe peut les consulter depuis le navigateur sans acces a Internet. Il garantit l\'acces a une base de connaissances meme en cas de coupure du reseau.',
};

const ACTION_NOUNS = { start: 'Demarrage', stop: 'Arret', restart: 'Redemarrage', uninstall: 'Desinstallation' };

const ACTION_PARTICIPLES = { start: 'demarre', stop: 'arrete', restart: 'redemarre', uninstall: 'desinstalle' };

const DRIVEN_TYPES = ['systemd', 'binary', 'docker', 'snap'];

function isPersistent(name) {
  return PERSISTENT_SERVICES.includes(name);
}

function appPath(name, rest) {
  return '/api/apps/' + encodeURIComponent(name) + (rest || '');
}

function statusDotClass(status) {
  return { running: 'running', stopped: 'stopped', loaded: 'loaded', 'not-installed': 'not-installed' }[status] || '';
}

function statusBadgeClass(status) {
  return { running: 'green', stopped: 'red', error: 'red', loaded: 'amber' }[status] || 'grey';
}

function iconButton(symbol, title, onClick) {
  const b = el('button', { type: 'button', class: 'btn-icon', title, 'aria-label': title, text: symbol });
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick(b);
  });
  return b;
}

function appRow(app) {
  const row = el('div', {
    class: 'app-row' + (app.status === 'not-installed' ? ' dimmed' : '') + (currentApp && currentApp.name === app.name ? ' selected' : ''),
    data: { name: app.name }, tabindex: '0', role: 'button',
  }, el('span', { class: 'dot ' + statusDotClass(app.status) }),
  el('span', { class: 'app-row-text' }, el('span', { class: 'app-row-name', text: app.name }), el('span', { class: 'app-row-type', text: app.type || '' })));
  const actions = el('span', { class: 'app-row-actions' });
  if (app.status === 'not-installed') {
    if (isPersistent(app.name)) actions.append(iconButton('\u25B6', 'Installer', () => installPersistentService(app.name, row)));
  } else if (DRIVEN_TYPES.includes(app.type)) {
    if (app.status === 'stopped') actions.append(iconButton('\u25B6', 'Demarrer', () => executeAppActionInline(app, 'start', row)));
    else actions.append(iconButton('\u25A0', 'Arreter', () => executeAppActionInline(app, 'stop', row)));
    actions.append(iconButton('\u21BB', 'Redemarrer', () => executeAppActionInline(app, 'restart', row)),
      iconButton('\u{1F5D1}', 'Desinstaller', () => executeAppActionInline(app, 'uninstall', row)));
  }
  row.append(actions);
  row.addEventListener('click', () => showAppDetail(app));
  row.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target === row) showAppDetail(app); });
  return row;
}

function renderApps(apps) {
  const box = $('appsList');
  if (!Array.isArray(apps) || apps.length === 0) {
    box.replaceChildren(el('p', { class: 'muted', text: t('noAppDetected') }));
    return;
  }
  const visible = apps.filter((a) => a && !HIDDEN_SERVICES.includes(a.name));
  if (visible.length === 0) {
    box.replaceChildren(el('p', { class: 'muted', text: t('noAppVisible') }));
    return;
  }
  const groups = new Map();
  for (const a of visible) {
    const cat = a.category || 'Autres';
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push(a);
  }
  box.replaceChildren();
  for (const { name, icon } of CATEGORY_ORDER) {
    const members = groups.get(name);
    if (!members) continue;
    const installed = members.filter((a) => a.status !== 'not-installed').length;
    const running = members.filter((a) => a.status === 'running').length;
    const group = el('div', { class: 'app-group', data: { category: name } });
    const arrow = el('span', { class: 'group-arrow', text: '\u25B6' });
    const head = el('button', { type: 'button', class: 'app-group-head', 'aria-expanded': 'false' }, arrow,
      el('span', { 'aria-hidden': 'true', text: icon }), el('span', { class: 'app-group-name', text: name }),
      el('span', { class: 'badge', text: installed + '/' + members.length }),
      running > 0 ? el('span', { class: 'app-group-count text-success', text: activeCountText(running) }) : null);
    head.addEventListener('click', () => {
      const open = group.classList.toggle('open');
      arrow.textContent = open ? '\u25BC' : '\u25B6';
      head.setAttribute('aria-expanded', String(open));
    });
    group.append(head, el('div', { class: 'app-group-items' }, members.map(appRow)));
    box.append(group);
  }
}

export async function loadApps() {
  try {
    renderApps(await getJSON('/api/apps'));
  } catch (e) {
    $('appsList').replaceChildren(el('p', { class: 'text-danger', text: 'Erreur: ' + errorText(e) }));
  }
}

function highlightAppRow(name) {
  for (const row of document.querySelectorAll('#appsList .app-row')) row.classList.toggle('selected', row.dataset.name === name);
}

function setRowButtons(row, disabled) {
  if (!row) return;
  for (const b of row.querySelectorAll('.app-row-actions button')) b.disabled = disabled;
}

function showAppDetail(app) {
  currentApp = app;
  currentAppSubTab = 'info';
  highlightAppRow(app.name);
  renderAppDetail(app);
  loadAppConfig(app);
  if (app.name === 'ollama' || app.type === 'ollama-model') loadModules(app);
  catalogueExtras(app);
}

// For a catalogue service: an install or update under way, and once
// installed, its addresses, credentials and available update.
function catalogueExtras(app) {
  if (!isPersistent(app.name)) return;
  pickUpJob(app.name);
  if (app.status === 'not-installed') return;
  loadAccess(app);
  showUpdate(app);
}

function renderAppDetail(app) {
  const detail = $('appDetail');
  const tabs = [['info', 'Informations'], ['config', 'Configuration'], ['modules', 'Modules'], ['manage', 'Gestion']];
  const tabBar = el('div', { class: 'subtabs', role: 'tablist' });
  const panes = {};
  for (const [id, label] of tabs) {
    tabBar.append(el('button', { type: 'button', class: 'subtab' + (id === currentAppSubTab ? ' active' : ''), data: { sub: id }, text: label,
      on: { click: () => showAppSubTab(id) } }));
    panes[id] = el('div', { class: 'subpane' + (id === currentAppSubTab ? ' active' : ''), id: 'app-pane-' + id });
  }
  panes.info.append(appInfo(app));
  panes.config.append(el('p', { class: 'muted', text: 'Chargement...' }));
  panes.modules.append(el('p', { class: 'muted', text: 'Chargement...' }));
  panes.manage.append(appManagement(app));
  detail.replaceChildren(
    el('div', { class: 'detail-head' }, el('h2', { text: app.name }), el('span', { class: 'badge ' + statusBadgeClass(app.status), text: app.status || 'unknown' })),
    tabBar, ...Object.values(panes));
  drawProgress(app.name);
}

function showAppSubTab(id) {
  currentAppSubTab = id;
  for (const b of document.querySelectorAll('#appDetail .subtab')) b.classList.toggle('active', b.dataset.sub === id);
  for (const p of document.querySelectorAll('#appDetail .subpane')) p.classList.toggle('active', p.id === 'app-pane-' + id);
}

function appInfo(app) {
  const rows = [['Nom', app.name], ['Type', app.type], ['Version', app.version], ['Status', app.status],
    ['Description', app.description], ['Taille', app.size]];
  if (Array.isArray(app.ports) && app.ports.length > 0) rows.push(['Ports', app.ports.join(', ')]);
  if (app.configPath) rows.push(['Config', app.configPath]);
  if (app.image) rows.push(['Image', app.image]);
  if (app.metadata && typeof app.metadata === 'object') for (const [k, v] of Object.entries(app.metadata)) rows.push([k, v]);
  const box = el('div', null, kvList(rows));
  if (isPersistent(app.name) && app.status !== 'not-installed') box.append(el('div', { class: 'app-access', id: 'appAccess' }));
  if (APP_SUMMARIES[app.name]) {
    box.append(el('div', { class: 'summary' }, el('h4', { text: 'A propos' }), el('p', { text: APP_SUMMARIES[app.name] })));
  }
  return box;
}

function appManagement(app) {
  const out = el('pre', { class: 'output-area', id: 'appOutput' });
  const buttons = el('div', { class: 'manage-buttons' });
  const box = el('div', null, buttons);
  const action = (label, name, cls) => el('button', { type: 'button', class: 'btn ' + (cls || ''), text: label, on: { click: () => runAppAction(app, name) } });
  if (app.status === 'not-installed' && isPersistent(app.name)) {
    buttons.append(el('button', { type: 'button', class: 'btn btn-success', text: 'Installer', on: { click: () => installPersistentService(app.name, null) } }));
    box.append(el('p', { class: 'note', text: 'Ce service peut etre installe depuis cette interface.' }));
  } else {
    if (DRIVEN_TYPES.includes(app.type)) buttons.append(action('Demarrer', 'start'), action('Arreter', 'stop'), action('Redemarrer', 'restart'));
    if (app.type === 'systemd') buttons.append(action('Activer au boot', 'enable'), action('Desactiver au boot', 'disable'));
    if (app.type !== 'ollama-model') buttons.append(action('Voir les logs', 'logs'));
    buttons.append(action('Desinstaller', 'uninstall', 'btn-danger'));
    if (isPersistent(app.name)) box.append(el('p', { class: 'note', text: 'Ce service peut etre reinstalle apres desinstallation.' }));
  }
  box.append(out);
  return box;
}

function setOutput(text, success) {
  const out = $('appOutput');
  if (!out) return;
  out.textContent = text;
  out.classList.toggle('ok', success === true);
  out.classList.toggle('fail', success === false);
}

function isShown(name) {
  return currentApp && currentApp.name === name && $('appOutput') !== null;
}

// Fetches the shown application again and rebuilds its detail view.
async function refreshShownApp(name) {
  if (!currentApp || currentApp.name !== name) return;
  try {
    const app = await getJSON(appPath(name));
    if (!currentApp || currentApp.name !== name) return;
    const sub = currentAppSubTab;
    currentApp = app;
    renderAppDetail(app);
    showAppSubTab(sub);
    loadAppConfig(app);
    if (app.name === 'ollama' || app.type === 'ollama-model') loadModules(app);
    catalogueExtras(app);
  } catch (e) {
    // the list shows what became of it
  }
}

// removeData: the uninstall also deletes the catalogue service's volumes.
async function postAppAction(app, action, removeData) {
  let r;
  if (action === 'uninstall') {
    r = removeData ? await sendJSON(appPath(app.name), { removeData: true }, 'DELETE') : await fetch(appPath(app.name), { method: 'DELETE' });
  } else {
    r = await sendJSON(appPath(app.name, '/action'), { action });
  }
  return answerJSON(r);
}

// The catalogue entry's ports, data volumes and generated values' names,
// asked once per name.
const catalogueEntries = new Map();

function catalogueEntry(name) {
  if (!catalogueEntries.has(name)) {
    const p = getJSON(appPath(name, '/catalogue')).catch((e) => {
      catalogueEntries.delete(name);
      throw e;
    });
    catalogueEntries.set(name, p);
  }
  return catalogueEntries.get(name);
}

// The uninstall question. For a catalogue service it lists the data
// volumes and offers, unticked, to delete them too, which then needs the
// service's name typed. Resolves null when refused, else { removeData }.
async function uninstallQuestion(name) {
  let volumes = [];
  if (isPersistent(name)) {
    try {
      const entry = await catalogueEntry(name);
      volumes = Array.isArray(entry.volumes) ? entry.volumes.map(String) : [];
    } catch (e) {
      // asked without the data choice: the volumes stay
    }
  }
  let extra;
  let removeBox;
  if (volumes.length > 0) {
    removeBox = el('input', { type: 'checkbox', id: 'removeDataBox' });
    const typed = el('input', { type: 'text', id: 'removeDataName', autocomplete: 'off', spellcheck: 'false', placeholder: name });
    const typedRow = el('label', { class: 'remove-data-confirm hidden' }, el('span', { text: t('typeNameToConfirm') }), typed);
    const ok = $('confirmOkBtn');
    const sync = () => {
      typedRow.classList.toggle('hidden', !removeBox.checked);
      ok.disabled = removeBox.checked && typed.value !== name;
    };
    removeBox.addEventListener('change', () => {
      sync();
      if (removeBox.checked) typed.focus();
    });
    typed.addEventListener('input', sync);
    extra = el('div', { class: 'remove-data' },
      el('p', { class: 'note' }, t('dataVolumes') + ' ', el('span', { class: 'mono', id: 'removeDataVolumes', text: volumes.join(', ') })),
      el('label', { class: 'remove-data-choice' }, removeBox, el('span', { text: t('removeData') })),
      typedRow);
  }
  const ok = await showConfirmModal('Confirmer la desinstallation de <strong>' + escapeHtml(name) + '</strong> ?<br>Cette action est irreversible.',
    { title: 'Desinstallation', okLabel: 'Desinstaller', okClass: 'btn-danger', extra });
  if (!ok) return null;
  return { removeData: removeBox ? removeBox.checked : false };
}

async function runAppAction(app, action) {
  let removeData = false;
  if (action === 'uninstall') {
    const answer = await uninstallQuestion(app.name);
    if (!answer) return;
    removeData = answer.removeData;
  }
  setOutput('Execution en cours...');
  try {
    const res = await postAppAction(app, action, removeData);
    setOutput(res.output || res.error || 'Termine', res.success === true);
    showToast(res.success === true ? 'Action executee avec succes' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
    setTimeout(() => {
      loadApps();
      refreshShownApp(app.name);
    }, 1500);
  } catch (e) {
    setOutput(errorText(e), false);
    showToast('Erreur: ' + errorText(e), 'error');
  }
}

async function executeAppActionInline(app, action, row) {
  let removeData = false;
  if (action === 'uninstall') {
    const answer = await uninstallQuestion(app.name);
    if (!answer) return;
    removeData = answer.removeData;
  }
  if (action === 'stop' && !(await showConfirmModal('Confirmer l\'arret de <strong>' + escapeHtml(app.name) + '</strong> ?', { title: 'Arret du service' }))) return;
  const logged = action === 'uninstall' || action === 'restart';
  if (logged) {
    const title = ACTION_NOUNS[action] + ' de ' + app.name;
    showInstallLog(title);
    appendInstallLog('> ' + title + '...\n');
  }
  setRowButtons(row, true);
  try {
    const res = await postAppAction(app, action, removeData);
    const done = app.name + ' ' + ACTION_PARTICIPLES[action] + ' avec succes';
    if (logged) {
      appendInstallLog(res.success === true ? '\n--- ' + done + ' ---\n' : '\n> ERREUR: ' + (res.error || 'erreur') + '\n');
      if (res.output) appendInstallLog('\n' + res.output + '\n');
    }
    showToast(res.success === true ? done : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
    setTimeout(() => {
      loadApps();
      buildQuickLinks();
      refreshShownApp(app.name);
    }, 1500);
  } catch (e) {
    if (logged) appendInstallLog('\n> ERREUR RESEAU: ' + errorText(e) + '\n');
    showToast('Erreur: ' + errorText(e), 'error');
  } finally {
    setRowButtons(row, false);
  }
}

// What each install or update under way told last, by application: drawn
// in the detail view whenever it shows that application.
const progressByApp = new Map();
// Jobs this page follows already (its own, or picked up after a reload).
const followed = new Set();

const STEP_KEYS = {
  ports: 'stepPorts', pull: 'stepPull', create: 'stepCreate', start: 'stepStart', answer: 'stepAnswer',
  stop: 'stepStop', cleanup: 'stepCleanup', rollback: 'stepRollback', check: 'stepCheck', install: 'stepInstall',
};

function formatBytes(n) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
}

// "42%", with the bytes when the engine gave them.
function progressFigure(p) {
  const bytes = p.bytesTotal > 0 ? ' - ' + formatBytes(p.bytesDone) + ' / ' + formatBytes(p.bytesTotal) : '';
  return p.percent + '%' + bytes;
}

function drawProgress(name) {
  if (!currentApp || currentApp.name !== name) return;
  const detail = $('appDetail');
  let box = $('appProgress');
  const p = progressByApp.get(name);
  if (!p) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = el('div', { class: 'app-progress', id: 'appProgress', role: 'status' },
      el('div', { class: 'app-progress-step' }, el('strong', { id: 'appProgressStep' }), ' ', el('span', { class: 'muted', id: 'appProgressMessage' })),
      el('div', { class: 'progress-row' }, el('div', { class: 'bar' }, el('div', { class: 'bar-fill', id: 'appProgressBar' })),
        el('span', { class: 'app-progress-figure', id: 'appProgressFigure' })));
    const head = detail.querySelector('.detail-head');
    if (head) head.after(box);
    else detail.prepend(box);
  }
  $('appProgressStep').textContent = p.step ? t(STEP_KEYS[p.step] || p.step, p.step) : '';
  $('appProgressMessage').textContent = p.message || '';
  const bar = $('appProgressBar');
  bar.style.width = p.percent + '%';
  bar.classList.toggle('failed', p.status === 'failed');
  $('appProgressFigure').textContent = progressFigure(p);
}

// Takes one event of an install or update: steps go to the log (when
// logged) and the detail view, the download's figure to the bar.
function applyEvent(name, ev, logged) {
  if (!ev || typeof ev !== 'object') return;
  const p = progressByApp.get(name) || { step: '', message: '', status: '', percent: 0, bytesDone: -1, bytesTotal: -1 };
  if (ev.type === 'step') {
    p.step = String(ev.step || '');
    p.message = String(ev.message || '');
    p.status = String(ev.status || '');
    // Past the download, the image is all there.
    if (p.step !== 'pull' && p.step !== 'ports' && p.step !== 'check' && p.step !== 'install') p.percent = 100;
    if (logged) {
      const line = { running: '> ' + p.message + '...', failed: '> ERREUR: ' + p.message, warning: '> ATTENTION: ' + p.message }[p.status] || '  ' + p.message;
      appendInstallLog(line + '\n');
    }
  } else if (ev.type === 'progress') {
    p.step = 'pull';
    p.percent = Math.max(0, Math.min(100, Number(ev.percent) || 0));
    p.bytesDone = typeof ev.bytesDone === 'number' ? ev.bytesDone : -1;
    p.bytesTotal = typeof ev.bytesTotal === 'number' ? ev.bytesTotal : -1;
  } else {
    return;
  }
  progressByApp.set(name, p);
  drawProgress(name);
}

// Follows a job through GET /api/apps/NAME/install until it is done; its
// result, or null when the manager knows of none.
async function followJob(name, seen, logged) {
  let count = seen;
  for (;;) {
    const s = await getJSON(appPath(name, '/install'));
    const evs = Array.isArray(s.events) ? s.events : [];
    for (const ev of evs.slice(count)) applyEvent(name, ev, logged);
    count = evs.length;
    if (s.state === 'done') return s.result || null;
    if (s.state !== 'running') return null;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// Posts a streamed install or update and applies its events as they come;
// a stream cut short is followed through the job's state. The result
// record, or null.
async function runStreamed(name, path, body, logged) {
  const r = await sendJSON(path, body);
  if (!r.ok) {
    const res = await answerJSON(r);
    throw new Error(res.error || 'HTTP ' + r.status);
  }
  let result = null;
  let seen = 0;
  try {
    await readLines(r, (line) => {
      if (!line.startsWith('data: ')) return;
      let ev;
      try {
        ev = JSON.parse(line.slice(6));
      } catch (e) {
        return;
      }
      seen++;
      if (ev.type === 'result') result = ev.result;
      else applyEvent(name, ev, logged);
    });
  } catch (e) {
    // the stream broke: the job goes on at the manager
  }
  return result || followJob(name, seen, logged);
}

function endProgress(name) {
  progressByApp.delete(name);
  followed.delete(name);
  drawProgress(name);
}

function afterChange(name, delay) {
  setTimeout(() => {
    loadApps();
    buildQuickLinks();
    refreshShownApp(name);
  }, delay);
}

async function installPersistentService(name, row) {
  const ok = await showConfirmModal('Installer le service <strong>' + escapeHtml(name) + '</strong> ?<br>Cette operation peut prendre plusieurs minutes.',
    { title: 'Installation', okLabel: 'Installer', okClass: 'btn-success' });
  if (!ok) return;
  if (followed.has(name)) return;
  followed.add(name);
  setRowButtons(row, true);
  showInstallLog('Installation de ' + name);
  appendInstallLog('> Demarrage de l\'installation de ' + name + '...\n> Telechargement de l\'image Docker...\n');
  if (isShown(name)) setOutput('Installation en cours... (telechargement de l\'image Docker)');
  showToast('Installation de ' + name + ' en cours...', 'info');
  progressByApp.set(name, { step: 'ports', message: '', status: 'running', percent: 0, bytesDone: -1, bytesTotal: -1 });
  drawProgress(name);
  try {
    const res = (await runStreamed(name, '/api/apps/install/stream', { name, method: 'docker' }, true)) || { success: false, error: 'resultat inconnu' };
    if (res.success === true) {
      appendInstallLog('> Pull image: OK\n> Demarrage du conteneur: OK\n--- Installation terminee avec succes ---\n');
    } else {
      appendInstallLog('> ERREUR: ' + (res.error || 'erreur inconnue') + '\n');
    }
    if (res.output) appendInstallLog('--- Sortie ---\n' + res.output + '\n');
    if (isShown(name)) setOutput(res.output || res.error || 'Termine', res.success === true);
    showToast(res.success === true ? name + ' installe avec succes' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
    afterChange(name, 2000);
  } catch (e) {
    appendInstallLog('> ERREUR RESEAU: ' + errorText(e) + '\n');
    if (isShown(name)) setOutput(errorText(e), false);
    showToast('Erreur: ' + errorText(e), 'error');
  } finally {
    endProgress(name);
    setRowButtons(row, false);
  }
}

// A job started elsewhere (another page, or this one before a reload) is
// followed here too.
async function pickUpJob(name) {
  if (followed.has(name)) return;
  let s;
  try {
    s = await getJSON(appPath(name, '/install'));
  } catch (e) {
    return;
  }
  if (s.state !== 'running' || followed.has(name)) return;
  followed.add(name);
  try {
    const res = await followJob(name, 0, false);
    if (res) showToast(res.success === true ? name + ' : ' + t('operationDone') : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
  } catch (e) {
    // the next showing asks again
  } finally {
    endProgress(name);
    afterChange(name, 500);
  }
}

// Whether the registry holds a newer image, asked at most every 10 minutes
// per service (the check downloads it).
const updateChecks = new Map();

function updateCheck(name) {
  const known = updateChecks.get(name);
  if (known && Date.now() - known.at < 600000) return known.promise;
  const promise = getJSON(appPath(name, '/update')).catch(() => null);
  updateChecks.set(name, { at: Date.now(), promise });
  return promise;
}

async function showUpdate(app) {
  const check = await updateCheck(app.name);
  if (!check || check.available !== true || !currentApp || currentApp.name !== app.name) return;
  const head = document.querySelector('#appDetail .detail-head');
  if (head && !$('appUpdateBadge')) head.append(el('span', { class: 'badge blue', id: 'appUpdateBadge', text: t('updateAvailable') }));
  const buttons = document.querySelector('#app-pane-manage .manage-buttons');
  if (buttons && !$('appUpdateBtn')) {
    buttons.prepend(el('button', { type: 'button', class: 'btn btn-primary', id: 'appUpdateBtn', text: t('updateBtn'), on: { click: () => runUpdate(app.name) } }));
  }
}

async function runUpdate(name) {
  const ok = await showConfirmModal(escapeHtml(t('updateConfirm')) + ' <strong>' + escapeHtml(name) + '</strong> ?',
    { title: t('updateBtn'), okLabel: t('updateBtn'), okClass: 'btn-primary' });
  if (!ok || followed.has(name)) return;
  followed.add(name);
  const title = t('updateBtn') + ' : ' + name;
  showInstallLog(title);
  appendInstallLog('> ' + title + '...\n');
  progressByApp.set(name, { step: 'pull', message: '', status: 'running', percent: 0, bytesDone: -1, bytesTotal: -1 });
  drawProgress(name);
  try {
    const res = (await runStreamed(name, appPath(name, '/update'), undefined, true)) || { success: false, error: 'resultat inconnu' };
    appendInstallLog(res.success === true ? '--- ' + name + ' ' + t('updatedOk') + ' ---\n' : '> ERREUR: ' + (res.error || 'erreur') + '\n');
    if (res.output) appendInstallLog('--- Sortie ---\n' + res.output + '\n');
    if (isShown(name)) setOutput(res.output || res.error || 'Termine', res.success === true);
    showToast(res.success === true ? name + ' ' + t('updatedOk') : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
  } catch (e) {
    appendInstallLog('> ERREUR RESEAU: ' + errorText(e) + '\n');
    showToast('Erreur: ' + errorText(e), 'error');
  } finally {
    updateChecks.delete(name);
    endProgress(name);
    afterChange(name, 1500);
  }
}

// The service's generated value of that name, read from the manager (each
// read is audited there).
async function readCredential(name, variable) {
  const r = await fetch(appPath(name, '/credentials'), { cache: 'no-store' });
  const body = await answerJSON(r);
  if (!r.ok) throw new Error((body && body.error) || 'HTTP ' + r.status);
  const found = Array.isArray(body) ? body.find((c) => c && c.name === variable) : null;
  if (!found) throw new Error(t('credMissing'));
  return String(found.value);
}

function credentialRow(name, variable) {
  const value = el('code', { class: 'cred-value', text: '\u2022'.repeat(12) });
  const show = el('button', { type: 'button', class: 'btn btn-sm', text: t('credShow') });
  const copy = el('button', { type: 'button', class: 'btn btn-sm', text: t('credCopy') });
  let shown = false;
  show.addEventListener('click', async () => {
    if (shown) {
      shown = false;
      value.textContent = '\u2022'.repeat(12);
      show.textContent = t('credShow');
      return;
    }
    try {
      value.textContent = await readCredential(name, variable);
      shown = true;
      show.textContent = t('credHide');
    } catch (e) {
      showToast('Erreur: ' + errorText(e), 'error');
    }
  });
  copy.addEventListener('click', async () => {
    try {
      await copyText(await readCredential(name, variable));
      showToast(t('credCopied'), 'success');
    } catch (e) {
      showToast('Echec de la copie: ' + errorText(e), 'error');
    }
  });
  return el('div', { class: 'cred-row', data: { variable } }, el('span', { class: 'cred-name', text: variable }), value, show, copy);
}

// Addresses (each published port on the page's host) and generated
// credentials of an installed catalogue service.
async function loadAccess(app) {
  let entry;
  try {
    entry = await catalogueEntry(app.name);
  } catch (e) {
    return;
  }
  const box = $('appAccess');
  if (!box || !currentApp || currentApp.name !== app.name) return;
  const parts = [];
  const ports = Array.isArray(entry.ports) ? entry.ports : [];
  if (ports.length > 0) {
    const links = ports.map((p) => {
      if (p.protocol !== 'tcp') return el('span', { class: 'mono', text: p.host + '/' + p.protocol });
      const secure = ['443', '8443', '9443'].includes(String(p.container));
      const href = (secure ? 'https://' : 'http://') + location.hostname + ':' + p.host + '/';
      return el('a', { href, target: '_blank', rel: 'noopener noreferrer', class: 'app-address', text: href });
    });
    parts.push(el('h4', { text: t('appAddresses') }), el('div', { class: 'app-addresses' }, links));
  }
  const generated = Array.isArray(entry.generated) ? entry.generated.map(String) : [];
  if (generated.length > 0) {
    parts.push(el('h4', { text: t('appCredentials') }), el('div', { class: 'cred-list' }, generated.map((v) => credentialRow(app.name, v))));
  }
  box.replaceChildren(...parts);
}

function treeValue(v) {
  if (v === null || v === undefined) return el('span', { class: 'tv-null', text: 'null' });
  if (typeof v === 'boolean') return el('span', { class: 'tv-bool', text: String(v) });
  if (typeof v === 'number') return el('span', { class: 'tv-num', text: String(v) });
  if (Array.isArray(v)) return el('span', { class: 'tv-empty', text: '[ ]' });
  if (typeof v === 'object') return el('span', { class: 'tv-empty', text: '{ }' });
  if (v === '') return el('span', { class: 'tv-empty', text: '(vide)' });
  return el('span', { text: String(v) });
}

function isNested(v) {
  return v !== null && typeof v === 'object' && (Array.isArray(v) ? v.length > 0 : Object.keys(v).length > 0);
}

function treeRow(key, value) {
  return el('div', { class: 'tree-row' }, el('span', { class: 'tree-key', text: key }), el('span', { class: 'tree-val' }, treeValue(value)));
}

function treeSection(title, value, depth) {
  const section = el('details', { class: 'tree-section', open: depth === 0 }, el('summary', { text: title }));
  section.append(...treeNodes(value, depth + 1));
  return section;
}

// Plain members first, in their order; then one foldable section per
// member that holds a non-empty object or list (open at the top level).
function treeNodes(value, depth) {
  const nodes = [];
  if (Array.isArray(value)) {
    value.forEach((item, i) => {
      if (item !== null && typeof item === 'object' && !Array.isArray(item)) nodes.push(treeSection('[' + i + ']', item, depth));
      else if (isNested(item)) nodes.push(treeSection('[' + i + ']', item, depth));
      else nodes.push(treeRow('[' + i + ']', item));
    });
    return nodes;
  }
  const nested = [];
  for (const [k, v] of Object.entries(value)) {
    if (isNested(v)) nested.push([k, v]);
    else nodes.push(treeRow(k, v));
  }
  for (const [k, v] of nested) nodes.push(treeSection(k, v, depth));
  return nodes;
}

// INI or unit-file text: sections in order of first appearance, keys
// before any section in "General". Null when no row was found.
function parseIni(text) {
  const sections = new Map();
  let current = 'General';
  let rows = 0;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#') || line.startsWith(';')) continue;
    const m = /^\[(.*)\]$/.exec(line);
    if (m) {
      current = m[1];
      continue;
    }
    const eq = line.indexOf('=');
    if (eq < 1) continue;
    if (!sections.has(current)) sections.set(current, []);
    sections.get(current).push([line.slice(0, eq).trim(), line.slice(eq + 1).trim()]);
    rows++;
  }
  return rows > 0 ? sections : null;
}

function configGraph(text) {
  const trimmed = text.trim();
  if (trimmed.startsWith('[') || trimmed.startsWith('{')) {
    let value;
    let parsed = false;
    try {
      value = JSON.parse(trimmed);
      parsed = true;
    } catch (e) {
      // not JSON after all: read as INI below
    }
    if (parsed) {
      if (Array.isArray(value) && value.length === 1) value = value[0];
      if (value !== null && typeof value === 'object') return el('div', { class: 'tree' }, treeNodes(value, 0));
      return el('div', { class: 'tree' }, treeRow('valeur', value));
    }
  }
  const sections = parseIni(trimmed);
  if (!sections) return el('p', { class: 'muted', text: 'Configuration non structuree' });
  const box = el('div', { class: 'tree' });
  for (const [name, rows] of sections) {
    box.append(el('details', { class: 'tree-section', open: true }, el('summary', { text: name }), rows.map(([k, v]) => treeRow(k, v))));
  }
  return box;
}

async function loadAppConfig(app) {
  const pane = () => $('app-pane-config');
  let config;
  try {
    const r = await fetch(appPath(app.name, '/config'), { cache: 'no-store' });
    if (!r.ok) throw new Error('Configuration non disponible');
    const body = await r.json();
    config = String(body.config ?? '');
  } catch (e) {
    if (currentApp && currentApp.name === app.name && pane()) pane().replaceChildren(el('p', { class: 'muted', text: errorText(e) }));
    return;
  }
  if (!currentApp || currentApp.name !== app.name || !pane()) return;
  const graph = el('div', { class: 'config-graph' }, configGraph(config));
  const raw = el('div', { class: 'config-raw-view hidden' }, el('pre', { class: 'config-raw', text: config }));
  const graphBtn = el('button', { type: 'button', class: 'btn btn-sm active', text: 'Graphique' });
  const rawBtn = el('button', { type: 'button', class: 'btn btn-sm', text: 'Texte brut' });
  const copyBtn = el('button', { type: 'button', class: 'btn btn-sm hidden', text: 'Copier' });
  const view = (showRaw) => {
    graph.classList.toggle('hidden', showRaw);
    raw.classList.toggle('hidden', !showRaw);
    copyBtn.classList.toggle('hidden', !showRaw);
    graphBtn.classList.toggle('active', !showRaw);
    rawBtn.classList.toggle('active', showRaw);
  };
  graphBtn.addEventListener('click', () => view(false));
  rawBtn.addEventListener('click', () => view(true));
  copyBtn.addEventListener('click', async () => {
    try {
      await copyText(config);
      showToast('Configuration copiee', 'success');
    } catch (e) {
      showToast('Echec de la copie', 'error');
    }
  });
  pane().replaceChildren(el('div', { class: 'view-switch' }, graphBtn, rawBtn, copyBtn), graph, raw);
}

async function loadModules(app) {
  const pane = () => $('app-pane-modules');
  let modules;
  try {
    const r = await fetch(appPath(app.name, '/modules'), { cache: 'no-store' });
    if (!r.ok) throw new Error('Modules non disponibles');
    modules = await r.json();
  } catch (e) {
    if (currentApp && currentApp.name === app.name && pane()) pane().replaceChildren(el('p', { class: 'muted', text: errorText(e) }));
    return;
  }
  if (!currentApp || currentApp.name !== app.name || !pane()) return;
  const list = Array.isArray(modules) ? modules.filter((m) => m && m.name) : [];
  const rows = list.length === 0
    ? [el('p', { class: 'muted', text: 'Aucun module installe' })]
    : list.map((m) => el('div', { class: 'module-row' }, el('span', { class: 'module-name', text: String(m.name) }),
      el('span', { class: 'muted', text: m.size || '' }), el('span', { class: 'badge green', text: 'Installe' }),
      el('button', { type: 'button', class: 'btn btn-sm btn-danger', text: 'Supprimer', on: { click: () => deleteModule(app, String(m.name)) } })));
  const input = el('input', { type: 'text', placeholder: 'Ex: mistral:7b, deepseek-coder:33b...', autocomplete: 'off', spellcheck: 'false' });
  const add = el('button', { type: 'button', class: 'btn btn-primary', text: 'Telecharger', on: { click: () => installModule(app, input) } });
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') installModule(app, input); });
  pane().replaceChildren(el('div', { class: 'modules' }, rows), el('div', { class: 'inline-form' }, input, add));
}

async function installModule(app, input) {
  const module = input.value.trim();
  if (!module) {
    showToast('Nom du module requis', 'error');
    return;
  }
  input.disabled = true;
  try {
    const res = await answerJSON(await sendJSON(appPath(app.name, '/modules'), { module }));
    showToast(res.success === true ? 'Module installe' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
  } catch (e) {
    showToast('Erreur: ' + errorText(e), 'error');
  } finally {
    input.disabled = false;
  }
  loadModules(app);
  loadApps();
}

async function deleteModule(app, module) {
  const ok = await showConfirmModal('Supprimer le modele <strong>' + escapeHtml(module) + '</strong> ?',
    { title: 'Suppression', okLabel: 'Supprimer', okClass: 'btn-danger' });
  if (!ok) return;
  try {
    const r = await fetch(appPath(app.name, '/modules/' + encodeURIComponent(module)), { method: 'DELETE' });
    const res = await answerJSON(r);
    showToast(res.success === true ? 'Modele supprime' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
  } catch (e) {
    showToast('Erreur: ' + errorText(e), 'error');
  }
  loadModules(app);
  loadApps();
}

function openInstallDialog() {
  $('installName').value = '';
  $('installVersion').value = '';
  $('installMethod').value = 'docker';
  openModal('installModal');
  setTimeout(() => $('installName').focus(), 50);
}

async function submitInstall() {
  const name = $('installName').value.trim();
  if (!name) {
    showToast('Nom d\'application requis', 'error');
    return;
  }
  const method = $('installMethod').value;
  const version = $('installVersion').value.trim();
  closeModal('installModal');
  showToast('Installation de ' + name + ' en cours...', 'info');
  try {
    const res = await answerJSON(await sendJSON('/api/apps/install', { name, method, version }));
    showToast(res.success === true ? name + ' installe avec succes' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
  } catch (e) {
    showToast('Erreur: ' + errorText(e), 'error');
  }
  loadApps();
}

// The request goes to the assistant's input; nothing is sent.
function askAiForInstall() {
  const name = $('installName').value.trim();
  closeModal('installModal');
  emit(ASK_ASSISTANT, name ? 'Installe ' + name + ' sur mon Orvane Ubuntu ARM64' : 'Quelle application recommandes-tu pour ');
}

export function setupApplications() {
  $('refreshAppsBtn').addEventListener('click', loadApps);
  $('openInstallBtn').addEventListener('click', openInstallDialog);
  $('installSubmitBtn').addEventListener('click', submitInstall);
  $('askAiBtn').addEventListener('click', askAiForInstall);
  $('installName').addEventListener('keydown', (e) => { if (e.key === 'Enter') submitInstall(); });
  on(TAB_SHOWN, (tab) => { if (tab === 'apps') loadApps(); });
  on(APPS_CHANGED, loadApps);
  on(BOOTSTRAP_DONE, loadApps);
}
