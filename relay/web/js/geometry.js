// Where the frame is drawn and how a point on the page maps to a pixel of the frame.

// Page pixels per frame pixel when the whole frame fits the box; 0 without a box or frame.
function fitScale(boxWidth, boxHeight, frameWidth, frameHeight) {
  if (!(boxWidth > 0 && boxHeight > 0 && frameWidth > 0 && frameHeight > 0)) return 0;
  return Math.min(boxWidth / frameWidth, boxHeight / frameHeight);
}

// `rect` is the canvas' box on the page (getBoundingClientRect), which shows the whole frame,
// at any zoom: zoomed in it is larger than the screen and partly outside it. Points outside
// the box are held to its edge: a drag that leaves the canvas keeps going along the border of
// the remote screen rather than jumping. This is the one way the page turns a place on it
// into a pixel of the device.
export function toFramePoint(clientX, clientY, rect, frameWidth, frameHeight) {
  if (!(rect.width > 0 && rect.height > 0 && frameWidth > 0 && frameHeight > 0)) return null;
  const fx = Math.floor(((clientX - rect.left) * frameWidth) / rect.width);
  const fy = Math.floor(((clientY - rect.top) * frameHeight) / rect.height);
  return {
    x: Math.min(frameWidth - 1, Math.max(0, fx)),
    y: Math.min(frameHeight - 1, Math.max(0, fy)),
  };
}

export function insideRect(clientX, clientY, rect) {
  return clientX >= rect.left && clientX < rect.left + rect.width &&
    clientY >= rect.top && clientY < rect.top + rect.height;
}

// Zoomed in, a frame pixel is shown at most this many page pixels wide: well past the
// device's own pixels on any phone.
export const MAX_PIXEL_SCALE = 4;

// Zoom and pan of the frame in the screen's box. The view is a zoom (1: the whole frame fits)
// and the frame point shown at the box's centre, so that turning the phone or bringing up
// the keyboard keeps the same part of the desktop in view. The frame never leaves an empty
// band at an edge it could fill, and is centred where it is smaller than the box.
// Boxes: { width, height }; points in the box are relative to its top left corner.
export class ScreenView {
  constructor() {
    this.zoom = 1;
    this.centre = null;  // frame point at the box's centre; null: the frame's centre
  }

  // The frame's place in the box: { left, top, width, height, scale }, or null.
  place(box, frame) {
    const fit = fitScale(box.width, box.height, frame.width, frame.height);
    if (!fit) return null;
    const scale = fit * this.zoom;
    const width = frame.width * scale;
    const height = frame.height * scale;
    const c = this.centre ?? { x: frame.width / 2, y: frame.height / 2 };
    return {
      left: axisStart(box.width, width, c.x * scale),
      top: axisStart(box.height, height, c.y * scale),
      width, height, scale,
    };
  }

  maxZoom(box, frame) {
    const fit = fitScale(box.width, box.height, frame.width, frame.height);
    return fit ? Math.max(1, MAX_PIXEL_SCALE / fit) : 1;
  }

  // Two fingers went from `from` to `to` and their spread grew by `factor`: the frame point
  // that was under `from` is now under `to`, at the new zoom.
  pinch(box, frame, from, to, factor) {
    const p = this.place(box, frame);
    if (!p) return;
    const fx = (from.x - p.left) / p.scale;
    const fy = (from.y - p.top) / p.scale;
    const before = this.zoom;
    this.zoom = Math.min(this.maxZoom(box, frame), Math.max(1, this.zoom * factor));
    const scale = (p.scale * this.zoom) / before;
    this.centre = { x: fx + (box.width / 2 - to.x) / scale, y: fy + (box.height / 2 - to.y) / scale };
    this.settle(box, frame);
  }

  // Moves the view the least needed to show frame point `point` at least `margin` page
  // pixels inside the box (the trackpad's cursor, which the view follows).
  reveal(box, frame, point, margin) {
    const p = this.place(box, frame);
    if (!p || this.zoom === 1) return;
    const m = Math.min(margin, box.width / 2, box.height / 2);
    const shift = (at, length) => (at < m ? at - m : at > length - m ? at - (length - m) : 0);
    const dx = shift(p.left + point.x * p.scale, box.width);
    const dy = shift(p.top + point.y * p.scale, box.height);
    if (!dx && !dy) return;
    this.centre = {
      x: (box.width / 2 - p.left + dx) / p.scale,
      y: (box.height / 2 - p.top + dy) / p.scale,
    };
    this.settle(box, frame);
  }

  fit() {
    this.zoom = 1;
    this.centre = null;
  }

  // Keeps the centre that is actually shown, so a pan past an edge is not remembered.
  settle(box, frame) {
    const p = this.place(box, frame);
    if (this.zoom === 1) this.centre = null;
    else this.centre = { x: (box.width / 2 - p.left) / p.scale, y: (box.height / 2 - p.top) / p.scale };
  }
}

// Where a frame `length` page pixels long starts in a box `boxLength` long, when the frame
// point meant for the box's centre is `centreAt` pixels from the frame's start.
function axisStart(boxLength, length, centreAt) {
  if (length <= boxLength) return (boxLength - length) / 2;
  return Math.min(0, Math.max(boxLength - length, boxLength / 2 - centreAt));
}
