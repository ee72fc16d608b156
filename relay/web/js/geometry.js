// Where the frame is drawn and how a point on the page maps to a pixel of the frame.

// The largest size with the frame's aspect ratio that fits the box (never wider or taller).
export function fitSize(boxWidth, boxHeight, frameWidth, frameHeight) {
  if (!(boxWidth > 0 && boxHeight > 0 && frameWidth > 0 && frameHeight > 0)) {
    return { width: 0, height: 0 };
  }
  const scale = Math.min(boxWidth / frameWidth, boxHeight / frameHeight);
  return {
    width: Math.max(1, Math.floor(frameWidth * scale)),
    height: Math.max(1, Math.floor(frameHeight * scale)),
  };
}

// `rect` is the canvas' box on the page (getBoundingClientRect), which shows the whole frame.
// Points outside the box are held to its edge: a drag that leaves the canvas keeps going
// along the border of the remote screen rather than jumping.
export function toFramePoint(clientX, clientY, rect, frameWidth, frameHeight) {
  if (!(rect.width > 0 && rect.height > 0 && frameWidth > 0 && frameHeight > 0)) return null;
  const fx = Math.floor(((clientX - rect.left) * frameWidth) / rect.width);
  const fy = Math.floor(((clientY - rect.top) * frameHeight) / rect.height);
  return {
    x: Math.min(frameWidth - 1, Math.max(0, fx)),
    y: Math.min(frameHeight - 1, Math.max(0, fy)),
  };
}
