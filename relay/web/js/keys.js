// Which key presses go to the device as `key` commands. Plain characters are not keys here:
// they reach the hidden text field and go as `text`, so keyboard layouts and input methods
// work as the user expects. Keys that edit or move (Enter, arrows, ...) and character keys
// held with Ctrl, Alt or Meta (shortcuts) go as keys.

const NAMED_KEYS = {
  Enter: 'enter', Backspace: 'backspace', Tab: 'tab', Escape: 'escape', Delete: 'delete',
  ArrowUp: 'arrowup', ArrowDown: 'arrowdown', ArrowLeft: 'arrowleft', ArrowRight: 'arrowright',
  Home: 'home', End: 'end', PageUp: 'pageup', PageDown: 'pagedown', Insert: 'insert',
  ContextMenu: 'contextmenu', PrintScreen: 'printscreen', Pause: 'pause',
};

const NOT_KEYS = new Set([
  'Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'NumLock', 'ScrollLock', 'OS',
  'Fn', 'Hyper', 'Super', 'Process', 'Dead', 'Unidentified', 'Compose',
]);

// The order in which the device presses the modifiers of a chord.
function modifiersOf(e) {
  const out = [];
  if (e.ctrlKey) out.push('ctrl');
  if (e.altKey) out.push('alt');
  if (e.shiftKey) out.push('shift');
  if (e.metaKey) out.push('meta');
  return out;
}

// A shortcut names the key itself, not what Shift or the layout made of it: Ctrl+Shift+A is
// "a" with ctrl and shift.
function baseKey(e) {
  const code = e.code || '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (code === 'Space' || e.key === ' ') return ' ';
  return e.key.toLowerCase();
}

// `e` has the fields of a KeyboardEvent (key, code, ctrlKey, altKey, shiftKey, metaKey,
// isComposing, keyCode, altGraph). Returns { key, modifiers } or null when the press is not
// a key command.
export function keyCommand(e) {
  if (!e || typeof e.key !== 'string' || e.isComposing || e.keyCode === 229) return null;
  if (NOT_KEYS.has(e.key)) return null;
  const modifiers = modifiersOf(e);
  const named = NAMED_KEYS[e.key] ?? (/^F([1-9]|1[0-9]|2[0-4])$/.test(e.key) ? e.key.toLowerCase() : null);
  if (named) return { key: named, modifiers };
  // AltGr characters arrive with Ctrl and Alt set on some systems: they are text.
  if (e.altGraph) return null;
  if ([...e.key].length === 1 && (e.ctrlKey || e.altKey || e.metaKey)) {
    return { key: baseKey(e), modifiers };
  }
  return null;
}
