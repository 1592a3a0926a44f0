// The assistant's chat panel: the conversation streamed from the model,
// the commands it proposes, run one by one or all together after the
// validation dialog, and their results sent back to the model.

import { $, el, errorText, sleep } from '../core/dom.js';
import { answerJSON, readLines, sendJSON } from '../core/api.js';
import { loadSetting, saveSetting } from '../core/storage.js';
import { applyChatVisibility } from '../core/frame.js';
import { showCommandModal, showToast } from '../core/dialogs.js';
import { APPS_CHANGED, ASK_ASSISTANT, SETTINGS_OPENED, emit, on } from '../core/events.js';

// The conversation, sent whole with every request, and whether the panel
// is open.
let chatHistory = [];
let chatExpanded = false;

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
  emit(APPS_CHANGED);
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
  emit(APPS_CHANGED);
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

// A question from another screen: into the input, the panel open, nothing
// sent. A chat switched off in the settings is switched on again (and says
// so) rather than filled unseen.
function askAssistant(question) {
  if (loadSetting('chatEnabled', true) === false) {
    saveSetting('chatEnabled', true);
    applyChatVisibility();
    showToast('Chat IA reactive (Parametres > Options pour le masquer)', 'info');
  }
  if (!chatExpanded) toggleChat(true);
  $('chatInput').value = question;
  $('chatInput').focus();
}

export function setupAssistant() {
  $('chatHeader').addEventListener('click', () => toggleChat());
  $('chatSendBtn').addEventListener('click', sendChatMessage);
  $('chatInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendChatMessage();
    }
  });
  $('chatToggle').addEventListener('change', (e) => {
    saveSetting('chatEnabled', e.target.checked);
    applyChatVisibility();
  });
  on(SETTINGS_OPENED, () => { $('chatToggle').checked = loadSetting('chatEnabled', true) !== false; });
  on(ASK_ASSISTANT, askAssistant);
}
