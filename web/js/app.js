// Orvane Manager dashboard: one page talking to the manager's API on its own
// origin. Every text that comes from the manager, another service or the
// user reaches the page as plain text (textContent) or through escapeHtml;
// listeners are attached from here, and commands and names stay in script
// data, never in markup that the browser would run.
'use strict';

// ---------------------------------------------------------------------------
// Installation settings
// ---------------------------------------------------------------------------

// The workstation's administrator account, an installation setting the
// manager keeps (GET /api/installation, asked at start): prefilled in the
// password dialog and used by the web terminal. Empty until known.
let adminUser = '';
// The author row of the About tab.
const ABOUT_AUTHOR = 'Equipe Orvane';

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

let currentTab = 'system';
let currentApp = null;
let currentAppSubTab = 'info';
let chatHistory = [];
let chatExpanded = false;
let currentMode = 'dummy';
let currentLang = 'en';
let statsTimer = null;
let containerStatsTimer = null;
let ollamaDiagTimer = null;
let bootstrapTimer = null;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// Builds an element. opts: class, text, title, on {event: fn}, data {k: v},
// hidden, disabled, and any other attribute. Children are nodes or texts
// (texts are added as text, never parsed).
function el(tag, opts, ...children) {
  const e = document.createElement(tag);
  if (opts) {
    for (const [k, v] of Object.entries(opts)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k === 'data') for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = dv;
      else if (k === 'hidden' || k === 'disabled') e[k] = true;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

// Escapes a text for markup, attributes included.
function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A value shown as text: "--" when absent or empty.
function show(v) {
  return v === undefined || v === null || v === '' ? '--' : String(v);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

// GET of a JSON answer; an answer that is not a success fails with
// "HTTP <status>".
async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}

function sendJSON(path, body, method) {
  return fetch(path, {
    method: method || 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// The JSON body of an answer whatever its status (the application endpoints
// answer 422 and 500 with a body the page shows); a body that is not JSON
// fails with "HTTP <status>".
async function answerJSON(r) {
  try {
    return await r.json();
  } catch (e) {
    throw new Error('HTTP ' + r.status);
  }
}

// Reads a streamed body line by line, decoding UTF-8 across chunk borders;
// the last piece is kept until its line feed arrives (or the stream ends).
async function readLines(response, onLine) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    buffer += decoder.decode(value || new Uint8Array(), { stream: !done });
    const lines = buffer.split('\n');
    buffer = lines.pop();
    for (const line of lines) onLine(line);
    if (done) break;
  }
  if (buffer) onLine(buffer);
}

// Puts a text on the clipboard; pages served over plain HTTP on the local
// network have no Clipboard API, so a hidden text area does it there.
async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copie refusee');
}

// Saves a text (or blob) as a file of the browser's downloads.
function saveFile(name, data, type) {
  const blob = data instanceof Blob ? data : new Blob([data], { type: type || 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---------------------------------------------------------------------------
// Settings kept in the browser
// ---------------------------------------------------------------------------

function loadSetting(key, fallback) {
  try {
    const raw = localStorage.getItem('orvane_' + key);
    if (raw === null) return fallback;
    return JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

function saveSetting(key, value) {
  try {
    localStorage.setItem('orvane_' + key, JSON.stringify(value));
  } catch (e) {
    // Storage full or refused: the setting lasts until the page closes.
  }
}

function loadStored(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

function saveStored(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    // ignored, as for the other settings
  }
}

// ---------------------------------------------------------------------------
// Translations: five languages, the same keys in each, plain ASCII
// ---------------------------------------------------------------------------

const I18N = {
  en: {
    tabSystem: 'System', tabContainers: 'Containers', tabApps: 'Applications', tabDocs: 'Documentation', tabAbout: 'About',
    settings: 'Settings', servicesLabel: 'Services:', refresh: 'Refresh', status: 'Status', loading: 'Loading...',
    close: 'Close', cancel: 'Cancel', confirm: 'Confirm', confirmation: 'Confirmation', validate: 'Validate',
    send: 'Send', install: 'Install', systemInfo: 'System information', realtimeStats: 'Real-time statistics',
    modeDummyTitle: 'Dummy mode: plain explanations, step by step',
    modeExpertTitle: 'Expert mode: technical answers and the SSH terminal',
    ollamaDiag: 'Ollama diagnostics', ollamaContainer: 'Ollama container', loadedModels: 'Models loaded in memory',
    noModelLoaded: 'No model loaded', installedModels: 'Installed models', pullModel: 'Download a model',
    pullBtn: 'Download', pullSuccess: 'Model downloaded successfully', pullError: 'Download failed',
    deleteModel: 'Delete model', deleteConfirm: 'Delete this model?', deleteSuccess: 'Model deleted',
    deleteError: 'Deletion failed', actions: 'Actions', dockerContainers: 'Docker containers',
    noContainer: 'No container found', whisperTitle: 'Audio transcription (Whisper)', transcribeFile: 'Transcribe a file',
    dropzoneText: 'Drop an audio file here or click to choose one', dropzoneHint: 'MP3, WAV, M4A, OGG, FLAC, WEBM - up to 200 MB',
    transcribe: 'Transcribe', result: 'Result', copy: 'Copy', download: 'Download', checkingService: 'Checking the service...',
    transcribing: 'Transcribing...', applications: 'Applications', installBtn: '+ Install',
    selectApp: 'Select an application in the list', installApp: 'Install an application', askAI: 'Ask the AI',
    noAppDetected: 'No application detected', noAppVisible: 'No visible application', chatTitle: 'AI chat (Ollama)',
    chatWelcome: 'Hello! I am the assistant of this workstation. Ask me a question or describe what you want to do: I will propose commands that you can run after checking them.',
    chatPlaceholder: 'Ex: Install PostgreSQL with Docker...', cmdValidation: 'Command validation',
    cmdWarning: 'The following command will be executed on the system:', confirmExec: 'Run it',
    general: 'General', options: 'Options', theme: 'Theme', systemSettings: 'System', language: 'Language',
    languageDesc: 'Language of the interface', execMode: 'Assistant mode', currentMode: 'Current mode:',
    persistentServices: 'Persistent services', information: 'Information', chatDesc: 'Show or hide the assistant panel at the bottom of the page',
    showChat: 'Show the AI chat', ollamaModelLabel: 'Assistant model', ollamaModelDesc: 'The Ollama model that answers in the chat',
    defaultModel: 'Default model', noModelInstalled: 'No model installed', complimentPopup: 'Compliment pop-up',
    complimentDesc: 'A kind word when the page opens (from the next load)', enablePopup: 'Enable the pop-up',
    themeLabel: 'Colour theme', themeDesc: 'Colours of the whole interface', sysConfig: 'System configuration',
    sysConfigDesc: 'Each change is reviewed by the AI first, then applied with your administrator password.',
    installing: 'Installing...', authRequired: 'Authentication required',
    authNotice: 'This change needs administrator rights: enter the password of a sudo account of the workstation.',
    configInProgress: 'Setup in progress', checkingDeps: 'Checking dependencies...', howFeeling: 'How are you feeling today?',
    activeCount: 'active', error: 'Error', success: 'Success', modApplied: 'Change applied', analyze: 'Analyze',
    readOnly: 'Read only - informative value', hostnameLabel: 'Host name (hostname)', timezoneLabel: 'Time zone',
    dnsLabel: 'DNS server', ntpLabel: 'NTP synchronisation', swapLabel: 'Swap', localeLabel: 'Locale',
    certTab: 'Certificate', certTitle: 'Local certificate authority',
    certDesc: 'The Caddy reverse proxy signs the HTTPS certificates of the workstation with its own authority. Install its root certificate on your devices to trust them.',
    certInfo: 'Certificate', certDownload: 'Root certificate',
    certDownloadDesc: 'Import it into the browser or system of each device as a trusted authority.',
    certRenew: 'Renew the authority', certRenewBtn: 'Renew',
    certRenewDesc: 'Deletes the current authority and lets Caddy create a new one: every device must then import the new root certificate.',
    certNotFound: 'No root certificate found', aboutName: 'Name', aboutYear: 'Year', aboutAuthor: 'Author',
    aboutDesc: 'Orvane Manager administers an AI workstation: hardware and live load, system settings reviewed by the local model, applications and containers, language models, an assistant that proposes commands, speech transcription and the certificate authority.',
  },
  fr: {
    tabSystem: 'Systeme', tabContainers: 'Conteneurs', tabApps: 'Applicatif', tabDocs: 'Documentation', tabAbout: 'A propos',
    settings: 'Parametres', servicesLabel: 'Services :', refresh: 'Actualiser', status: 'Statut', loading: 'Chargement...',
    close: 'Fermer', cancel: 'Annuler', confirm: 'Confirmer', confirmation: 'Confirmation', validate: 'Valider',
    send: 'Envoyer', install: 'Installer', systemInfo: 'Informations systeme', realtimeStats: 'Statistiques temps reel',
    modeDummyTitle: 'Mode Dummy : explications simples, pas a pas',
    modeExpertTitle: 'Mode Expert : reponses techniques et terminal SSH',
    ollamaDiag: 'Diagnostic Ollama', ollamaContainer: 'Conteneur Ollama', loadedModels: 'Modeles charges en memoire',
    noModelLoaded: 'Aucun modele charge', installedModels: 'Modeles installes', pullModel: 'Telecharger un modele',
    pullBtn: 'Telecharger', pullSuccess: 'Modele telecharge avec succes', pullError: 'Echec du telechargement',
    deleteModel: 'Supprimer le modele', deleteConfirm: 'Supprimer ce modele ?', deleteSuccess: 'Modele supprime',
    deleteError: 'Echec de la suppression', actions: 'Actions', dockerContainers: 'Conteneurs Docker',
    noContainer: 'Aucun conteneur trouve', whisperTitle: 'Transcription audio (Whisper)', transcribeFile: 'Transcrire un fichier',
    dropzoneText: 'Deposez un fichier audio ici ou cliquez pour le choisir', dropzoneHint: 'MP3, WAV, M4A, OGG, FLAC, WEBM - jusqu\'a 200 Mo',
    transcribe: 'Transcrire', result: 'Resultat', copy: 'Copier', download: 'Telecharger', checkingService: 'Verification du service...',
    transcribing: 'Transcription en cours...', applications: 'Applications', installBtn: '+ Installer',
    selectApp: 'Selectionnez une application dans la liste', installApp: 'Installer une application', askAI: 'Demander a l\'IA',
    noAppDetected: 'Aucune application detectee', noAppVisible: 'Aucune application visible', chatTitle: 'Chat IA (Ollama)',
    chatWelcome: 'Bonjour ! Je suis l\'assistant de cette station de travail. Posez une question ou decrivez ce que vous voulez faire : je proposerai des commandes que vous pourrez executer apres les avoir verifiees.',
    chatPlaceholder: 'Ex: Install PostgreSQL avec Docker...', cmdValidation: 'Validation de commande',
    cmdWarning: 'La commande suivante va etre executee sur le systeme :', confirmExec: 'Valider l\'execution',
    general: 'General', options: 'Options', theme: 'Theme', systemSettings: 'Systemes', language: 'Langue',
    languageDesc: 'Langue de l\'interface', execMode: 'Mode de l\'assistant', currentMode: 'Mode actuel :',
    persistentServices: 'Services persistants', information: 'Informations', chatDesc: 'Afficher ou masquer le panneau de l\'assistant en bas de la page',
    showChat: 'Afficher le chat IA', ollamaModelLabel: 'Modele de l\'assistant', ollamaModelDesc: 'Le modele Ollama qui repond dans le chat',
    defaultModel: 'Modele par defaut', noModelInstalled: 'Aucun modele installe', complimentPopup: 'Popup de compliments',
    complimentDesc: 'Un mot gentil a l\'ouverture de la page (des le prochain chargement)', enablePopup: 'Activer la popup',
    themeLabel: 'Theme de couleurs', themeDesc: 'Couleurs de toute l\'interface', sysConfig: 'Configuration systeme',
    sysConfigDesc: 'Chaque modification est d\'abord analysee par l\'IA, puis appliquee avec votre mot de passe administrateur.',
    installing: 'Installation en cours...', authRequired: 'Authentification requise',
    authNotice: 'Cette modification necessite les droits administrateur : saisissez le mot de passe d\'un compte sudo de la station.',
    configInProgress: 'Configuration en cours', checkingDeps: 'Verification des dependances...', howFeeling: 'Comment vous sentez-vous aujourd\'hui ?',
    activeCount: 'actif', error: 'Erreur', success: 'Succes', modApplied: 'Modification appliquee', analyze: 'Analyser',
    readOnly: 'Lecture seule - valeur informative', hostnameLabel: 'Nom d\'hote (hostname)', timezoneLabel: 'Fuseau horaire',
    dnsLabel: 'Serveur DNS', ntpLabel: 'Synchronisation NTP', swapLabel: 'Swap', localeLabel: 'Locale',
    certTab: 'Certificat', certTitle: 'Autorite de certification locale',
    certDesc: 'Le proxy inverse Caddy signe les certificats HTTPS de la station avec sa propre autorite. Installez son certificat racine sur vos appareils pour qu\'ils leur fassent confiance.',
    certInfo: 'Certificat', certDownload: 'Certificat racine',
    certDownloadDesc: 'A importer dans le navigateur ou le systeme de chaque appareil comme autorite de confiance.',
    certRenew: 'Renouveler l\'autorite', certRenewBtn: 'Renouveler',
    certRenewDesc: 'Supprime l\'autorite actuelle et laisse Caddy en creer une nouvelle : chaque appareil devra importer le nouveau certificat racine.',
    certNotFound: 'Aucun certificat racine trouve', aboutName: 'Nom', aboutYear: 'Annee', aboutAuthor: 'Auteur',
    aboutDesc: 'Orvane Manager administre une station de travail IA : materiel et charge en direct, parametres systeme analyses par le modele local, applications et conteneurs, modeles de langage, un assistant qui propose des commandes, la transcription audio et l\'autorite de certification.',
  },
  es: {
    tabSystem: 'Sistema', tabContainers: 'Contenedores', tabApps: 'Aplicaciones', tabDocs: 'Documentacion', tabAbout: 'Acerca de',
    settings: 'Configuracion', servicesLabel: 'Servicios:', refresh: 'Actualizar', status: 'Estado', loading: 'Cargando...',
    close: 'Cerrar', cancel: 'Cancelar', confirm: 'Confirmar', confirmation: 'Confirmacion', validate: 'Validar',
    send: 'Enviar', install: 'Instalar', systemInfo: 'Informacion del sistema', realtimeStats: 'Estadisticas en tiempo real',
    modeDummyTitle: 'Modo Dummy: explicaciones sencillas, paso a paso',
    modeExpertTitle: 'Modo Experto: respuestas tecnicas y terminal SSH',
    ollamaDiag: 'Diagnostico de Ollama', ollamaContainer: 'Contenedor Ollama', loadedModels: 'Modelos cargados en memoria',
    noModelLoaded: 'Ningun modelo cargado', installedModels: 'Modelos instalados', pullModel: 'Descargar un modelo',
    pullBtn: 'Descargar', pullSuccess: 'Modelo descargado correctamente', pullError: 'Error de descarga',
    deleteModel: 'Eliminar el modelo', deleteConfirm: 'Eliminar este modelo?', deleteSuccess: 'Modelo eliminado',
    deleteError: 'Error al eliminar', actions: 'Acciones', dockerContainers: 'Contenedores Docker',
    noContainer: 'Ningun contenedor encontrado', whisperTitle: 'Transcripcion de audio (Whisper)', transcribeFile: 'Transcribir un archivo',
    dropzoneText: 'Suelte un archivo de audio aqui o haga clic para elegirlo', dropzoneHint: 'MP3, WAV, M4A, OGG, FLAC, WEBM - hasta 200 MB',
    transcribe: 'Transcribir', result: 'Resultado', copy: 'Copiar', download: 'Descargar', checkingService: 'Comprobando el servicio...',
    transcribing: 'Transcribiendo...', applications: 'Aplicaciones', installBtn: '+ Instalar',
    selectApp: 'Seleccione una aplicacion de la lista', installApp: 'Instalar una aplicacion', askAI: 'Preguntar a la IA',
    noAppDetected: 'Ninguna aplicacion detectada', noAppVisible: 'Ninguna aplicacion visible', chatTitle: 'Chat IA (Ollama)',
    chatWelcome: 'Hola! Soy el asistente de esta estacion de trabajo. Haga una pregunta o describa lo que quiere hacer: le propondre comandos que podra ejecutar despues de revisarlos.',
    chatPlaceholder: 'Ej: Instalar PostgreSQL con Docker...', cmdValidation: 'Validacion de comando',
    cmdWarning: 'El siguiente comando se ejecutara en el sistema:', confirmExec: 'Ejecutar',
    general: 'General', options: 'Opciones', theme: 'Tema', systemSettings: 'Sistema', language: 'Idioma',
    languageDesc: 'Idioma de la interfaz', execMode: 'Modo del asistente', currentMode: 'Modo actual:',
    persistentServices: 'Servicios persistentes', information: 'Informacion', chatDesc: 'Mostrar u ocultar el panel del asistente al pie de la pagina',
    showChat: 'Mostrar el chat IA', ollamaModelLabel: 'Modelo del asistente', ollamaModelDesc: 'El modelo de Ollama que responde en el chat',
    defaultModel: 'Modelo por defecto', noModelInstalled: 'Ningun modelo instalado', complimentPopup: 'Ventana de cumplidos',
    complimentDesc: 'Unas palabras amables al abrir la pagina (desde la proxima carga)', enablePopup: 'Activar la ventana',
    themeLabel: 'Tema de colores', themeDesc: 'Colores de toda la interfaz', sysConfig: 'Configuracion del sistema',
    sysConfigDesc: 'Cada cambio lo analiza primero la IA y luego se aplica con su contrasena de administrador.',
    installing: 'Instalando...', authRequired: 'Autenticacion requerida',
    authNotice: 'Este cambio requiere derechos de administrador: introduzca la contrasena de una cuenta sudo de la estacion.',
    configInProgress: 'Configuracion en curso', checkingDeps: 'Comprobando dependencias...', howFeeling: 'Como se siente hoy?',
    activeCount: 'activo', error: 'Error', success: 'Exito', modApplied: 'Cambio aplicado', analyze: 'Analizar',
    readOnly: 'Solo lectura - valor informativo', hostnameLabel: 'Nombre del equipo (hostname)', timezoneLabel: 'Zona horaria',
    dnsLabel: 'Servidor DNS', ntpLabel: 'Sincronizacion NTP', swapLabel: 'Swap', localeLabel: 'Configuracion regional',
    certTab: 'Certificado', certTitle: 'Autoridad de certificacion local',
    certDesc: 'El proxy inverso Caddy firma los certificados HTTPS de la estacion con su propia autoridad. Instale su certificado raiz en sus dispositivos para que confien en ellos.',
    certInfo: 'Certificado', certDownload: 'Certificado raiz',
    certDownloadDesc: 'Importelo en el navegador o el sistema de cada dispositivo como autoridad de confianza.',
    certRenew: 'Renovar la autoridad', certRenewBtn: 'Renovar',
    certRenewDesc: 'Elimina la autoridad actual y deja que Caddy cree una nueva: cada dispositivo debera importar el nuevo certificado raiz.',
    certNotFound: 'No se encontro ningun certificado raiz', aboutName: 'Nombre', aboutYear: 'Ano', aboutAuthor: 'Autor',
    aboutDesc: 'Orvane Manager administra una estacion de trabajo de IA: hardware y carga en directo, parametros del sistema revisados por el modelo local, aplicaciones y contenedores, modelos de lenguaje, un asistente que propone comandos, la transcripcion de audio y la autoridad de certificacion.',
  },
  ru: {
    tabSystem: 'Sistema', tabContainers: 'Kontejnery', tabApps: 'Prilozheniya', tabDocs: 'Dokumentaciya', tabAbout: 'O programme',
    settings: 'Nastrojki', servicesLabel: 'Servisy:', refresh: 'Obnovit', status: 'Status', loading: 'Zagruzka...',
    close: 'Zakryt', cancel: 'Otmena', confirm: 'Podtverdit', confirmation: 'Podtverzhdenie', validate: 'Prinyat',
    send: 'Otpravit', install: 'Ustanovit', systemInfo: 'Svedeniya o sisteme', realtimeStats: 'Statistika v realnom vremeni',
    modeDummyTitle: 'Rezhim Dummy: prostye obyasneniya, shag za shagom',
    modeExpertTitle: 'Rezhim Ekspert: tekhnicheskie otvety i terminal SSH',
    ollamaDiag: 'Diagnostika Ollama', ollamaContainer: 'Kontejner Ollama', loadedModels: 'Modeli v pamyati',
    noModelLoaded: 'Net zagruzhennykh modelej', installedModels: 'Ustanovlennye modeli', pullModel: 'Skachat model',
    pullBtn: 'Skachat', pullSuccess: 'Model uspeshno skachana', pullError: 'Oshibka skachivaniya',
    deleteModel: 'Udalit model', deleteConfirm: 'Udalit etu model?', deleteSuccess: 'Model udalena',
    deleteError: 'Oshibka udaleniya', actions: 'Dejstviya', dockerContainers: 'Kontejnery Docker',
    noContainer: 'Kontejnery ne najdeny', whisperTitle: 'Transkripciya audio (Whisper)', transcribeFile: 'Transkribirovat fajl',
    dropzoneText: 'Peretashchite audiofajl syuda ili nazhmite, chtoby vybrat', dropzoneHint: 'MP3, WAV, M4A, OGG, FLAC, WEBM - do 200 MB',
    transcribe: 'Transkribirovat', result: 'Rezultat', copy: 'Kopirovat', download: 'Skachat', checkingService: 'Proverka servisa...',
    transcribing: 'Idet transkripciya...', applications: 'Prilozheniya', installBtn: '+ Ustanovit',
    selectApp: 'Vyberite prilozhenie v spiske', installApp: 'Ustanovit prilozhenie', askAI: 'Sprosit II',
    noAppDetected: 'Prilozheniya ne obnaruzheny', noAppVisible: 'Net vidimykh prilozhenij', chatTitle: 'Chat II (Ollama)',
    chatWelcome: 'Zdravstvujte! Ya assistent etoj rabochej stancii. Zadajte vopros ili opishite, chto nuzhno sdelat: ya predlozhu komandy, kotorye mozhno vypolnit posle proverki.',
    chatPlaceholder: 'Naprimer: ustanovi PostgreSQL v Docker...', cmdValidation: 'Proverka komandy',
    cmdWarning: 'Sleduyushchaya komanda budet vypolnena v sisteme:', confirmExec: 'Vypolnit',
    general: 'Obshchie', options: 'Parametry', theme: 'Tema', systemSettings: 'Sistema', language: 'Yazyk',
    languageDesc: 'Yazyk interfejsa', execMode: 'Rezhim assistenta', currentMode: 'Tekushchij rezhim:',
    persistentServices: 'Postoyannye servisy', information: 'Informaciya', chatDesc: 'Pokazat ili skryt panel assistenta vnizu stranicy',
    showChat: 'Pokazyvat chat II', ollamaModelLabel: 'Model assistenta', ollamaModelDesc: 'Model Ollama, kotoraya otvechaet v chate',
    defaultModel: 'Model po umolchaniyu', noModelInstalled: 'Net ustanovlennykh modelej', complimentPopup: 'Okno komplimentov',
    complimentDesc: 'Dobroe slovo pri otkrytii stranicy (so sleduyushchej zagruzki)', enablePopup: 'Vklyuchit okno',
    themeLabel: 'Cvetovaya tema', themeDesc: 'Cveta vsego interfejsa', sysConfig: 'Konfiguraciya sistemy',
    sysConfigDesc: 'Kazhdoe izmenenie snachala analiziruet II, zatem ono primenyaetsya s vashim parolem administratora.',
    installing: 'Idet ustanovka...', authRequired: 'Trebuetsya autentifikaciya',
    authNotice: 'Dlya etogo izmeneniya nuzhny prava administratora: vvedite parol uchetnoj zapisi sudo na stancii.',
    configInProgress: 'Idet nastrojka', checkingDeps: 'Proverka zavisimostej...', howFeeling: 'Kak vy sebya chuvstvuete segodnya?',
    activeCount: 'aktiven', error: 'Oshibka', success: 'Uspekh', modApplied: 'Izmenenie primeneno', analyze: 'Analizirovat',
    readOnly: 'Tolko chtenie - spravochnoe znachenie', hostnameLabel: 'Imya khosta (hostname)', timezoneLabel: 'Chasovoj poyas',
    dnsLabel: 'DNS-server', ntpLabel: 'Sinkhronizaciya NTP', swapLabel: 'Podkachka (swap)', localeLabel: 'Lokal',
    certTab: 'Sertifikat', certTitle: 'Lokalnyj udostoveryayushchij centr',
    certDesc: 'Obratnyj proksi Caddy podpisyvaet sertifikaty HTTPS stancii sobstvennym centrom. Ustanovite ego kornevoj sertifikat na svoi ustrojstva, chtoby oni im doveryali.',
    certInfo: 'Sertifikat', certDownload: 'Kornevoj sertifikat',
    certDownloadDesc: 'Importirujte ego v brauzer ili sistemu kazhdogo ustrojstva kak doverennyj centr.',
    certRenew: 'Obnovit centr', certRenewBtn: 'Obnovit',
    certRenewDesc: 'Udalyaet tekushchij centr, i Caddy sozdaet novyj: kazhdoe ustrojstvo dolzhno budet importirovat novyj kornevoj sertifikat.',
    certNotFound: 'Kornevoj sertifikat ne najden', aboutName: 'Nazvanie', aboutYear: 'God', aboutAuthor: 'Avtor',
    aboutDesc: 'Orvane Manager upravlyaet rabochej stanciej II: oborudovanie i tekushchaya nagruzka, sistemnye parametry s proverkoj lokalnoj modelyu, prilozheniya i kontejnery, yazykovye modeli, assistent, predlagayushchij komandy, transkripciya audio i udostoveryayushchij centr.',
  },
  zh: {
    tabSystem: 'Xitong', tabContainers: 'Rongqi', tabApps: 'Yingyong', tabDocs: 'Wendang', tabAbout: 'Guanyu',
    settings: 'Shezhi', servicesLabel: 'Fuwu:', refresh: 'Shuaxin', status: 'Zhuangtai', loading: 'Jiazai zhong...',
    close: 'Guanbi', cancel: 'Quxiao', confirm: 'Queren', confirmation: 'Queren', validate: 'Queding',
    send: 'Fasong', install: 'Anzhuang', systemInfo: 'Xitong xinxi', realtimeStats: 'Shishi tongji',
    modeDummyTitle: 'Dummy moshi: jiandan jieshi, zhubu jinxing',
    modeExpertTitle: 'Zhuanjia moshi: jishu huida he SSH zhongduan',
    ollamaDiag: 'Ollama zhenduan', ollamaContainer: 'Ollama rongqi', loadedModels: 'Neicun zhong de moxing',
    noModelLoaded: 'Meiyou jiazai moxing', installedModels: 'Yi anzhuang de moxing', pullModel: 'Xiazai moxing',
    pullBtn: 'Xiazai', pullSuccess: 'Moxing xiazai chenggong', pullError: 'Xiazai shibai',
    deleteModel: 'Shanchu moxing', deleteConfirm: 'Shanchu ci moxing?', deleteSuccess: 'Moxing yi shanchu',
    deleteError: 'Shanchu shibai', actions: 'Caozuo', dockerContainers: 'Docker rongqi',
    noContainer: 'Meiyou zhaodao rongqi', whisperTitle: 'Yinpin zhuanxie (Whisper)', transcribeFile: 'Zhuanxie wenjian',
    dropzoneText: 'Ba yinpin wenjian tuo dao zheli, huo dianji xuanze', dropzoneHint: 'MP3, WAV, M4A, OGG, FLAC, WEBM - zuida 200 MB',
    transcribe: 'Zhuanxie', result: 'Jieguo', copy: 'Fuzhi', download: 'Xiazai', checkingService: 'Zhengzai jiancha fuwu...',
    transcribing: 'Zhengzai zhuanxie...', applications: 'Yingyong', installBtn: '+ Anzhuang',
    selectApp: 'Qing zai liebiao zhong xuanze yingyong', installApp: 'Anzhuang yingyong', askAI: 'Wen AI',
    noAppDetected: 'Meiyou jiance dao yingyong', noAppVisible: 'Meiyou kejian de yingyong', chatTitle: 'AI liaotian (Ollama)',
    chatWelcome: 'Nin hao! Wo shi zhe tai gongzuozhan de zhushou. Qing tiwen huo miaoshu nin xiang zuo de shi: wo hui tigong mingling, nin jiancha hou ke yi zhixing.',
    chatPlaceholder: 'Liru: yong Docker anzhuang PostgreSQL...', cmdValidation: 'Mingling queren',
    cmdWarning: 'Yixia mingling jiang zai xitong shang zhixing:', confirmExec: 'Zhixing',
    general: 'Changgui', options: 'Xuanxiang', theme: 'Zhuti', systemSettings: 'Xitong', language: 'Yuyan',
    languageDesc: 'Jiemian yuyan', execMode: 'Zhushou moshi', currentMode: 'Dangqian moshi:',
    persistentServices: 'Changzhu fuwu', information: 'Xinxi', chatDesc: 'Xianshi huo yincang yemian dibu de zhushou mianban',
    showChat: 'Xianshi AI liaotian', ollamaModelLabel: 'Zhushou moxing', ollamaModelDesc: 'Zai liaotian zhong huida de Ollama moxing',
    defaultModel: 'Moren moxing', noModelInstalled: 'Meiyou anzhuang moxing', complimentPopup: 'Zanmei tanchuang',
    complimentDesc: 'Dakai yemian shi de yi ju haohua (xia ci jiazai qi shengxiao)', enablePopup: 'Qiyong tanchuang',
    themeLabel: 'Yanse zhuti', themeDesc: 'Zhengge jiemian de yanse', sysConfig: 'Xitong peizhi',
    sysConfigDesc: 'Mei xiang genggai xian you AI fenxi, ranhou yong nin de guanliyuan mima yingyong.',
    installing: 'Zhengzai anzhuang...', authRequired: 'Xuyao shenfen yanzheng',
    authNotice: 'Ci genggai xuyao guanliyuan quanxian: qing shuru gongzuozhan shang yi ge sudo zhanghu de mima.',
    configInProgress: 'Zhengzai peizhi', checkingDeps: 'Zhengzai jiancha yilai...', howFeeling: 'Nin jintian ganjue ruhe?',
    activeCount: 'huoyue', error: 'Cuowu', success: 'Chenggong', modApplied: 'Genggai yi yingyong', analyze: 'Fenxi',
    readOnly: 'Zhidu - jin gong cankao', hostnameLabel: 'Zhuji ming (hostname)', timezoneLabel: 'Shiqu',
    dnsLabel: 'DNS fuwuqi', ntpLabel: 'NTP tongbu', swapLabel: 'Jiaohuan fenqu (swap)', localeLabel: 'Quyu shezhi',
    certTab: 'Zhengshu', certTitle: 'Bendi zhengshu jigou',
    certDesc: 'Caddy fanxiang daili yong ziji de zhengshu jigou qianfa gongzuozhan de HTTPS zhengshu. Qing zai nin de shebei shang anzhuang qi gen zhengshu yi xinren tamen.',
    certInfo: 'Zhengshu', certDownload: 'Gen zhengshu',
    certDownloadDesc: 'Ba ta zuowei kexin jigou daoru mei tai shebei de liulanqi huo xitong.',
    certRenew: 'Gengxin zhengshu jigou', certRenewBtn: 'Gengxin',
    certRenewDesc: 'Shanchu dangqian jigou, you Caddy chuangjian xin de: mei tai shebei dou xuyao daoru xin de gen zhengshu.',
    certNotFound: 'Meiyou zhaodao gen zhengshu', aboutName: 'Mingcheng', aboutYear: 'Nianfen', aboutAuthor: 'Zuozhe',
    aboutDesc: 'Orvane Manager guanli yi tai AI gongzuozhan: yingjian he shishi fuzai, you bendi moxing shencha de xitong shezhi, yingyong he rongqi, yuyan moxing, tigong mingling de zhushou, yinpin zhuanxie he zhengshu jigou.',
  },
};

const LANGUAGES = ['en', 'fr', 'es', 'ru', 'zh'];

// The current language's text for key, else the English one, else
// fallback, else the key itself.
function t(key, fallback) {
  const own = I18N[currentLang] && I18N[currentLang][key];
  if (own !== undefined) return own;
  if (I18N.en[key] !== undefined) return I18N.en[key];
  return fallback !== undefined ? fallback : key;
}

function applyLanguage() {
  document.documentElement.lang = currentLang;
  for (const e of document.querySelectorAll('[data-i18n]')) {
    const key = e.dataset.i18n;
    const text = (I18N[currentLang] && I18N[currentLang][key]) ?? I18N.en[key];
    if (text !== undefined) e.textContent = text;
  }
  for (const e of document.querySelectorAll('[data-i18n-title]')) e.title = t(e.dataset.i18nTitle);
  for (const e of document.querySelectorAll('[data-i18n-placeholder]')) e.placeholder = t(e.dataset.i18nPlaceholder);
}

function changeLanguage(lang) {
  currentLang = LANGUAGES.includes(lang) ? lang : 'en';
  saveSetting('language', currentLang);
  applyLanguage();
}

// "3 active", with the French plural.
function activeCountText(n) {
  return n + ' ' + t('activeCount') + (n > 1 && currentLang === 'fr' ? 's' : '');
}

// ---------------------------------------------------------------------------
// Themes
// ---------------------------------------------------------------------------

const THEME_VARS = ['--bg-primary', '--bg-secondary', '--bg-card', '--bg-card-hover', '--bg-input', '--bg-sidebar',
  '--text-primary', '--text-secondary', '--text-muted', '--accent', '--accent-hover', '--success', '--warning',
  '--danger', '--border', '--border-light'];

// Colours in THEME_VARS order, then the shadow's opacity.
const THEMES = {
  default: { label: 'Default', shadow: 0.4, colors: ['#0d1117', '#161b22', '#1c2333', '#222d3f', '#0d1117', '#13171f',
    '#e6edf3', '#8b949e', '#6e7681', '#58a6ff', '#79c0ff', '#3fb950', '#d29922', '#f85149', '#30363d', '#21262d'] },
  mocha: { label: 'Mocha', shadow: 0.5, colors: ['#1e1e2e', '#181825', '#313244', '#45475a', '#1e1e2e', '#11111b',
    '#cdd6f4', '#a6adc8', '#6c7086', '#89b4fa', '#b4d0fb', '#a6e3a1', '#f9e2af', '#f38ba8', '#45475a', '#313244'] },
  macchiato: { label: 'Macchiato', shadow: 0.5, colors: ['#24273a', '#1e2030', '#363a4f', '#494d64', '#24273a', '#181926',
    '#cad3f5', '#a5adcb', '#6e738d', '#8aadf4', '#b7bdf8', '#a6da95', '#eed49f', '#ed8796', '#494d64', '#363a4f'] },
  frappe: { label: 'Frappe', shadow: 0.5, colors: ['#303446', '#292c3c', '#414559', '#51576d', '#303446', '#232634',
    '#c6d0f5', '#a5adce', '#737994', '#8caaee', '#babbf1', '#a6d189', '#e5c890', '#e78284', '#51576d', '#414559'] },
  latte: { label: 'Latte', shadow: 0.15, colors: ['#eff1f5', '#e6e9ef', '#ccd0da', '#bcc0cc', '#eff1f5', '#dce0e8',
    '#4c4f69', '#6c6f85', '#9ca0b0', '#1e66f5', '#7287fd', '#40a02b', '#df8e1d', '#d20f39', '#bcc0cc', '#ccd0da'] },
};

function rgba(hex, alpha) {
  const n = parseInt(hex.slice(1), 16);
  return 'rgba(' + ((n >> 16) & 255) + ', ' + ((n >> 8) & 255) + ', ' + (n & 255) + ', ' + alpha + ')';
}

function themeColor(theme, name) {
  return theme.colors[THEME_VARS.indexOf(name)];
}

function applyTheme(id) {
  const theme = THEMES[id] || THEMES.default;
  const root = document.documentElement.style;
  THEME_VARS.forEach((name, i) => root.setProperty(name, theme.colors[i]));
  root.setProperty('--accent-bg', rgba(themeColor(theme, '--accent'), 0.1));
  root.setProperty('--success-bg', rgba(themeColor(theme, '--success'), 0.15));
  root.setProperty('--warning-bg', rgba(themeColor(theme, '--warning'), 0.15));
  root.setProperty('--danger-bg', rgba(themeColor(theme, '--danger'), 0.15));
  root.setProperty('--shadow', 'rgba(0, 0, 0, ' + theme.shadow + ')');
  document.documentElement.dataset.theme = THEMES[id] ? id : 'default';
}

function renderThemeCards() {
  const grid = $('themeGrid');
  const stored = loadSetting('theme', 'default');
  grid.replaceChildren();
  for (const [id, theme] of Object.entries(THEMES)) {
    const swatches = el('div', { class: 'swatches' });
    for (const name of ['--bg-primary', '--accent', '--success', '--danger']) {
      const s = el('span', { class: 'swatch' });
      s.style.background = themeColor(theme, name);
      swatches.append(s);
    }
    grid.append(el('button', {
      type: 'button', class: 'theme-card' + (id === stored ? ' active' : ''), data: { theme: id },
      on: { click: () => chooseTheme(id) },
    }, swatches, el('span', { text: theme.label })));
  }
}

function chooseTheme(id) {
  applyTheme(id);
  saveSetting('theme', id);
  for (const c of document.querySelectorAll('.theme-card')) c.classList.toggle('active', c.dataset.theme === id);
}

// ---------------------------------------------------------------------------
// Notices and shared dialogs
// ---------------------------------------------------------------------------

function showToast(message, type) {
  const kind = ['success', 'error', 'info'].includes(type) ? type : 'info';
  const toast = el('div', { class: 'toast ' + kind, role: 'status', text: message });
  $('toasts').append(toast);
  setTimeout(() => toast.remove(), 4000);
}

function openModal(id) {
  $(id).classList.remove('hidden');
}

function closeModal(id) {
  $(id).classList.add('hidden');
}

let confirmResolve = null;

// An in-page confirmation; the message may hold <strong> and <br> (callers
// escape what they put in it). Resolves true on OK, false otherwise.
function showConfirmModal(message, options) {
  const o = options || {};
  if (confirmResolve) confirmResolve(false);
  $('confirmTitle').textContent = o.title || 'Confirmation';
  $('confirmMessage').innerHTML = message;
  const ok = $('confirmOkBtn');
  ok.textContent = o.okLabel || 'Confirmer';
  ok.className = 'btn ' + (o.okClass || 'btn-primary');
  openModal('confirmModal');
  ok.focus();
  return new Promise((resolve) => { confirmResolve = resolve; });
}

function finishConfirm(answer) {
  closeModal('confirmModal');
  const resolve = confirmResolve;
  confirmResolve = null;
  if (resolve) resolve(answer);
}

let passwordResolve = null;

function showPasswordModal() {
  if (passwordResolve) passwordResolve(null);
  $('authUser').value = adminUser;
  $('authPassword').value = '';
  $('authError').classList.add('hidden');
  openModal('passwordModal');
  setTimeout(() => $('authPassword').focus(), 100);
  return new Promise((resolve) => { passwordResolve = resolve; });
}

function submitPassword() {
  const user = $('authUser').value.trim();
  const password = $('authPassword').value;
  if (!user || !password) {
    $('authError').classList.remove('hidden');
    return;
  }
  finishPassword({ user, password });
}

function finishPassword(answer) {
  closeModal('passwordModal');
  $('authPassword').value = '';
  const resolve = passwordResolve;
  passwordResolve = null;
  if (resolve) resolve(answer);
}

let cmdResolve = null;

// The command validation dialog; the command is shown as plain text.
function showCommandModal(text) {
  if (cmdResolve) cmdResolve(false);
  $('cmdPreview').textContent = text;
  openModal('cmdModal');
  $('cmdConfirmBtn').focus();
  return new Promise((resolve) => { cmdResolve = resolve; });
}

function finishCommand(answer) {
  closeModal('cmdModal');
  const resolve = cmdResolve;
  cmdResolve = null;
  if (resolve) resolve(answer);
}

function showInstallLog(title) {
  $('installLogTitle').textContent = title || 'Installation en cours...';
  $('installLogOutput').textContent = '';
  $('installLogPanel').classList.remove('hidden');
}

function appendInstallLog(text) {
  const out = $('installLogOutput');
  out.textContent += text;
  out.scrollTop = out.scrollHeight;
}

// ---------------------------------------------------------------------------
// Start-up overlay (the manager's bootstrap)
// ---------------------------------------------------------------------------

let bootstrapPolling = false;

async function checkBootstrap() {
  let r;
  try {
    r = await fetch('/api/bootstrap/status', { cache: 'no-store' });
  } catch (e) {
    setTimeout(checkBootstrap, 1000);  // the manager is not ready yet
    return;
  }
  if (!r.ok) return;
  let status;
  try {
    status = await r.json();
  } catch (e) {
    return;
  }
  if (!status.running) return;
  renderBootstrap(status);
  $('bootstrapOverlay').classList.remove('hidden', 'fading');
  bootstrapTimer = setInterval(pollBootstrap, 1000);
}

async function pollBootstrap() {
  if (bootstrapPolling) return;
  bootstrapPolling = true;
  try {
    const r = await fetch('/api/bootstrap/status', { cache: 'no-store' });
    if (!r.ok) return;
    const status = await r.json();
    if (!bootstrapTimer) return;
    renderBootstrap(status);
    if (!status.running) finishBootstrap();
  } catch (e) {
    // The next tick asks again.
  } finally {
    bootstrapPolling = false;
  }
}

function renderBootstrap(s) {
  const progress = Number.isFinite(Number(s.progress)) ? Math.max(0, Math.min(100, Number(s.progress))) : 0;
  $('bootstrapStep').textContent = s.step || 'Initialisation...';
  const detail = $('bootstrapDetail');
  if (s.error) {
    detail.textContent = 'Erreur: ' + s.error;
    detail.classList.add('failed');
  } else {
    detail.textContent = s.detail || '';
    detail.classList.remove('failed');
  }
  $('bootstrapBar').style.width = progress + '%';
  $('bootstrapPercent').textContent = progress + '%';
}

function finishBootstrap() {
  clearInterval(bootstrapTimer);
  bootstrapTimer = null;
  const overlay = $('bootstrapOverlay');
  overlay.classList.add('fading');
  setTimeout(() => overlay.classList.add('hidden'), 600);
  loadSystemInfo();
  loadApps();
  checkOllamaStatus();
}

// ---------------------------------------------------------------------------
// Quick links to the workstation's services
// ---------------------------------------------------------------------------

const quickLinksConfig = [
  { name: 'Open WebUI', port: 3443, scheme: 'https', container: 'open-webui', desc: 'Interface IA - Chat & Analyse de documents', icon: '\u{1F916}' },
  { name: 'Quillon AI', port: 8447, scheme: 'https', container: 'quillon-ai', desc: 'Analyse avancee de corpus documentaire', icon: '\u{1F4DA}' },
  { name: 'Obsidian', port: 8443, scheme: 'https', container: 'obsidian', desc: 'Prise de notes & base de connaissances', icon: '\u{1F4DD}' },
  { name: 'Stirling PDF', port: 8444, scheme: 'https', container: 'stirling-pdf', desc: 'Outil PDF - OCR, fusion, conversion', icon: '\u{1F4C4}' },
  { name: 'Whisper ASR', port: 8448, scheme: 'https', container: 'whisper-asr', desc: 'Transcription audio - Speech to text', icon: '\u{1F3A4}' },
  { name: 'Fine-Tuning', port: 8446, scheme: 'https', container: 'fine-tuning-studio', desc: 'JupyterLab - Fine-tuning & entrainement de modeles', icon: '\u{1F9EA}' },
  { name: 'SearXNG', port: 8890, scheme: 'http', container: 'searxng', desc: 'Moteur de recherche prive', icon: '\u{1F50D}' },
  { name: 'LocalAI', port: 8891, scheme: 'http', container: 'localai', desc: 'API compatible OpenAI locale', icon: '\u{1F9E0}' },
  { name: 'Paperless-ngx', port: 8892, scheme: 'http', container: 'paperless-ngx', desc: 'Gestion electronique de documents', icon: '\u{1F5C3}' },
  { name: 'BookStack', port: 8893, scheme: 'http', container: 'bookstack', desc: 'Wiki et documentation', icon: '\u{1F4D6}' },
  { name: 'Collabora', port: 9980, scheme: 'http', container: 'collabora', desc: 'Suite bureautique collaborative', icon: '\u{1F4CA}' },
  { name: 'Element', port: 8894, scheme: 'http', container: 'element', desc: 'Messagerie securisee Matrix', icon: '\u{1F4AC}' },
  { name: 'Jitsi Meet', port: 8895, scheme: 'http', container: 'jitsi', desc: 'Visioconference securisee', icon: '\u{1F3A5}' },
  { name: 'Rocket.Chat', port: 3010, scheme: 'http', container: 'rocketchat', desc: 'Messagerie d\'equipe', icon: '\u{1F680}' },
  { name: 'OpenEMR', port: 8896, scheme: 'http', container: 'openemr', desc: 'Dossier medical electronique', icon: '\u{1FA7A}' },
  { name: 'Orthanc', port: 8042, scheme: 'http', container: 'orthanc', desc: 'Serveur DICOM imagerie medicale', icon: '\u{1FA7B}' },
  { name: 'Portainer', port: 9443, scheme: 'https', container: 'portainer', desc: 'Gestion Docker visuelle', icon: '\u{1F433}' },
  { name: 'Uptime Kuma', port: 3001, scheme: 'http', container: 'uptime-kuma', desc: 'Monitoring de disponibilite', icon: '\u{1F4C8}' },
  { name: 'Grafana', port: 3200, scheme: 'http', container: 'grafana', desc: 'Tableaux de bord & visualisation', icon: '\u{1F4C9}' },
  { name: 'Netdata', port: 19999, scheme: 'http', container: 'netdata', desc: 'Monitoring systeme temps reel', icon: '\u{1F4E1}' },
  { name: 'Vaultwarden', port: 8898, scheme: 'http', container: 'vaultwarden', desc: 'Gestionnaire de mots de passe', icon: '\u{1F510}' },
  { name: 'Nextcloud', port: 8899, scheme: 'http', container: 'nextcloud', desc: 'Cloud prive avec partage de fichiers', icon: '\u{2601}' },
  { name: 'Syncthing', port: 8384, scheme: 'http', container: 'syncthing', desc: 'Synchronisation de fichiers P2P', icon: '\u{1F504}' },
  { name: 'MinIO', port: 9101, scheme: 'http', container: 'minio', desc: 'Stockage objet compatible S3 (console)', icon: '\u{1FAA3}' },
  { name: 'OnlyOffice', port: 8204, scheme: 'http', container: 'onlyoffice', desc: 'Suite bureautique en ligne', icon: '\u{1F4C3}' },
  { name: 'Draw.io', port: 8201, scheme: 'http', container: 'drawio', desc: 'Editeur de diagrammes', icon: '\u{1F4D0}' },
  { name: 'Etherpad', port: 8202, scheme: 'http', container: 'etherpad', desc: 'Editeur collaboratif temps reel', icon: '\u{270D}' },
  { name: 'Flatnotes', port: 8203, scheme: 'http', container: 'flatnotes', desc: 'Notes simples en Markdown', icon: '\u{1F5D2}' },
  { name: 'JupyterLab', port: 8210, scheme: 'http', container: 'jupyterlab', desc: 'Notebooks scientifiques Python', icon: '\u{1F52C}' },
  { name: 'RStudio', port: 8211, scheme: 'http', container: 'rstudio', desc: 'IDE pour le langage R', icon: '\u{1F4CF}' },
  { name: 'GNU Octave', port: 8212, scheme: 'http', container: 'octave', desc: 'Calcul numerique compatible MATLAB', icon: '\u{1F522}' },
  { name: 'Label Studio', port: 8213, scheme: 'http', container: 'label-studio', desc: 'Annotation de donnees ML/IA', icon: '\u{1F3F7}' },
  { name: 'RetroArch', port: 8220, scheme: 'http', container: 'retroarch-web', desc: 'Emulateur retro multi-plateforme', icon: '\u{1F3AE}' },
  { name: 'Kiwix', port: 8222, scheme: 'http', container: 'kiwix', desc: 'Wikipedia hors ligne', icon: '\u{1F310}' },
  { name: 'Orvane Manager', port: 443, scheme: 'https', container: null, desc: 'Administration du systeme', icon: '\u{2699}' },
  { name: 'SSH Terminal', port: 8888, scheme: 'http', container: null, desc: 'Terminal SSH web', icon: '\u{1F5A5}' },
  { name: 'Ollama API', port: 11434, scheme: 'http', container: null, desc: 'API LLM (usage interne)', icon: '\u{1F999}' },
];

function serviceUrl(scheme, port) {
  const p = port === 443 || port === 80 ? '' : ':' + port;
  return scheme + '://' + location.hostname + p;
}

let quickLinksRound = 0;

async function buildQuickLinks() {
  const round = ++quickLinksRound;
  const running = new Set();
  try {
    const apps = await getJSON('/api/apps');
    if (Array.isArray(apps)) for (const a of apps) if (a && a.status === 'running') running.add(a.name);
  } catch (e) {
    // no set: only the links that depend on no container
  }
  if (round !== quickLinksRound) return;
  const list = $('quickLinks');
  list.replaceChildren();
  for (const q of quickLinksConfig) {
    if (q.container && !running.has(q.container)) continue;
    list.append(el('a', {
      class: 'quick-link', href: serviceUrl(q.scheme, q.port), target: '_blank', rel: 'noopener noreferrer',
      title: q.desc, data: { port: String(q.port) },
    }, el('span', { 'aria-hidden': 'true', text: q.icon }), el('span', { text: q.name }), el('span', { class: 'dot' })));
  }
  const dots = (port) => [...list.querySelectorAll('.quick-link')].filter((a) => a.dataset.port === String(port)).map((a) => a.querySelector('.dot'));
  try {
    const r = await fetch('/api/services/status', { cache: 'no-store' });
    if (!r.ok || round !== quickLinksRound) return;
    const statuses = await r.json();
    if (!Array.isArray(statuses)) return;
    for (const s of statuses) {
      for (const d of dots(s.port)) {
        d.classList.toggle('green', s.online === true);
        d.classList.toggle('red', s.online === false);
      }
    }
  } catch (e) {
    if (round !== quickLinksRound) return;
    for (const d of list.querySelectorAll('.dot')) d.classList.add('red');
  }
}

// ---------------------------------------------------------------------------
// Model-server status in the header
// ---------------------------------------------------------------------------

async function checkOllamaStatus() {
  const dot = $('ollamaStatusDot');
  const label = $('ollamaStatusText');
  try {
    const s = await getJSON('/api/chat/status');
    dot.className = 'dot ' + (s.available ? 'green' : 'red');
    label.textContent = s.message || 'Ollama: ' + (s.available ? 'OK' : 'off');
  } catch (e) {
    dot.className = 'dot red';
    label.textContent = 'Ollama: inaccessible';
  }
}

// ---------------------------------------------------------------------------
// Tabs
// ---------------------------------------------------------------------------

function switchTab(tab) {
  currentTab = tab;
  for (const b of document.querySelectorAll('.nav-btn[data-tab]')) b.classList.toggle('active', b.dataset.tab === tab);
  for (const s of document.querySelectorAll('.tab-content')) s.classList.toggle('active', s.id === 'tab-' + tab);
  if (tab === 'apps') loadApps();
  if (tab === 'containers') {
    loadContainers();
    startContainerStats();
  } else {
    stopContainerStats();
  }
  if (tab === 'whisper') loadWhisperStatus();
}

// ---------------------------------------------------------------------------
// System screen: inventory cards
// ---------------------------------------------------------------------------

const CARD_ORDER_KEY = 'orvane-card-order';
const CARD_EXPANDED_KEY = 'orvane-card-expanded';

function kvList(rows) {
  const dl = el('dl', { class: 'kv' });
  for (const [k, v] of rows) dl.append(el('dt', { text: k }), el('dd', { text: show(v) }));
  return dl;
}

function joined(a, sep, b) {
  const x = a ?? '';
  const y = b ?? '';
  return x === '' && y === '' ? '' : (x || '--') + sep + (y || '--');
}

function withUnit(v, unit) {
  return v === undefined || v === null || v === '' ? '' : v + unit;
}

function table(headers, rows) {
  const head = el('tr', null, headers.map((h) => el('th', { text: h })));
  const body = rows.map((cells) => el('tr', null, cells.map((c) => (c instanceof Node ? el('td', null, c) : el('td', { text: show(c) })))));
  return el('div', { class: 'table-wrap' }, el('table', null, el('thead', null, head), el('tbody', null, body)));
}

// The card descriptions for one inventory: id, title, summary, body, wide.
function systemCards(info) {
  const os = info.os || {};
  const cpu = info.cpu || {};
  const mem = info.memory || {};
  const gpu = info.gpu || {};
  const cards = [];
  cards.push({ id: 'os', title: 'Systeme d\'exploitation', summary: os.name, body: kvList([
    ['OS', os.name], ['Version', os.version], ['Kernel', os.kernel], ['Architecture', os.arch], ['Uptime', info.uptime]]) });
  const cpuRows = [['Modele', cpu.model], ['Coeurs', cpu.cores], ['Threads/coeur', cpu.threads],
    ['Freq. max', withUnit(cpu.maxFreqMHz, ' MHz')], ['Cache', cpu.cache]];
  if (Array.isArray(cpu.clusters) && cpu.clusters.length > 1) {
    cpu.clusters.forEach((c, i) => cpuRows.push(['Cluster ' + (i + 1),
      (c.name ?? '') + ' (' + (c.cores ?? '') + ' coeurs, ' + (c.maxFreqMHz ?? '') + ' MHz)']));
  }
  cards.push({ id: 'cpu', title: 'Processeur (CPU)', summary: cpu.model, body: kvList(cpuRows) });
  cards.push({ id: 'ram', title: 'Memoire (RAM)', summary: mem.total, body: kvList([
    ['Total', mem.total], ['Utilisee', mem.used], ['Disponible', mem.available],
    ['Swap', joined(mem.swapUsed, ' / ', mem.swapTotal)]]) });
  cards.push({ id: 'gpu', title: 'GPU', summary: gpu.model, body: kvList([
    ['Modele', gpu.model], ['VRAM', gpu.memoryTotal], ['Driver', gpu.driver], ['PCI', gpu.pciAddr]]) });
  if (Array.isArray(info.network) && info.network.length > 0) {
    const rows = info.network.map((n) => {
      const state = el('span', { text: show(n.state), class: n.state === 'UP' ? 'text-success' : n.state === 'DOWN' ? 'muted' : '' });
      return [n.name, n.ipv4 || n.ipv6 || '--', state, n.type];
    });
    cards.push({ id: 'network', title: 'Reseau', wide: true, summary: info.network.length + ' interfaces',
      body: table(['Interface', 'Adresse', 'Etat', 'Type'], rows) });
  }
  if (Array.isArray(info.disks) && info.disks.length > 0) {
    cards.push({ id: 'storage', title: 'Stockage', wide: true, summary: info.disks.length + ' volumes',
      body: table(['Volume', 'Taille', 'Utilise', '%', 'Montage'],
        info.disks.map((d) => [d.filesystem, d.size, d.used, d.usePercent, d.mountPoint])) });
  }
  return cards;
}

// Cards named in the stored order first, in that order; the others after
// them in their built order.
function orderCards(ids, stored) {
  if (!Array.isArray(stored)) return ids.slice();
  const first = stored.filter((id, i) => ids.includes(id) && stored.indexOf(id) === i);
  return first.concat(ids.filter((id) => !first.includes(id)));
}

let draggedCard = null;

function renderSystemCards(info) {
  const grid = $('systemCards');
  const expanded = loadStored(CARD_EXPANDED_KEY, {});
  const cards = systemCards(info);
  const byId = new Map(cards.map((c) => [c.id, c]));
  grid.replaceChildren();
  for (const id of orderCards(cards.map((c) => c.id), loadStored(CARD_ORDER_KEY, null))) {
    const c = byId.get(id);
    const open = expanded && typeof expanded === 'object' && expanded[id] === true;
    const card = el('div', { class: 'card sys-card' + (c.wide ? ' wide' : '') + (open ? ' open' : ''), draggable: 'true', data: { card: id } });
    const head = el('button', { type: 'button', class: 'sys-card-head', 'aria-expanded': String(open) },
      el('span', { class: 'grip', 'aria-hidden': 'true', text: '\u2630' }),
      el('span', { class: 'sys-card-title', text: c.title }),
      el('span', { class: 'sys-card-summary', text: c.summary || '' }),
      el('span', { class: 'chevron', 'aria-hidden': 'true', text: '\u25B6' }));
    head.addEventListener('click', () => toggleCard(card));
    card.append(head, el('div', { class: 'sys-card-body' }, c.body));
    card.addEventListener('dragstart', (e) => {
      draggedCard = card;
      card.classList.add('dragging');
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', id);
    });
    card.addEventListener('dragend', () => {
      card.classList.remove('dragging');
      draggedCard = null;
      for (const x of grid.querySelectorAll('.drag-over')) x.classList.remove('drag-over');
    });
    card.addEventListener('dragover', (e) => {
      if (!draggedCard || draggedCard === card) return;
      e.preventDefault();
      card.classList.add('drag-over');
    });
    card.addEventListener('dragleave', () => card.classList.remove('drag-over'));
    card.addEventListener('drop', (e) => {
      e.preventDefault();
      card.classList.remove('drag-over');
      if (draggedCard && draggedCard !== card) dropCard(draggedCard, card);
    });
    grid.append(card);
  }
}

function toggleCard(card) {
  const open = !card.classList.contains('open');
  card.classList.toggle('open', open);
  card.querySelector('.sys-card-head').setAttribute('aria-expanded', String(open));
  const expanded = loadStored(CARD_EXPANDED_KEY, {});
  const state = expanded && typeof expanded === 'object' && !Array.isArray(expanded) ? expanded : {};
  state[card.dataset.card] = open;
  saveStored(CARD_EXPANDED_KEY, state);
}

// A card dropped on another goes after it when it came from before it, and
// before it otherwise; the whole order is stored.
function dropCard(moved, target) {
  const grid = $('systemCards');
  const cards = [...grid.children];
  if (cards.indexOf(moved) < cards.indexOf(target)) target.after(moved);
  else target.before(moved);
  saveStored(CARD_ORDER_KEY, [...grid.children].map((c) => c.dataset.card));
}

async function loadSystemInfo() {
  try {
    const info = await getJSON('/api/system/info');
    $('headerHostname').textContent = info.hostname || 'Orvane';
    document.title = 'Orvane Manager';
    renderSystemCards(info);
  } catch (e) {
    $('systemCards').replaceChildren(el('div', { class: 'card error', text: 'Erreur: ' + errorText(e) }));
  }
}

// ---------------------------------------------------------------------------
// System screen: live figures
// ---------------------------------------------------------------------------

function levelClass(value) {
  return value > 80 ? 'crit' : value > 60 ? 'warn' : '';
}

function percentOf(v) {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
}

function setLiveBar(name, raw) {
  const value = percentOf(raw);
  const bar = $('live' + name + 'Bar');
  bar.style.width = Math.max(0, Math.min(value, 100)) + '%';
  bar.className = 'bar-fill ' + levelClass(value);
  $('live' + name).textContent = value.toFixed(1) + '%';
}

let statsInFlight = false;

async function updateLiveStats() {
  if (statsInFlight) return;
  statsInFlight = true;
  try {
    const r = await fetch('/api/system/stats', { cache: 'no-store' });
    if (!r.ok) return;
    const s = await r.json();
    setLiveBar('Cpu', s.cpuPercent);
    setLiveBar('Gpu', s.gpuPercent);
    setLiveBar('Ram', s.memPercent);
    $('liveTemp').textContent = show(s.temperature);
    $('liveGpuTemp').textContent = show(s.gpuTemp);
    $('liveGpuPower').textContent = show(s.gpuPower);
    $('liveGpuClock').textContent = show(s.gpuClock);
    $('livePState').textContent = show(s.gpuPState);
  } catch (e) {
    // Silent: the next round tries again.
  } finally {
    statsInFlight = false;
  }
}

function startLiveStats() {
  updateLiveStats();
  statsTimer = setInterval(updateLiveStats, 5000);
}

// ---------------------------------------------------------------------------
// System screen: assistant mode and web terminal
// ---------------------------------------------------------------------------

function applyMode(mode) {
  currentMode = mode;
  $('modeDummyBtn').classList.toggle('active', mode === 'dummy');
  $('modeExpertBtn').classList.toggle('active', mode === 'expert');
  $('sshTerminalBtn').classList.toggle('hidden', mode !== 'expert');
  $('settingsModeText').textContent = mode === 'expert' ? 'Expert' : 'Dummy';
}

async function loadMode() {
  let r;
  try {
    r = await fetch('/api/chat/mode', { cache: 'no-store' });
  } catch (e) {
    applyMode('dummy');
    return;
  }
  if (!r.ok) return;
  try {
    const body = await r.json();
    if (body.mode === 'dummy' || body.mode === 'expert') applyMode(body.mode);
  } catch (e) {
    // unreadable answer: nothing changes
  }
}

async function setMode(mode) {
  try {
    const r = await sendJSON('/api/chat/mode', { mode });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    applyMode(mode);
    showToast('Mode ' + mode + ' active', mode === 'expert' ? 'error' : 'success');
  } catch (e) {
    showToast('Erreur changement de mode: ' + errorText(e), 'error');
  }
}

function openTerminal() {
  const win = $('terminalWindow');
  const frame = $('terminalFrame');
  const url = 'http://' + location.hostname + ':8888/?hostname=127.0.0.1&username=' +
    encodeURIComponent(adminUser) + '&port=22';
  if (win.classList.contains('hidden') || frame.getAttribute('src') !== url) frame.src = url;
  win.classList.remove('hidden');
}

function closeTerminal() {
  $('terminalWindow').classList.add('hidden');
  $('terminalFrame').src = 'about:blank';
}

// Dragging by the title bar (kept inside the window) and resizing from the
// lower right corner (at least 400 by 250); the frame ignores the pointer
// meanwhile so that it does not swallow the moves.
function setupTerminalWindow() {
  const win = $('terminalWindow');
  const track = (handle, onMove) => {
    handle.addEventListener('pointerdown', (e) => {
      if (e.target.closest('button')) return;
      e.preventDefault();
      const start = { x: e.clientX, y: e.clientY, left: win.offsetLeft, top: win.offsetTop, w: win.offsetWidth, h: win.offsetHeight };
      win.classList.add('busy');
      handle.setPointerCapture(e.pointerId);
      const move = (ev) => onMove(start, ev.clientX - start.x, ev.clientY - start.y);
      const up = () => {
        win.classList.remove('busy');
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        handle.removeEventListener('pointercancel', up);
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
      handle.addEventListener('pointercancel', up);
    });
  };
  track($('terminalTitle'), (s, dx, dy) => {
    win.style.left = Math.max(0, Math.min(window.innerWidth - 100, s.left + dx)) + 'px';
    win.style.top = Math.max(0, Math.min(window.innerHeight - 50, s.top + dy)) + 'px';
  });
  track($('terminalResize'), (s, dx, dy) => {
    win.style.width = Math.max(400, s.w + dx) + 'px';
    win.style.height = Math.max(250, s.h + dy) + 'px';
  });
}

// ---------------------------------------------------------------------------
// Model-server panel
// ---------------------------------------------------------------------------

function processorClass(text) {
  const s = String(text || '');
  const gpu = s.includes('GPU');
  const cpu = s.includes('CPU');
  if (gpu && !cpu) return 'proc-gpu';
  if (cpu && !gpu) return 'proc-cpu';
  return 'proc-mixed';
}

async function loadOllamaDiag() {
  let d;
  try {
    d = await getJSON('/api/ollama/diagnostic');
  } catch (e) {
    $('diagFooter').textContent = 'Erreur : ' + errorText(e);
    return;
  }
  const c = d.container || {};
  const s = d.system || {};
  const set = (id, v) => { $(id).textContent = show(v); };
  set('diagCpu', c.cpu);
  $('diagCpu').classList.toggle('danger', parseFloat(c.cpu) > 500);
  set('diagMem', c.memory);
  set('diagMemLimit', c.memLimit);
  set('diagNetIO', c.netIO);
  set('diagBlockIO', c.blockIO);
  set('diagPids', c.pids);
  set('diagMemTotal', s.memTotal);
  set('diagMemUsed', s.memUsed);
  set('diagMemAvail', s.memAvailable);
  $('diagSwap').textContent = !s.swapUsed && !s.swapTotal ? '--' : (s.swapUsed || '0') + ' / ' + (s.swapTotal || '?');
  set('diagGpuName', s.gpuName);
  set('diagGpuUtil', s.gpuUtil);
  set('diagGpuTemp', s.gpuTemp);
  $('diagGpuMem').textContent = !s.gpuMemUsed && !s.gpuMemTotal ? '--' : (s.gpuMemUsed || '?') + ' / ' + (s.gpuMemTotal || '?');

  const loaded = Array.isArray(d.loadedModels) ? d.loadedModels : [];
  $('diagLoaded').replaceChildren(loaded.length === 0
    ? el('p', { class: 'muted', text: t('noModelLoaded') })
    : table(['Modele', 'Taille', 'Processeur', 'Expiration'], loaded.map((m) => [
      m.name, m.size, el('span', { class: processorClass(m.processor), text: show(m.processor) }), m.until])));

  const models = Array.isArray(d.models) ? d.models : [];
  $('diagModels').replaceChildren(models.length === 0
    ? el('p', { class: 'muted', text: t('noModelInstalled') })
    : table(['Modele', 'Taille', 'Modifie', t('actions')], models.map((m) => [
      m.name, m.size, m.modified,
      el('button', { type: 'button', class: 'btn-icon', title: t('deleteModel'), 'aria-label': t('deleteModel'),
        text: '\u{1F5D1}', on: { click: () => deleteOllamaModel(m.name) } })])));
  $('diagFooter').textContent = 'Derniere mise a jour : ' + show(d.timestamp);
}

function startOllamaDiag() {
  loadOllamaDiag();
  ollamaDiagTimer = setInterval(loadOllamaDiag, 10000);
}

async function deleteOllamaModel(name) {
  if (!window.confirm(t('deleteConfirm') + '\n\n' + name)) return;
  try {
    const r = await fetch('/api/ollama/models?name=' + encodeURIComponent(name), { method: 'DELETE' });
    if (!r.ok) {
      let message = 'HTTP ' + r.status;
      try {
        const body = await r.json();
        if (body.error) message = body.error;
      } catch (e) {
        // the status says it
      }
      window.alert(t('deleteError') + ': ' + message);
      return;
    }
    loadOllamaDiag();
  } catch (e) {
    window.alert(t('deleteError') + ': ' + errorText(e));
  }
}

function setPullStatus(text, kind) {
  const s = $('pullStatus');
  s.textContent = text;
  s.className = 'pull-status ' + kind;
}

function setPullProgress(percent) {
  $('pullBar').style.width = percent + '%';
  $('pullPercent').textContent = percent + '%';
}

// Downloads a model, following the server's progress events. An event
// carrying an error is the model server's failure report: the download ends
// showing it, not the success text.
async function pullOllamaModel() {
  const input = $('pullInput');
  const name = input.value.trim();
  if (!name) {
    input.focus();
    return;
  }
  setPullStatus(t('loading') + ' ' + name + '...', 'info');
  $('pullProgress').classList.remove('hidden');
  $('pullBar').className = 'bar-fill';
  setPullProgress(0);
  input.disabled = true;
  $('pullBtn').disabled = true;
  try {
    const r = await sendJSON('/api/ollama/models/pull', { name });
    if (!r.ok) {
      let message = 'HTTP ' + r.status;
      try {
        const body = await r.json();
        if (body.error) message = body.error;
      } catch (e) {
        // the status says it
      }
      setPullStatus(t('pullError') + ': ' + message, 'error');
      $('pullProgress').classList.add('hidden');
      return;
    }
    let failure = null;
    await readLines(r, (raw) => {
      const line = raw.trim();
      if (!line.startsWith('data: ')) return;
      let ev;
      try {
        ev = JSON.parse(line.slice(6));
      } catch (e) {
        return;
      }
      if (!ev || typeof ev !== 'object') return;
      if (ev.error) {
        failure = String(ev.error);
        setPullStatus(t('pullError') + ': ' + failure, 'error');
        $('pullBar').className = 'bar-fill failed';
        return;
      }
      if (failure) return;
      if (ev.total && ev.completed) setPullProgress(Math.round((ev.completed / ev.total) * 100));
      if (ev.status) setPullStatus(String(ev.status), 'info');
    });
    if (failure === null) {
      setPullStatus(t('pullSuccess'), 'success');
      setPullProgress(100);
      input.value = '';
    }
    loadOllamaDiag();
  } catch (e) {
    setPullStatus(t('pullError') + ': ' + errorText(e), 'error');
  } finally {
    input.disabled = false;
    $('pullBtn').disabled = false;
  }
}

// ---------------------------------------------------------------------------
// The assistant's default model (Settings, Options)
// ---------------------------------------------------------------------------

function modelSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '';
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  return Math.round(n / 1048576) + ' MB';
}

function highlightModel(name) {
  for (const item of $('modelList').children) item.classList.toggle('selected', item.dataset.model === name);
}

async function loadOllamaModels() {
  const select = $('modelSelect');
  const list = $('modelList');
  let data;
  try {
    const r = await fetch('/api/chat/models', { cache: 'no-store' });
    data = await r.json();
    if (!data || !Array.isArray(data.models)) throw new Error('HTTP ' + r.status);
  } catch (e) {
    select.replaceChildren(el('option', { value: '', text: 'Ollama indisponible' }));
    list.replaceChildren();
    return;
  }
  const names = data.models.map((m) => String(m.name));
  select.replaceChildren(...names.map((n) => el('option', { value: n, text: n })));
  const stored = loadSetting('ollamaModel', '');
  let selected = data.current;
  if (stored && names.includes(stored)) {
    selected = stored;
    if (stored !== data.current) sendJSON('/api/chat/model', { model: stored }).catch(() => {});
  }
  select.value = selected ?? '';
  if (names.length === 0) {
    list.replaceChildren(el('p', { class: 'muted', text: t('noModelInstalled') }));
    return;
  }
  list.replaceChildren(...data.models.map((m) => el('div', { class: 'model-item', data: { model: String(m.name) } },
    el('span', { text: String(m.name) }), el('span', { class: 'muted', text: modelSize(m.size) }))));
  highlightModel(selected);
}

function saveOllamaModel() {
  const model = $('modelSelect').value;
  if (!model) return;
  saveSetting('ollamaModel', model);
  sendJSON('/api/chat/model', { model }).catch(() => {});
  highlightModel(model);
}

// ---------------------------------------------------------------------------
// Settings dialog
// ---------------------------------------------------------------------------

let settingsTab = 'general';

function openSettings() {
  $('settingsModeText').textContent = currentMode === 'expert' ? 'Expert' : 'Dummy';
  $('languageSelect').value = currentLang;
  $('chatToggle').checked = loadSetting('chatEnabled', true) !== false;
  $('complimentToggle').checked = loadSetting('complimentEnabled', true) !== false;
  renderThemeCards();
  loadOllamaModels();
  openModal('settingsModal');
  showSettingsTab(settingsTab);
}

function showSettingsTab(tab) {
  settingsTab = tab;
  for (const b of document.querySelectorAll('.settings-tab')) b.classList.toggle('active', b.dataset.stab === tab);
  for (const p of document.querySelectorAll('.settings-pane')) p.classList.toggle('active', p.id === 'stab-' + tab);
  if (tab === 'systemes') loadSystemSettings();
  if (tab === 'cert') loadCertStatus();
}

function applyChatVisibility() {
  const on = loadSetting('chatEnabled', true) !== false;
  $('chatPanel').classList.toggle('hidden', !on);
  document.body.classList.toggle('no-chat', !on);
}

// ---------------------------------------------------------------------------
// Settings: reviewed system changes
// ---------------------------------------------------------------------------

const SYSTEM_FIELDS = [
  { field: 'hostname', label: 'Nom d\'hote (hostname)', key: 'hostnameLabel', editable: true },
  { field: 'timezone', label: 'Fuseau horaire', key: 'timezoneLabel', editable: true },
  { field: 'dns', label: 'Serveur DNS', key: 'dnsLabel', editable: true },
  { field: 'ntp', label: 'Synchronisation NTP', key: 'ntpLabel', editable: false },
  { field: 'swap', label: 'Swap', key: 'swapLabel', editable: false },
  { field: 'locale', label: 'Locale', key: 'localeLabel', editable: true },
];

const RISK_LABELS = { safe: 'Risque faible', caution: 'Precaution', warning: 'Risque eleve', danger: 'Critique', info: 'Information' };

let referenceSettings = {};

function buildSystemSettingsRows() {
  const box = $('sysSettings');
  if (box.childElementCount > 0) return;
  for (const f of SYSTEM_FIELDS) {
    const row = el('div', { class: 'sys-field', data: { field: f.field } });
    const label = el('label', { for: 'sys-' + f.field, data: { i18n: f.key }, text: f.label });
    if (f.editable) {
      const input = el('input', { type: 'text', id: 'sys-' + f.field, autocomplete: 'off', spellcheck: 'false' });
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') analyzeChange(f.field); });
      row.append(el('div', { class: 'sys-field-head' }, label, input,
        el('button', { type: 'button', class: 'btn btn-sm', data: { i18n: 'analyze' }, text: t('analyze', 'Analyser'),
          on: { click: () => analyzeChange(f.field) } })),
      el('div', { class: 'review hidden', id: 'review-' + f.field }));
    } else {
      row.append(el('div', { class: 'sys-field-head' }, label, el('span', { class: 'ro-value', id: 'sys-' + f.field, text: '--' })),
        el('div', { class: 'note', data: { i18n: 'readOnly' }, text: 'Lecture seule - valeur informative' }));
    }
    box.append(row);
  }
  applyLanguage();
}

async function loadSystemSettings() {
  buildSystemSettingsRows();
  try {
    const s = await getJSON('/api/system/settings');
    referenceSettings = { ...s };
    for (const f of SYSTEM_FIELDS) {
      const target = $('sys-' + f.field);
      if (f.editable) {
        if (s[f.field]) target.value = s[f.field];
      } else {
        target.textContent = show(s[f.field]);
      }
    }
  } catch (e) {
    console.error('Lecture des parametres systeme:', e);
  }
}

// The risk level of an analysis, from its words; the first match wins.
function riskLevel(analysis) {
  const s = String(analysis || '').toLowerCase();
  if (s.includes('critique') || s.includes('interdit')) return 'danger';
  if (s.includes('eleve') || s.includes('deconseill')) return 'warning';
  if (s.includes('moyen') || s.includes('precaution')) return 'caution';
  if (s.includes('faible') || s.includes('appliquer')) return 'safe';
  return 'info';
}

// Escapes the analysis, then keeps its line structure, its bullets and its
// bold parts.
function formatAnalysis(text) {
  return escapeHtml(text)
    .replace(/\n- /g, '<br>\u2022 ')
    .replace(/\n(\d+)\. /g, '<br>$1. ')
    .replace(/\n/g, '<br>')
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
}

function reviewPanel(field) {
  return $('review-' + field);
}

function showReview(field, level, content, buttons) {
  const panel = reviewPanel(field);
  panel.className = 'review ' + level;
  const text = el('div', { class: 'review-text' });
  if (content instanceof Node) text.append(content);
  else text.innerHTML = content;
  panel.replaceChildren(
    el('div', { class: 'review-level' }, el('span', { class: 'dot' }), el('span', { text: RISK_LABELS[level] })),
    text, el('div', { class: 'review-actions' }, buttons || []));
}

function showReviewLoading(field, text) {
  const panel = reviewPanel(field);
  panel.className = 'review info';
  panel.replaceChildren(el('div', null, el('span', { class: 'spinner' }), ' ', text));
}

function closeButton(field) {
  return el('button', { type: 'button', class: 'btn btn-sm', text: 'Fermer', on: { click: () => reviewPanel(field).classList.add('hidden') } });
}

async function analyzeChange(field) {
  const value = $('sys-' + field).value.trim();
  if (!value) return;
  if (value === (referenceSettings[field] ?? '')) {
    showReview(field, 'info', escapeHtml('La valeur est identique a la valeur actuelle. Aucune modification necessaire.'));
    return;
  }
  showReviewLoading(field, 'Analyse IA en cours...');
  try {
    const r = await sendJSON('/api/system/validate-change', { field, value });
    const body = await answerJSON(r);
    if (!r.ok) throw new Error(body.error || 'HTTP ' + r.status);
    const analysis = body.analysis || 'Aucune analyse disponible.';
    // A review that could not be made is information, never a low risk.
    const level = body.available === false ? 'info' : riskLevel(analysis);
    const buttons = [];
    if (level !== 'danger') {
      buttons.push(el('button', { type: 'button', class: 'btn btn-sm btn-primary', text: 'Appliquer',
        on: { click: () => applyChange(field, value) } }));
    }
    buttons.push(el('button', { type: 'button', class: 'btn btn-sm', text: 'Annuler',
      on: { click: () => reviewPanel(field).classList.add('hidden') } }));
    showReview(field, level, formatAnalysis(analysis), buttons);
  } catch (e) {
    showReview(field, 'warning', escapeHtml('Erreur lors de l\'analyse : ' + errorText(e)));
  }
}

async function applyChange(field, value) {
  const auth = await showPasswordModal();
  if (!auth) return;
  showReviewLoading(field, 'Application en cours...');
  try {
    const r = await sendJSON('/api/system/apply-change', { field, value, user: auth.user, password: auth.password });
    const body = await answerJSON(r);
    if (body.success === true) {
      showReview(field, 'safe', 'Modification appliquee avec succes.<br><strong>' + escapeHtml(field) + '</strong> = ' + escapeHtml(value),
        [closeButton(field)]);
      referenceSettings[field] = value;
      if (field === 'hostname') {
        $('headerHostname').textContent = value;
        loadSystemInfo();
      }
      return;
    }
    let message = body.error || body.output || 'Erreur inconnue';
    if (message.includes('Permission denied') || message.includes('incorrect password')) message = 'Mot de passe incorrect ou acces refuse';
    showReview(field, 'danger', escapeHtml('Echec : ' + message), [closeButton(field)]);
  } catch (e) {
    showReview(field, 'danger', escapeHtml('Erreur : ' + errorText(e)), [closeButton(field)]);
  }
}

// ---------------------------------------------------------------------------
// Settings: certificate authority
// ---------------------------------------------------------------------------

async function loadCertStatus() {
  const caddy = $('certCaddy');
  const info = $('certInfo');
  try {
    const s = await getJSON('/api/system/cert/status');
    caddy.textContent = s.caddyUp ? 'Running' : 'Stopped';
    caddy.className = s.caddyUp ? 'text-success' : 'text-danger';
    info.textContent = s.available ? String(s.certInfo ?? '') : t('certNotFound');
  } catch (e) {
    caddy.textContent = 'Erreur';
    caddy.className = 'text-danger';
    info.textContent = '--';
  }
}

async function renewCert() {
  const btn = $('certRenewBtn');
  const log = $('certLog');
  btn.disabled = true;
  btn.textContent = t('loading');
  log.classList.remove('hidden');
  log.replaceChildren(el('div', { text: t('loading') }));
  try {
    const r = await fetch('/api/system/cert/renew', { method: 'POST' });
    const body = await answerJSON(r);
    if (!r.ok) throw new Error(body.error || 'HTTP ' + r.status);
    const lines = Array.isArray(body.logs) ? body.logs : [];
    log.replaceChildren(...lines.map((line) => {
      const s = String(line);
      return el('div', { class: s.startsWith('[OK]') ? 'ok' : s.startsWith('[ERREUR]') ? 'err' : 'warn', text: s });
    }));
    setTimeout(loadCertStatus, 2000);
  } catch (e) {
    log.replaceChildren(el('div', { class: 'err', text: 'Erreur: ' + errorText(e) }));
  } finally {
    btn.disabled = false;
    btn.textContent = t('certRenewBtn');
  }
}

// The certificate through the page, so that a missing one is a notice
// rather than an error page in place of the dashboard.
async function downloadCert(e) {
  e.preventDefault();
  try {
    const r = await fetch('/ca.crt', { cache: 'no-store' });
    if (!r.ok) throw new Error((await r.text()).trim() || 'HTTP ' + r.status);
    saveFile('caddy-root-ca.crt', await r.blob());
  } catch (err) {
    showToast('Erreur: ' + errorText(err), 'error');
  }
}

// ---------------------------------------------------------------------------
// Assistant chat
// ---------------------------------------------------------------------------

function toggleChat(open) {
  chatExpanded = open === undefined ? !chatExpanded : open;
  $('chatPanel').classList.toggle('expanded', chatExpanded);
  $('chatHeader').setAttribute('aria-expanded', String(chatExpanded));
  if (chatExpanded) scrollChat();
}

function scrollChat() {
  const box = $('chatMessages');
  box.scrollTop = box.scrollHeight;
}

function addBubble(role, text) {
  const bubble = el('div', { class: 'chat-msg ' + role });
  const content = el('span', { class: 'chat-content', text: text || '' });
  bubble.append(content);
  $('chatMessages').append(bubble);
  scrollChat();
  return { bubble, content };
}

function setChatBusy(busy) {
  $('chatInput').disabled = busy;
  $('chatSendBtn').disabled = busy;
  if (!busy) $('chatInput').focus();
}

// Posts the conversation and follows the answer's chunks.
async function streamChat(handlers) {
  const r = await sendJSON('/api/chat', { messages: chatHistory });
  if (!r.ok) throw new Error('HTTP ' + r.status);
  await readLines(r, (line) => {
    if (!line.trim()) return;
    let chunk;
    try {
      chunk = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (!chunk || typeof chunk !== 'object') return;
    if (chunk.type === 'token') handlers.token(String(chunk.content ?? ''));
    else if (chunk.type === 'done') handlers.done(Array.isArray(chunk.commands) ? chunk.commands.map(String) : []);
    else if (chunk.type === 'error') handlers.error(String(chunk.content ?? ''));
  });
}

async function sendChatMessage() {
  const input = $('chatInput');
  const text = input.value.trim();
  if (!text) return;
  input.value = '';
  setChatBusy(true);
  addBubble('user', text);
  chatHistory.push({ role: 'user', content: text });
  const { bubble, content } = addBubble('assistant', '');
  let answer = '';
  let commands = [];
  try {
    await streamChat({
      token: (piece) => {
        answer += piece;
        content.textContent = answer;
        scrollChat();
      },
      done: (list) => { commands = list; },
      error: (message) => {
        bubble.append(el('span', { class: 'chat-error-line', text: '[Erreur: ' + message + ']' }));
        scrollChat();
      },
    });
    chatHistory.push({ role: 'assistant', content: answer });
    if (commands.length > 0) displayCommands(commands);
  } catch (e) {
    if (!answer) bubble.remove();
    addBubble('error', 'Erreur de communication: ' + errorText(e));
  } finally {
    setChatBusy(false);
  }
}

// One block per answer that came with commands. Each block keeps its own
// commands: its buttons, "Executer tout" included, act on them and on
// nothing else.
function displayCommands(commands) {
  const list = commands.slice();
  const block = el('div', { class: 'cmd-block', data: { commands: JSON.stringify(list) } },
    el('div', { class: 'cmd-block-title', text: 'Commandes detectees (' + list.length + '):' }));
  const outputs = el('div', { class: 'cmd-outputs' });
  const lines = list.map((command) => {
    const text = el('code', { class: 'cmd-text' });
    command.split(' && ').forEach((part, i) => {
      if (i > 0) text.append(el('br'), el('span', { class: 'cmd-and', text: '&& ' }));
      text.append(part);
    });
    const button = el('button', { type: 'button', class: 'btn btn-sm btn-success', text: 'Executer' });
    const line = el('div', { class: 'cmd-line' }, text, button);
    const entry = { command, line, button };
    button.addEventListener('click', () => executeChatCommand(entry, outputs));
    block.append(line);
    return entry;
  });
  if (list.length > 1) {
    const all = el('button', { type: 'button', class: 'btn btn-primary btn-block', text: 'Executer tout' });
    all.addEventListener('click', () => executeAllCommands(lines, all, outputs));
    block.append(all);
  }
  block.append(outputs);
  $('chatMessages').append(block);
  scrollChat();
}

function markRunning(entry) {
  entry.button.disabled = true;
  entry.button.replaceChildren(el('span', { class: 'spinner' }));
  entry.line.classList.add('running');
}

function markDone(entry, success) {
  entry.button.disabled = false;
  entry.button.textContent = success ? 'OK' : 'Echec';
  entry.button.className = 'btn btn-sm ' + (success ? 'btn-success' : 'btn-danger');
  entry.line.classList.remove('running');
}

function addCommandOutput(outputs, result) {
  let text = '$ ' + result.command + '\n' + (result.stdout || '');
  const hadOutput = () => text.length > ('$ ' + result.command + '\n').length;
  if (result.stderr) text += (hadOutput() ? '\n' : '') + result.stderr;
  if (result.error) text += (hadOutput() ? '\n' : '') + 'Erreur: ' + result.error;
  outputs.append(el('div', { class: 'cmd-output' },
    el('span', { class: 'badge ' + (result.success ? 'green' : 'red'), text: result.success ? 'OK' : 'ECHEC' }),
    el('pre', { text })));
  scrollChat();
}

// Runs one command through the manager; the answer's members whatever its
// status (403 for a refused command).
async function runCommand(command) {
  const r = await sendJSON('/api/chat/execute', { command });
  const body = await answerJSON(r);
  return {
    command,
    success: body.success === true,
    stdout: String(body.stdout ?? ''),
    stderr: String(body.stderr ?? ''),
    error: String(body.error ?? ''),
    exitCode: Number.isFinite(body.exitCode) ? body.exitCode : 0,
  };
}

async function executeChatCommand(entry, outputs) {
  if (!(await showCommandModal(entry.command))) return;
  markRunning(entry);
  let result;
  try {
    result = await runCommand(entry.command);
  } catch (e) {
    markDone(entry, false);
    showToast('Erreur: ' + errorText(e), 'error');
    return;
  }
  markDone(entry, result.success);
  addCommandOutput(outputs, result);
  loadApps();
  sendExecutionFeedback([result]);
}

async function executeAllCommands(entries, allButton, outputs) {
  if (!(await showCommandModal(entries.map((e) => e.command).join('\n')))) return;
  allButton.disabled = true;
  allButton.replaceChildren(el('span', { class: 'spinner' }), ' Execution en cours...');
  const results = [];
  for (const entry of entries) {
    markRunning(entry);
    let result;
    try {
      result = await runCommand(entry.command);
    } catch (e) {
      result = { command: entry.command, success: false, stdout: '', stderr: errorText(e), error: errorText(e), exitCode: 0 };
    }
    markDone(entry, result.success);
    addCommandOutput(outputs, result);
    results.push(result);
    await sleep(400);
  }
  allButton.textContent = 'Termine';
  allButton.className = 'btn btn-success btn-block';
  loadApps();
  sendExecutionFeedback(results);
}

const FEEDBACK_SUCCESS = '[INSTRUCTION SYSTEME] Les commandes ont ete executees avec succes. Felicite l\'utilisateur, ' +
  'avec un humour ironique et sarcastique, pour l\'intelligence et la dexterite exceptionnelles dont il a fait preuve ' +
  'en appuyant sur un simple bouton "Executer". Reste drole et leger, puis explique brievement ce que les commandes ont accompli.';
const FEEDBACK_FAILURE = '[INSTRUCTION SYSTEME] Certaines commandes ont echoue. Analyse les erreurs ci-dessus et ' +
  'propose une solution corrective avec de nouvelles commandes. Sois concis et pratique.';

function feedbackMessage(results) {
  const summary = results.map((r) => {
    let s = '$ ' + r.command + '\n' + r.stdout;
    if (r.stderr) s += '\nSTDERR: ' + r.stderr;
    if (r.error) s += '\nERREUR: ' + r.error;
    s += '\nCode retour: ' + (r.success ? '0 (succes)' : r.exitCode ? String(r.exitCode) : 'echec');
    return s;
  }).join('\n---\n');
  const ok = results.every((r) => r.success);
  return (ok ? '[RESULTAT EXECUTION - SUCCES]' : '[RESULTAT EXECUTION - ECHEC]') + '\n' + summary + '\n\n' +
    (ok ? FEEDBACK_SUCCESS : FEEDBACK_FAILURE);
}

async function sendExecutionFeedback(results) {
  setChatBusy(true);
  chatHistory.push({ role: 'user', content: feedbackMessage(results) });
  const { bubble, content } = addBubble('assistant', '');
  content.append(el('span', { class: 'spinner' }), ' Analyse des resultats...');
  let answer = '';
  let commands = [];
  try {
    await streamChat({
      token: (piece) => {
        answer += piece;
        content.textContent = answer;
        scrollChat();
      },
      done: (list) => { commands = list; },
      error: (message) => {
        if (!answer) content.textContent = '';
        bubble.append(el('span', { class: 'chat-error-line', text: '[Erreur: ' + message + ']' }));
      },
    });
    if (!answer && !bubble.querySelector('.chat-error-line')) content.textContent = '';
    chatHistory.push({ role: 'assistant', content: answer });
    if (commands.length > 0) displayCommands(commands);
  } catch (e) {
    content.textContent = 'Erreur de communication avec le modele: ' + errorText(e);
    bubble.className = 'chat-msg error';
  } finally {
    setChatBusy(false);
  }
}

// ---------------------------------------------------------------------------
// Speech transcription
// ---------------------------------------------------------------------------

let whisperFile = null;
let whisperResultText = '';
let whisperResultFormat = 'json';

async function loadWhisperStatus() {
  const dot = $('whisperDot');
  const text = $('whisperStatusText');
  try {
    const s = await getJSON('/api/whisper/status');
    if (s.available) {
      dot.className = 'dot green';
      text.textContent = 'Whisper ASR en ligne - ' + (Array.isArray(s.models) ? s.models.length : 0) + ' modeles disponibles';
    } else {
      dot.className = 'dot red';
      text.textContent = 'Service indisponible : ' + (s.error || 'erreur inconnue');
    }
  } catch (e) {
    dot.className = 'dot red';
    text.textContent = 'Impossible de contacter le service Whisper';
  }
}

function fileSize(bytes) {
  if (bytes < 1024) return bytes + ' o';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' Ko';
  return (bytes / 1048576).toFixed(1) + ' Mo';
}

function chooseWhisperFile(file) {
  whisperFile = file || null;
  $('fileLine').classList.toggle('hidden', !whisperFile);
  $('fileName').textContent = whisperFile ? whisperFile.name : '';
  $('fileSize').textContent = whisperFile ? fileSize(whisperFile.size) : '';
  $('transcribeBtn').disabled = !whisperFile;
  if (!whisperFile) $('whisperFile').value = '';
}

function setupDropzone() {
  const zone = $('dropzone');
  zone.addEventListener('click', () => $('whisperFile').click());
  zone.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      $('whisperFile').click();
    }
  });
  $('whisperFile').addEventListener('change', (e) => chooseWhisperFile(e.target.files[0]));
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    if (e.dataTransfer.files.length > 0) chooseWhisperFile(e.dataTransfer.files[0]);
  });
}

function twoDigits(n) {
  return String(Math.floor(n)).padStart(2, '0');
}

function segmentTime(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  return twoDigits(s / 60) + ':' + twoDigits(s % 60);
}

function setWhisperProgress(percent, text) {
  $('whisperProgress').classList.remove('hidden');
  $('whisperBar').style.width = percent + '%';
  $('whisperProgressText').textContent = text;
}

async function startTranscription() {
  if (!whisperFile) return;
  const btn = $('transcribeBtn');
  const bar = $('whisperBar');
  btn.disabled = true;
  btn.textContent = 'Transcription en cours...';
  bar.classList.remove('failed');
  setWhisperProgress(30, 'Envoi du fichier au serveur...');
  $('whisperResult').classList.add('hidden');
  const model = $('whisperModel').value;
  const format = $('whisperFormat').value;
  const language = $('whisperLanguage').value;
  const form = new FormData();
  form.append('file', whisperFile, whisperFile.name);
  form.append('model', model);
  form.append('response_format', format);
  if (language) form.append('language', language);
  setWhisperProgress(60, 'Transcription GPU en cours (peut prendre du temps pour les longs fichiers)...');
  const started = performance.now();
  try {
    const r = await fetch('/api/whisper/transcribe', { method: 'POST', body: form });
    const body = await r.text();
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    setWhisperProgress(100, $('whisperProgressText').textContent);
    if (!r.ok) throw new Error('Erreur ' + r.status + ': ' + body);
    const out = $('whisperText');
    out.replaceChildren();
    const facts = ['Duree de traitement : ' + seconds + 's', 'Modele : ' + model.slice(model.lastIndexOf('/') + 1)];
    if (format === 'json' || format === 'verbose_json') {
      const data = JSON.parse(body);
      whisperResultText = typeof data.text === 'string' ? data.text : JSON.stringify(data, null, 2);
      if (data.language) facts.push('Langue : ' + data.language);
      if (data.duration !== undefined && data.duration !== null) facts.push('Duree audio : ' + Number(data.duration).toFixed(1) + 's');
      if (Array.isArray(data.segments) && data.segments.length > 0) {
        for (const seg of data.segments) {
          out.append(el('span', { class: 'segment' },
            el('span', { class: 'seg-time', text: '[' + segmentTime(seg.start) + ' - ' + segmentTime(seg.end) + ']' }),
            String(seg.text ?? '')));
        }
      } else {
        out.append(el('p', { text: whisperResultText }));
      }
    } else {
      whisperResultText = body;
      out.append(el('pre', { text: body }));
    }
    whisperResultFormat = format;
    $('whisperFacts').textContent = facts.join(' \u00b7 ');
    $('whisperResult').classList.remove('hidden');
    $('whisperProgressText').textContent = 'Transcription terminee en ' + seconds + 's';
  } catch (e) {
    $('whisperProgressText').textContent = 'Erreur : ' + errorText(e);
    bar.classList.add('failed');
    setTimeout(() => bar.classList.remove('failed'), 3000);
  } finally {
    btn.disabled = !whisperFile;
    btn.textContent = t('transcribe', 'Transcrire');
  }
}

async function copyWhisperResult() {
  const btn = $('copyResultBtn');
  try {
    await copyText(whisperResultText);
    btn.textContent = 'Copie !';
    setTimeout(() => { btn.textContent = t('copy', 'Copier'); }, 1500);
  } catch (e) {
    showToast('Echec de la copie', 'error');
  }
}

function downloadWhisperResult() {
  const ext = whisperResultFormat === 'srt' || whisperResultFormat === 'vtt' ? whisperResultFormat : 'txt';
  saveFile('transcription.' + ext, whisperResultText);
}

// ---------------------------------------------------------------------------
// Applications: fixed data
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Applications: list
// ---------------------------------------------------------------------------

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

async function loadApps() {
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

// ---------------------------------------------------------------------------
// Applications: detail view
// ---------------------------------------------------------------------------

function showAppDetail(app) {
  currentApp = app;
  currentAppSubTab = 'info';
  highlightAppRow(app.name);
  renderAppDetail(app);
  loadAppConfig(app);
  if (app.name === 'ollama' || app.type === 'ollama-model') loadModules(app);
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
  } catch (e) {
    // the list shows what became of it
  }
}

async function postAppAction(app, action) {
  const r = action === 'uninstall'
    ? await fetch(appPath(app.name), { method: 'DELETE' })
    : await sendJSON(appPath(app.name, '/action'), { action });
  return answerJSON(r);
}

function uninstallQuestion(name) {
  return showConfirmModal('Confirmer la desinstallation de <strong>' + escapeHtml(name) + '</strong> ?<br>Cette action est irreversible.',
    { title: 'Desinstallation', okLabel: 'Desinstaller', okClass: 'btn-danger' });
}

async function runAppAction(app, action) {
  if (action === 'uninstall' && !(await uninstallQuestion(app.name))) return;
  setOutput('Execution en cours...');
  try {
    const res = await postAppAction(app, action);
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
  if (action === 'uninstall' && !(await uninstallQuestion(app.name))) return;
  if (action === 'stop' && !(await showConfirmModal('Confirmer l\'arret de <strong>' + escapeHtml(app.name) + '</strong> ?', { title: 'Arret du service' }))) return;
  const logged = action === 'uninstall' || action === 'restart';
  if (logged) {
    const title = ACTION_NOUNS[action] + ' de ' + app.name;
    showInstallLog(title);
    appendInstallLog('> ' + title + '...\n');
  }
  setRowButtons(row, true);
  try {
    const res = await postAppAction(app, action);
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

async function installPersistentService(name, row) {
  const ok = await showConfirmModal('Installer le service <strong>' + escapeHtml(name) + '</strong> ?<br>Cette operation peut prendre plusieurs minutes.',
    { title: 'Installation', okLabel: 'Installer', okClass: 'btn-success' });
  if (!ok) return;
  setRowButtons(row, true);
  showInstallLog('Installation de ' + name);
  appendInstallLog('> Demarrage de l\'installation de ' + name + '...\n> Telechargement de l\'image Docker...\n');
  if (isShown(name)) setOutput('Installation en cours... (telechargement de l\'image Docker)');
  showToast('Installation de ' + name + ' en cours...', 'info');
  try {
    const r = await fetch(appPath(name, '/reinstall'), { method: 'POST' });
    const res = await answerJSON(r);
    if (res.success === true) {
      appendInstallLog('> Pull image: OK\n> Demarrage du conteneur: OK\n--- Installation terminee avec succes ---\n');
    } else {
      appendInstallLog('> ERREUR: ' + (res.error || 'erreur inconnue') + '\n');
    }
    if (res.output) appendInstallLog('--- Sortie ---\n' + res.output + '\n');
    if (isShown(name)) setOutput(res.output || res.error || 'Termine', res.success === true);
    showToast(res.success === true ? name + ' installe avec succes' : 'Echec: ' + (res.error || 'erreur'), res.success === true ? 'success' : 'error');
    setTimeout(() => {
      loadApps();
      buildQuickLinks();
      refreshShownApp(name);
    }, 2000);
  } catch (e) {
    appendInstallLog('> ERREUR RESEAU: ' + errorText(e) + '\n');
    if (isShown(name)) setOutput(errorText(e), false);
    showToast('Erreur: ' + errorText(e), 'error');
  } finally {
    setRowButtons(row, false);
  }
}

// ---------------------------------------------------------------------------
// Applications: configuration view
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Applications: modules of the model server
// ---------------------------------------------------------------------------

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
  const list = Array.isArray(modules) ? modules : [];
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

// ---------------------------------------------------------------------------
// Applications: install dialog
// ---------------------------------------------------------------------------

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

function askAiForInstall() {
  const name = $('installName').value.trim();
  closeModal('installModal');
  if (!chatExpanded) toggleChat(true);
  $('chatInput').value = name ? 'Installe ' + name + ' sur mon Orvane Ubuntu ARM64' : 'Quelle application recommandes-tu pour ';
  $('chatInput').focus();
}

// ---------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------

const GAUGE_RADIUS = 30;
const GAUGE_LENGTH = 2 * Math.PI * GAUGE_RADIUS;

// Cards by exact container name: names such as web.1 and web_1 are two
// containers and keep two cards.
let containerCards = new Map();

function gauge(label, kind) {
  const svg = svgEl('svg', { viewBox: '0 0 72 72', role: 'img', 'aria-label': label });
  const arc = svgEl('circle', { class: 'gauge-arc', cx: 36, cy: 36, r: GAUGE_RADIUS, transform: 'rotate(-90 36 36)',
    'stroke-dasharray': GAUGE_LENGTH.toFixed(2), 'stroke-dashoffset': GAUGE_LENGTH.toFixed(2) });
  const text = svgEl('text', { class: 'gauge-text', x: 36, y: 40, 'text-anchor': 'middle' });
  text.textContent = '--';
  svg.append(svgEl('circle', { class: 'gauge-bg', cx: 36, cy: 36, r: GAUGE_RADIUS }), arc, text);
  const detail = el('span', { class: 'gauge-detail' });
  const box = el('div', { class: 'gauge gauge-' + kind }, svg, el('span', { class: 'gauge-label', text: label }), detail);
  return { box, arc, text, detail };
}

function setGauge(g, raw) {
  const n = Number(raw);
  const value = Math.max(0, Math.min(100, Number.isFinite(n) ? n : 0));
  g.arc.setAttribute('stroke-dashoffset', (GAUGE_LENGTH * (1 - value / 100)).toFixed(2));
  g.arc.setAttribute('class', 'gauge-arc ' + levelClass(value));
  g.text.textContent = value.toFixed(1) + '%';
}

function stateBadge(state) {
  const s = String(state || '');
  const cls = { running: 'green', exited: 'red', paused: 'amber', created: 'blue', restarting: 'blue' }[s] || 'grey';
  return el('span', { class: 'badge ' + cls, text: s.toUpperCase() });
}

function containerCard(c) {
  const cpu = gauge('CPU', 'cpu');
  const mem = gauge('MEM', 'mem');
  const net = el('span', { text: 'NET: --' });
  const disk = el('span', { text: 'DISK: --' });
  const pids = el('span', { text: 'PIDs: --' });
  const card = el('div', { class: 'card ctr-card', data: { name: String(c.name) } },
    el('div', { class: 'ctr-head' }, el('span', { class: 'ctr-name', text: String(c.name) }), stateBadge(c.state)),
    el('div', { class: 'ctr-meta', text: show(c.image) }),
    el('div', { class: 'ctr-meta', text: show(c.status) }),
    c.ports ? el('div', { class: 'ctr-meta', text: String(c.ports) }) : null,
    el('div', { class: 'ctr-gauges' }, cpu.box, mem.box),
    el('div', { class: 'ctr-io' }, net, disk, pids));
  return { card, cpu, mem, net, disk, pids };
}

async function loadContainers() {
  const grid = $('containersGrid');
  let list;
  try {
    list = await getJSON('/api/containers');
  } catch (e) {
    grid.replaceChildren(el('p', { class: 'text-danger', text: 'Erreur : ' + errorText(e) }));
    return;
  }
  containerCards = new Map();
  if (!Array.isArray(list) || list.length === 0) {
    grid.replaceChildren(el('p', { class: 'muted', text: t('noContainer') }));
    return;
  }
  grid.replaceChildren();
  for (const c of list) {
    const parts = containerCard(c);
    containerCards.set(String(c.name), parts);
    grid.append(parts.card);
  }
  updateContainerStats();
}

let containerStatsInFlight = false;

async function updateContainerStats() {
  if (containerStatsInFlight) return;
  containerStatsInFlight = true;
  try {
    const r = await fetch('/api/containers/stats', { cache: 'no-store' });
    if (!r.ok) return;
    const stats = await r.json();
    if (!Array.isArray(stats)) return;
    for (const s of stats) {
      const parts = containerCards.get(String(s.name));
      if (!parts) continue;
      setGauge(parts.cpu, s.cpu);
      setGauge(parts.mem, s.memPerc);
      parts.mem.detail.textContent = s.memUsage || '';
      parts.net.textContent = 'NET: ' + show(s.netIO);
      parts.disk.textContent = 'DISK: ' + show(s.blockIO);
      parts.pids.textContent = 'PIDs: ' + show(s.pids);
    }
  } catch (e) {
    // nothing changes; the next round asks again
  } finally {
    containerStatsInFlight = false;
  }
}

function startContainerStats() {
  stopContainerStats();
  containerStatsTimer = setInterval(updateContainerStats, 3000);
}

function stopContainerStats() {
  clearInterval(containerStatsTimer);
  containerStatsTimer = null;
}

// ---------------------------------------------------------------------------
// Compliment pop-up
// ---------------------------------------------------------------------------

function parseComplimentsYaml(text) {
  const entries = [];
  for (const raw of String(text).split('\n')) {
    const line = raw.trim();
    if (!line.startsWith('- ')) continue;
    let entry = line.slice(2).trim();
    if (entry.length >= 2 && (entry[0] === '"' || entry[0] === '\'') && entry[entry.length - 1] === entry[0]) {
      entry = entry.slice(1, -1);
    }
    if (entry) entries.push(entry);
  }
  return entries;
}

async function showCompliment() {
  if (loadSetting('complimentEnabled', true) !== true) return;
  let entries;
  try {
    const r = await fetch('compliments.yaml');
    if (!r.ok) return;
    entries = parseComplimentsYaml(await r.text());
  } catch (e) {
    return;
  }
  if (entries.length === 0) return;
  $('complimentText').textContent = entries[Math.floor(Math.random() * entries.length)];
  const stars = $('complimentStars');
  const buttons = [];
  const light = (n, cls) => buttons.forEach((b, i) => b.classList.toggle(cls, i < n));
  let scored = false;
  for (let i = 1; i <= 5; i++) {
    const star = el('button', { type: 'button', class: 'star', 'aria-label': String(i), text: '\u2605' });
    star.addEventListener('mouseenter', () => light(i, 'lit'));
    star.addEventListener('mouseleave', () => light(0, 'lit'));
    star.addEventListener('click', () => {
      if (scored) return;
      scored = true;
      light(i, 'marked');
      console.log('Compliment score: ' + i + '/5');
      const popup = $('complimentPopup');
      setTimeout(() => {
        popup.classList.add('fading');
        setTimeout(() => popup.classList.add('hidden'), 1000);
      }, 300);
    });
    buttons.push(star);
  }
  stars.replaceChildren(...buttons);
  $('complimentPopup').classList.remove('hidden');
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function bindStaticControls() {
  for (const b of document.querySelectorAll('.nav-btn[data-tab]')) b.addEventListener('click', () => switchTab(b.dataset.tab));
  $('docsBtn').addEventListener('click', () => window.open('http://' + location.hostname + ':8200', '_blank', 'noopener'));
  $('settingsBtn').addEventListener('click', openSettings);
  for (const b of document.querySelectorAll('[data-close]')) b.addEventListener('click', () => closeModal(b.dataset.close));
  for (const b of document.querySelectorAll('.settings-tab')) b.addEventListener('click', () => showSettingsTab(b.dataset.stab));
  $('languageSelect').addEventListener('change', (e) => changeLanguage(e.target.value));
  $('chatToggle').addEventListener('change', (e) => {
    saveSetting('chatEnabled', e.target.checked);
    applyChatVisibility();
  });
  $('complimentToggle').addEventListener('change', (e) => saveSetting('complimentEnabled', e.target.checked));
  $('modelSelect').addEventListener('change', saveOllamaModel);
  $('certRenewBtn').addEventListener('click', renewCert);
  $('certDownloadLink').addEventListener('click', downloadCert);

  $('refreshSystemBtn').addEventListener('click', loadSystemInfo);
  for (const b of document.querySelectorAll('.mode-btn')) b.addEventListener('click', () => setMode(b.dataset.mode));
  $('sshTerminalBtn').addEventListener('click', openTerminal);
  $('terminalX').addEventListener('click', closeTerminal);
  setupTerminalWindow();
  $('refreshOllamaBtn').addEventListener('click', loadOllamaDiag);
  $('pullBtn').addEventListener('click', pullOllamaModel);
  $('pullInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') pullOllamaModel(); });

  $('refreshContainersBtn').addEventListener('click', loadContainers);
  $('refreshAppsBtn').addEventListener('click', loadApps);
  $('openInstallBtn').addEventListener('click', openInstallDialog);
  $('installSubmitBtn').addEventListener('click', submitInstall);
  $('askAiBtn').addEventListener('click', askAiForInstall);
  $('installName').addEventListener('keydown', (e) => { if (e.key === 'Enter') submitInstall(); });
  $('installLogX').addEventListener('click', () => $('installLogPanel').classList.add('hidden'));

  $('whisperStatusBtn').addEventListener('click', loadWhisperStatus);
  $('clearFileBtn').addEventListener('click', () => chooseWhisperFile(null));
  $('transcribeBtn').addEventListener('click', startTranscription);
  $('copyResultBtn').addEventListener('click', copyWhisperResult);
  $('downloadResultBtn').addEventListener('click', downloadWhisperResult);

  $('chatHeader').addEventListener('click', () => toggleChat());
  $('chatSendBtn').addEventListener('click', sendChatMessage);
  $('chatInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendChatMessage();
    }
  });

  $('cmdConfirmBtn').addEventListener('click', () => finishCommand(true));
  $('cmdCancelBtn').addEventListener('click', () => finishCommand(false));
  $('cmdModalX').addEventListener('click', () => finishCommand(false));
  $('confirmOkBtn').addEventListener('click', () => finishConfirm(true));
  $('confirmCancelBtn').addEventListener('click', () => finishConfirm(false));
  $('confirmX').addEventListener('click', () => finishConfirm(false));
  $('passwordOkBtn').addEventListener('click', submitPassword);
  // Enter in the password field validates (below); nothing is ever submitted.
  $('passwordForm').addEventListener('submit', (e) => e.preventDefault());
  $('passwordCancelBtn').addEventListener('click', () => finishPassword(null));
  $('passwordX').addEventListener('click', () => finishPassword(null));
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (!$('passwordModal').classList.contains('hidden')) finishPassword(null);
    else if (!$('confirmModal').classList.contains('hidden')) finishConfirm(false);
    else if (!$('cmdModal').classList.contains('hidden')) finishCommand(false);
    else if (!$('installModal').classList.contains('hidden')) closeModal('installModal');
    else if (!$('settingsModal').classList.contains('hidden')) closeModal('settingsModal');
  });
}

// The installation's settings; a failure leaves the account empty for the
// user to type.
async function loadInstallation() {
  try {
    const r = await fetch('/api/installation', { cache: 'no-store' });
    if (!r.ok) return;
    const data = await r.json();
    if (data && typeof data.adminUser === 'string') adminUser = data.adminUser;
  } catch (e) {
    // keeps the empty account
  }
}

function start() {
  bindStaticControls();
  loadInstallation();
  $('aboutAuthor').textContent = ABOUT_AUTHOR;
  const lang = loadSetting('language', 'en');
  currentLang = LANGUAGES.includes(lang) ? lang : 'en';
  $('languageSelect').value = currentLang;
  applyLanguage();
  const theme = loadSetting('theme', 'default');
  if (theme !== 'default') applyTheme(theme);
  applyChatVisibility();
  checkBootstrap();
  loadSystemInfo();
  loadApps();
  checkOllamaStatus();
  startLiveStats();
  loadMode();
  buildQuickLinks();
  startOllamaDiag();
  const model = loadSetting('ollamaModel', '');
  if (model) sendJSON('/api/chat/model', { model }).catch(() => {});
  // Handlers that start on their own at load.
  $('authPassword').addEventListener('keydown', (e) => { if (e.key === 'Enter') submitPassword(); });
  setupDropzone();
  showCompliment();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
