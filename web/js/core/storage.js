// Settings kept in the browser's local storage, never sent to the manager:
// the shell's settings under "orvane_" + name, and keys stored as they
// stand. Storage that cannot be read or written behaves as if empty.

export function loadSetting(key, fallback) {
  try {
    const raw = localStorage.getItem('orvane_' + key);
    if (raw === null) return fallback;
    return JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

export function saveSetting(key, value) {
  try {
    localStorage.setItem('orvane_' + key, JSON.stringify(value));
  } catch (e) {
    // Storage full or refused: the setting lasts until the page closes.
  }
}

export function loadStored(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

export function saveStored(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    // ignored, as for the other settings
  }
}
