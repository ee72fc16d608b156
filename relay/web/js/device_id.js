// Device IDs are shown as XXXX-XXXX (A to Z, 0 to 9); people type them in any case, with or
// without the dash, sometimes with spaces from a copied text.

export function normalizeDeviceId(text) {
  const compact = String(text ?? '').toUpperCase().replace(/[\s-]/g, '');
  if (!/^[A-Z0-9]{8}$/.test(compact)) return null;
  return `${compact.slice(0, 4)}-${compact.slice(4)}`;
}

// Codes are six digits when the device makes them, at most eight characters when set by hand.
export function normalizeCode(text) {
  const code = String(text ?? '').trim();
  return /^\S{1,8}$/.test(code) ? code : null;
}
