// Binary frame messages: "ORVF1", a 4-byte little-endian header length N, N bytes of UTF-8
// JSON header (frameId, frameKind, width, height, inputWidth, inputHeight, timestamp), then
// the JPEG bytes.

const MAGIC = [0x4f, 0x52, 0x56, 0x46, 0x31];
const PREFIX = MAGIC.length + 4;
export const HEADER_LIMIT = 65536;

const decoder = new TextDecoder('utf-8', { fatal: true });

function positiveInteger(value) {
  return Number.isSafeInteger(value) && value > 0;
}

// { header, jpeg } or null when the message is not a well-formed frame.
export function parseBinaryFrame(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < PREFIX) return null;
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const headerLength = view.getUint32(MAGIC.length, true);
  if (headerLength > HEADER_LIMIT || PREFIX + headerLength >= bytes.length) return null;
  let header;
  try {
    header = JSON.parse(decoder.decode(bytes.subarray(PREFIX, PREFIX + headerLength)));
  } catch {
    return null;
  }
  if (header === null || typeof header !== 'object' || Array.isArray(header)) return null;
  if (!positiveInteger(header.frameId) || !positiveInteger(header.width) ||
      !positiveInteger(header.height)) {
    return null;
  }
  return { header, jpeg: bytes.subarray(PREFIX + headerLength) };
}
