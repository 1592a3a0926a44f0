// The page's own events: how a screen reaches another screen, or the shell
// reaches the screens, without importing them. Listeners run at once, in
// the order they were added.

const bus = new EventTarget();

// A tab was shown (detail: its id, "system", "apps", ...).
export const TAB_SHOWN = 'tab-shown';
// The manager's start-up work has ended: what it may have changed is asked again.
export const BOOTSTRAP_DONE = 'bootstrap-done';
// A command may have changed the applications: their list is asked again.
export const APPS_CHANGED = 'apps-changed';
// A question for the assistant, put into its input (detail: the text).
export const ASK_ASSISTANT = 'ask-assistant';
// The Settings dialog is opening: each pane shows the current state.
export const SETTINGS_OPENED = 'settings-opened';
// A tab of the Settings dialog was chosen (detail: its id).
export const SETTINGS_TAB = 'settings-tab';

export function on(type, listener) {
  bus.addEventListener(type, (e) => listener(e.detail));
}

export function emit(type, detail) {
  bus.dispatchEvent(new CustomEvent(type, { detail }));
}
