// The quick links to the workstation's web services, under the page's own
// host name: those whose container runs, with a dot telling whether the
// service's port answers.

import { $, el } from './dom.js';
import { getJSON } from './api.js';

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

export async function buildQuickLinks() {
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
