// The speech screen: the speech server's status, an audio file chosen or
// dropped, its transcription in the chosen model, language and format, and
// the result copied or saved.

import { $, el, copyText, errorText, saveFile } from '../core/dom.js';
import { getJSON } from '../core/api.js';
import { restoreLabel, setLiveText } from '../core/i18n.js';
import { showToast } from '../core/dialogs.js';
import { TAB_SHOWN, on } from '../core/events.js';

// The chosen file, and the text and format of the last result.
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
      setLiveText(text, 'Whisper ASR en ligne - ' + (Array.isArray(s.models) ? s.models.length : 0) + ' modeles disponibles');
    } else {
      dot.className = 'dot red';
      setLiveText(text, 'Service indisponible : ' + (s.error || 'erreur inconnue'));
    }
  } catch (e) {
    dot.className = 'dot red';
    setLiveText(text, 'Impossible de contacter le service Whisper');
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

export function setupDropzone() {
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
  setLiveText(btn, 'Transcription en cours...');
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
      if (data.duration !== undefined && data.duration !== null) {
        const duration = Number(data.duration);
        facts.push('Duree audio : ' + (Number.isFinite(duration) ? duration.toFixed(1) + 's' : '--'));
      }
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
    restoreLabel(btn);
  }
}

async function copyWhisperResult() {
  const btn = $('copyResultBtn');
  try {
    await copyText(whisperResultText);
    setLiveText(btn, 'Copie !');
    setTimeout(() => restoreLabel(btn), 1500);
  } catch (e) {
    showToast('Echec de la copie', 'error');
  }
}

function downloadWhisperResult() {
  const ext = whisperResultFormat === 'srt' || whisperResultFormat === 'vtt' ? whisperResultFormat : 'txt';
  saveFile('transcription.' + ext, whisperResultText);
}

export function setupSpeech() {
  $('whisperStatusBtn').addEventListener('click', loadWhisperStatus);
  $('clearFileBtn').addEventListener('click', () => chooseWhisperFile(null));
  $('transcribeBtn').addEventListener('click', startTranscription);
  $('copyResultBtn').addEventListener('click', copyWhisperResult);
  $('downloadResultBtn').addEventListener('click', downloadWhisperResult);
  on(TAB_SHOWN, (tab) => { if (tab === 'whisper') loadWhisperStatus(); });
}
