'use strict';
// The live view's page. It asks for scene.json ten times a second and, whenever the
// document changed, draws the desktop area with its views and sprites as SVG and lists
// every resource. Under the pointer it shows what a fingertip feels (feel), and along a
// path dragged across the desktop it traces each slot's samples (swipe), asked again
// whenever the scene changes. Values from the scene reach the document only through
// textContent and setAttribute, never as markup.

const SVG_NS = 'http://www.w3.org/2000/svg';
const POLL_MS = 100;
const RETRY_MS = 1000;
// The scene picture's colours: a view's background, and a sprite with no samples to show.
const VIEW_FILL = 'rgb(40, 48, 72)';
const UNTEXTURED_FILL = 'rgb(128, 128, 128)';
const DEFAULT_UV = [0, 0, 1, 0, 1, 1, 0, 1];
const WRAPPING_MODES = ['repeat', 'clamp', 'mirror'];

const desktop = document.getElementById('desktop');
const resources = document.getElementById('resources');
const statusLine = document.getElementById('status');
const tip = document.getElementById('tip');

let lastText = null;
let sprites = new Map();  // handle -> sprite, of the scene last drawn
let hovered = null;       // the sprite under the pointer: its handle
let pointer = {x: 0, y: 0};

// The dump writes NaN and the infinities as strings.
function num(value) {
  return typeof value === 'string' ? Number(value) : value;
}

function svg(name, attributes, parent) {
  const element = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (parent) parent.appendChild(element);
  return element;
}

function html(name, text, parent) {
  const element = document.createElement(name);
  if (text !== undefined) element.textContent = text;
  if (parent) parent.appendChild(element);
  return element;
}

const pair = (p) => `(${p.x}, ${p.y})`;
const size = (s) => `${s.width} × ${s.height}`;

// A view's rectangle on the desktop, when it has one to draw.
function viewArea(view) {
  const x = num(view.position.x), y = num(view.position.y);
  const w = view.size.width, h = view.size.height;
  return Number.isFinite(x) && Number.isFinite(y) && w > 0 && h > 0 ? {x, y, w, h} : null;
}

// Nearer sprites have smaller depths and are drawn last; NaN is farthest.
function depthKey(sprite) {
  const depth = num(sprite.depth);
  return Number.isNaN(depth) ? Infinity : depth;
}

function textureHref(texture) {
  const tag = `${texture.data_crc32}.${texture.size.width}x${texture.size.height}`;
  return `texture/${texture.handle}.png?v=${encodeURIComponent(tag)}`;
}

function hasSamples(texture) {
  return texture && texture.size.width > 0 && texture.size.height > 0 &&
         texture.data_size === texture.size.width * texture.size.height;
}

// Lays slot 0's texture over a w × h sprite, into `group`: the texture's unit square
// goes where the UV array puts it, taken at the top-left, top-right and bottom-left
// corners (exact when the four corners form a parallelogram). Repeat and mirror tile the
// plane; clamp shows the texture once. False when there is nothing to lay.
function layTexture(group, defs, id, slot, texture, w, h) {
  if (!hasSamples(texture)) return false;
  const uv = slot.uv.map(num);
  if (!uv.every(Number.isFinite)) return false;
  const [u0, v0, u1, v1, , , u3, v3] = uv;
  // (u, v) = (u0, v0) + M (x, y), with M = [a b; c d].
  const a = (u1 - u0) / w, b = (u3 - u0) / h, c = (v1 - v0) / w, d = (v3 - v0) / h;
  const det = a * d - b * c;
  if (!Number.isFinite(det) || Math.abs(det) < 1e-12) return false;
  // Texture space back to the sprite: (x, y) = M⁻¹ ((u, v) - (u0, v0)).
  const ia = d / det, ib = -b / det, ic = -c / det, id2 = a / det;
  const toSprite = `matrix(${[ia, ic, ib, id2, -(ia * u0 + ib * v0), -(ic * u0 + id2 * v0)].join(' ')})`;
  const href = textureHref(texture);
  const image = (parent, transform) => {
    const element = svg('image', {href, width: 1, height: 1, preserveAspectRatio: 'none'}, parent);
    if (transform) element.setAttribute('transform', transform);
  };
  if (slot.wrapping_mode === 1) {
    const clip = svg('svg', {width: w, height: h, overflow: 'hidden'}, group);
    image(clip, toSprite);
    return true;
  }
  const mirror = slot.wrapping_mode === 2;
  const tile = mirror ? 2 : 1;
  const pattern = svg('pattern', {
    id, patternUnits: 'userSpaceOnUse', width: tile, height: tile, patternTransform: toSprite,
  }, defs);
  image(pattern, '');
  // Mirror: every second tile runs backwards, in each direction.
  if (mirror)
    for (const flip of ['matrix(-1 0 0 1 2 0)', 'matrix(1 0 0 -1 0 2)', 'matrix(-1 0 0 -1 2 2)'])
      image(pattern, flip);
  svg('rect', {width: w, height: h, fill: `url(#${id})`}, group);
  return true;
}

function drawSprite(parent, defs, view, sprite, materials, textures) {
  const w = sprite.size.width, h = sprite.size.height;
  const x = num(sprite.position.x), y = num(sprite.position.y);
  const theta = num(sprite.theta), px = num(sprite.pivot.x), py = num(sprite.pivot.y);
  if (!(w > 0 && h > 0) || ![x, y, theta, px, py].every(Number.isFinite)) return;
  // Counter-clockwise on the screen by theta radians about the pivot, as in the picture.
  const degrees = -theta * 180 / Math.PI;
  const classes = ['sprite'];
  if (!sprite.enabled) classes.push('disabled');
  if (sprite.handle === hovered) classes.push('hovered');
  const group = svg('g', {
    class: classes.join(' '), 'data-sprite': sprite.handle,
    transform: `translate(${x} ${y}) rotate(${degrees} ${px} ${py})`,
  }, parent);
  svg('rect', {width: w, height: h, fill: UNTEXTURED_FILL}, group);
  const material = materials.get(sprite.material);
  if (material) {
    const slot = material.slots[0];
    layTexture(group, defs, `fill-${view.handle}-${sprite.handle}`, slot,
               textures.get(slot.texture), w, h);
  }
  svg('rect', {class: 'outline', width: w, height: h}, group);
}

function drawDesktop(scene, materials, textures) {
  desktop.replaceChildren();
  const areas = scene.views.map((view) => [view, viewArea(view)]).filter(([, area]) => area);
  if (areas.length === 0) {
    desktop.setAttribute('viewBox', '0 0 1 1');
    return false;
  }
  const left = Math.min(...areas.map(([, a]) => a.x)), top = Math.min(...areas.map(([, a]) => a.y));
  const right = Math.max(...areas.map(([, a]) => a.x + a.w));
  const bottom = Math.max(...areas.map(([, a]) => a.y + a.h));
  const margin = Math.max(right - left, bottom - top) * 0.02;
  desktop.setAttribute('viewBox', [left - margin, top - margin, right - left + 2 * margin,
                                   bottom - top + 2 * margin].join(' '));
  const defs = svg('defs', {}, desktop);
  // Views in handle order, a later one over an earlier one; each clips its sprites.
  for (const [view, area] of areas) {
    const group = svg('g', {class: view.enabled ? 'view' : 'view disabled', 'data-view': view.handle},
                      desktop);
    const inner = svg('svg', {x: area.x, y: area.y, width: area.w, height: area.h,
                              viewBox: `0 0 ${area.w} ${area.h}`, overflow: 'hidden'}, group);
    svg('rect', {width: area.w, height: area.h, fill: VIEW_FILL}, inner);
    const held = view.sprites.map((handle) => sprites.get(handle)).filter(Boolean);
    // Farther first; equal depths in the order the view got them (the sort is stable).
    held.sort((p, q) => (depthKey(p) === depthKey(q) ? 0 : depthKey(p) > depthKey(q) ? -1 : 1));
    for (const sprite of held) drawSprite(inner, defs, view, sprite, materials, textures);
  }
  return true;
}

// One resource in the list: its kind and handle, then its properties.
function entry(list, kind, handle, rows, options = {}) {
  const item = html('li', undefined, list);
  item.dataset.kind = kind;
  item.dataset.handle = String(handle);
  if (options.disabled) item.classList.add('disabled');
  if (options.image) {
    const image = html('img', undefined, item);
    image.setAttribute('src', options.image);
    image.setAttribute('alt', '');
  }
  html('strong', `${kind} ${handle}`, item);
  const details = html('dl', undefined, item);
  for (const [name, value] of rows) {
    html('dt', name, details);
    html('dd', value, details);
  }
  return item;
}

function spriteRows(sprite) {
  return [
    ['position', pair(sprite.position)],
    ['size', size(sprite.size)],
    ['theta', String(sprite.theta)],
    ['pivot', pair(sprite.pivot)],
    ['depth', String(sprite.depth)],
    ['material', sprite.material ? String(sprite.material) : 'none'],
  ];
}

function slotRows(material) {
  const rows = [];
  for (const slot of material.slots) {
    const uv = slot.uv.map(num);
    const plain = slot.texture === 0 && slot.wrapping_mode === 0 &&
                  uv.every((value, i) => value === DEFAULT_UV[i]);
    if (plain) continue;
    const mode = WRAPPING_MODES[slot.wrapping_mode] ?? String(slot.wrapping_mode);
    const texture = slot.texture ? `texture ${slot.texture}` : 'no texture';
    rows.push([`slot ${slot.index}`, `${texture}, uv [${slot.uv.join(', ')}], ${mode}`]);
  }
  if (rows.length === 0) rows.push(['slots', 'all empty']);
  return rows;
}

function section(title, items) {
  html('h2', `${title} (${items.length})`, resources);
  return html('ul', undefined, resources);
}

function drawList(scene) {
  resources.replaceChildren();
  let list = section('Views', scene.views);
  for (const view of scene.views) {
    entry(list, 'view', view.handle, [
      ['position', pair(view.position)],
      ['size', size(view.size)],
      ['sprites', view.sprites.length ? view.sprites.join(', ') : 'none'],
    ], {disabled: !view.enabled});
  }
  list = section('Sprites', scene.sprites);
  for (const sprite of scene.sprites) {
    const item = entry(list, 'sprite', sprite.handle, spriteRows(sprite), {disabled: !sprite.enabled});
    if (sprite.handle === hovered) item.classList.add('hovered');
  }
  list = section('Materials', scene.materials);
  for (const material of scene.materials) entry(list, 'material', material.handle, slotRows(material));
  list = section('Textures', scene.textures);
  for (const texture of scene.textures) {
    entry(list, 'texture', texture.handle, [
      ['size', size(texture.size)],
      ['bytes', String(texture.data_size)],
      ['crc-32', texture.data_crc32],
    ], {image: hasSamples(texture) ? textureHref(texture) : null});
  }
  html('h2', 'Diagnostic server', resources);
  const details = html('dl', undefined, resources);
  html('dt', 'enabled', details);
  html('dd', String(scene.diagnostics.server_enabled), details);
  html('dt', 'path', details);
  html('dd', JSON.stringify(scene.diagnostics.path), details);
  html('dt', 'texture bytes', details);
  html('dd', String(scene.texture_bytes), details);
}

function showTip() {
  const sprite = hovered === null ? undefined : sprites.get(hovered);
  if (!sprite) {
    tip.style.display = 'none';
    return;
  }
  tip.replaceChildren();
  html('strong', `sprite ${sprite.handle}${sprite.enabled ? '' : ' (disabled)'}`, tip);
  const details = html('dl', undefined, tip);
  for (const [name, value] of spriteRows(sprite)) {
    html('dt', name, details);
    html('dd', value, details);
  }
  tip.style.display = 'block';
  const x = Math.min(pointer.x + 14, window.innerWidth - tip.offsetWidth - 4);
  const y = Math.min(pointer.y + 14, window.innerHeight - tip.offsetHeight - 4);
  tip.style.left = `${Math.max(0, x)}px`;
  tip.style.top = `${Math.max(0, y)}px`;
}

function setHovered(handle) {
  if (handle === hovered) return showTip();
  hovered = handle;
  for (const element of document.querySelectorAll('.hovered')) element.classList.remove('hovered');
  if (handle !== null) {
    for (const element of desktop.querySelectorAll('[data-sprite]'))
      if (Number(element.dataset.sprite) === handle) element.classList.add('hovered');
    for (const element of resources.querySelectorAll('li[data-kind="sprite"]'))
      if (Number(element.dataset.handle) === handle) element.classList.add('hovered');
  }
  showTip();
}

desktop.addEventListener('pointermove', (event) => {
  pointer = {x: event.clientX, y: event.clientY};
  const group = event.target.closest('[data-sprite]');
  setHovered(group ? Number(group.dataset.sprite) : null);
});
desktop.addEventListener('pointerleave', () => setHovered(null));

// The fingertip. Requests use relative URLs, so that the page works under any prefix.
const feelPanel = document.getElementById('feel');
const trace = document.getElementById('trace');
const traceLegend = document.getElementById('trace-legend');
const traceAxis = document.getElementById('trace-axis');
const SLOT_COLOURS = ['#3ef07a', '#ffd23f', '#4cc9f0', '#ff6b6b', '#c77dff', '#f8961e',
                      '#90be6d', '#f15bb5'];
const SWIPE_POINTS = 1000;  // asked for along a swipe, whatever its length
const PATH_CORNERS = 250;   // kept of a dragged path: its URL stays short
const DRAG_PIXELS = 2;      // the pointer moves this far on the screen before a corner is added

let feelAt = null;      // the desktop point under the pointer
let swipePath = null;   // the corners of the last swipe, in desktop coordinates
let dragging = false;
let lastDragClient = null;

// A pointer event's point in desktop coordinates: the desktop's viewBox is the desktop.
function desktopPoint(event) {
  const matrix = desktop.getScreenCTM();
  if (!matrix) return null;
  const p = new DOMPoint(event.clientX, event.clientY).matrixTransform(matrix.inverse());
  return {x: p.x, y: p.y};
}

const decimal = (value) => value.toFixed(2);
const shown = (value) => (typeof value === 'number' ? String(Number(value.toFixed(4))) : String(value));

// One request of a kind at a time; while it runs, only the latest wish is kept.
function latestOnly(ask) {
  let busy = false, again = false;
  return async function run() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        await ask();
      } while (again);
    } catch (error) {
      // The scene poll reports the emulator going away.
    } finally {
      busy = false;
    }
  };
}

function showFeel(felt) {
  feelPanel.replaceChildren();
  if (!felt) {
    html('p', 'Point at the desktop to feel it; drag to swipe.', feelPanel).className = 'hint';
    return;
  }
  html('strong', `Felt at (${shown(felt.x)}, ${shown(felt.y)})`, feelPanel);
  const details = html('dl', undefined, feelPanel);
  const row = (name, value) => {
    html('dt', name, details);
    html('dd', value, details);
  };
  row('view', felt.view === null ? 'none' : String(felt.view));
  row('sprite', felt.sprite === null ? 'none' : String(felt.sprite));
  if (felt.sprite !== null) {
    row('material', felt.material === null ? 'none' : String(felt.material));
    row('s, t', `${shown(felt.s)}, ${shown(felt.t)}`);
  }
  for (const slot of felt.slots) {
    const sample = slot.sample === null ? 'none' : String(slot.sample);
    const texel = slot.texel === null ? 'none' : `(${slot.texel[0]}, ${slot.texel[1]})`;
    row(`slot ${slot.index}`, `sample ${sample}; u ${shown(slot.u)}, v ${shown(slot.v)}; ` +
        `texel ${texel} of texture ${slot.texture}`);
  }
  if (felt.sprite !== null && felt.slots.length === 0) row('samples', 'none');
}

const askFeel = latestOnly(async () => {
  const at = feelAt;
  if (!at) return showFeel(null);
  const response = await fetch(`feel?x=${decimal(at.x)}&y=${decimal(at.y)}`, {cache: 'no-store'});
  if (response.ok && feelAt === at) showFeel(await response.json());
});

function pathLength(path) {
  let length = 0;
  for (let i = 1; i < path.length; ++i)
    length += Math.hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  return length;
}

// At most PATH_CORNERS corners, evenly picked, the first and the last kept.
function thinned(path) {
  if (path.length <= PATH_CORNERS) return path;
  const out = [];
  for (let i = 0; i < PATH_CORNERS; ++i)
    out.push(path[Math.round(i * (path.length - 1) / (PATH_CORNERS - 1))]);
  return out;
}

function drawSwipePath() {
  for (const old of desktop.querySelectorAll('.swipe-path')) old.remove();
  if (!swipePath || swipePath.length < 2) return;
  svg('polyline', {
    class: 'swipe-path', points: swipePath.map((p) => `${p.x},${p.y}`).join(' '),
  }, desktop);
}

function showTrace(answer, length) {
  trace.replaceChildren();
  traceLegend.replaceChildren();
  const points = answer.points;
  const span = Math.max(points.length - 1, 1);
  trace.setAttribute('viewBox', `0 0 ${span} 255`);
  for (const level of [0, 64, 128, 192, 255])
    svg('line', {class: 'grid', x1: 0, x2: span, y1: 255 - level, y2: 255 - level}, trace);
  const slots = [...new Set(points.flatMap((p) => p.slots.map((slot) => slot.index)))]
      .sort((a, b) => a - b);
  for (const index of slots) {
    const samples = points.map((p) => p.slots.find((slot) => slot.index === index)?.sample ?? null);
    // A break where the slot is not felt; a lone sample is a dot of its own width.
    let d = '';
    samples.forEach((sample, k) => {
      if (sample === null) return;
      const joined = k > 0 && samples[k - 1] !== null;
      d += `${joined ? 'L' : 'M'}${k} ${255 - sample}`;
      if (!joined && (k + 1 >= samples.length || samples[k + 1] === null)) d += 'h0.5';
    });
    const colour = SLOT_COLOURS[index % SLOT_COLOURS.length];
    const line = svg('path', {class: 'line', d, stroke: colour, 'data-slot': index}, trace);
    line.dataset.samples = JSON.stringify(samples);
    const key = html('span', `slot ${index}`, traceLegend);
    key.style.setProperty('--colour', colour);
  }
  if (slots.length === 0) html('span', 'Nothing with samples is felt along the swipe.', traceLegend);
  const sprites = new Set(points.map((p) => p.sprite).filter((handle) => handle !== null));
  traceAxis.textContent = `${points.length} points, ${shown(length)} units along the swipe, ` +
      `every ${shown(answer.step)}; over ${sprites.size === 0 ? 'no sprite' :
      `sprite${sprites.size === 1 ? '' : 's'} ${[...sprites].join(', ')}`}. ` +
      'Samples 0 (bottom) to 255 (top).';
}

const askSwipe = latestOnly(async () => {
  const path = swipePath && thinned(swipePath);
  if (!path || path.length < 2) return;
  const length = pathLength(path);
  const step = length > 0 ? length / (SWIPE_POINTS - 1) : 1;
  const corners = path.map((p) => `${decimal(p.x)},${decimal(p.y)}`).join(',');
  const response = await fetch(`swipe?path=${corners}&step=${step.toPrecision(6)}`,
                               {cache: 'no-store'});
  if (response.ok && swipePath) showTrace(await response.json(), length);
});

desktop.addEventListener('pointerdown', (event) => {
  if (event.button !== 0) return;
  const at = desktopPoint(event);
  if (!at) return;
  dragging = true;
  lastDragClient = {x: event.clientX, y: event.clientY};
  swipePath = [at];
  desktop.setPointerCapture(event.pointerId);
  drawSwipePath();
});

desktop.addEventListener('pointermove', (event) => {
  const at = desktopPoint(event);
  if (!at) return;
  feelAt = at;
  askFeel();
  if (!dragging) return;
  if (Math.hypot(event.clientX - lastDragClient.x, event.clientY - lastDragClient.y) < DRAG_PIXELS)
    return;
  lastDragClient = {x: event.clientX, y: event.clientY};
  swipePath.push(at);
  drawSwipePath();
  askSwipe();
});

function endDrag(event) {
  if (!dragging) return;
  dragging = false;
  const at = desktopPoint(event);
  if (at && swipePath.length > 0) {
    const last = swipePath[swipePath.length - 1];
    if (at.x !== last.x || at.y !== last.y) swipePath.push(at);
  }
  drawSwipePath();
  askSwipe();
}
desktop.addEventListener('pointerup', endDrag);
desktop.addEventListener('pointercancel', endDrag);
desktop.addEventListener('pointerleave', () => {
  if (dragging) return;
  feelAt = null;
  askFeel();
});

// After every redraw of the scene: the swipe's path is drawn again, and what is felt
// is asked again, for it may have changed.
function feelAgain() {
  drawSwipePath();
  if (feelAt) askFeel();
  if (swipePath) askSwipe();
}

showFeel(null);

function draw(scene) {
  sprites = new Map(scene.sprites.map((sprite) => [sprite.handle, sprite]));
  const materials = new Map(scene.materials.map((material) => [material.handle, material]));
  const textures = new Map(scene.textures.map((texture) => [texture.handle, texture]));
  const drawn = drawDesktop(scene, materials, textures);
  drawList(scene);
  showTip();
  feelAgain();
  const count = (items, noun) => `${items.length} ${noun}${items.length === 1 ? '' : 's'}`;
  const counts = [count(scene.views, 'view'), count(scene.sprites, 'sprite'),
                  count(scene.materials, 'material'), count(scene.textures, 'texture')].join(', ');
  setStatus(`Live: ${counts}${drawn ? '' : '; no view has an area to draw'}.`, false);
}

function setStatus(text, fault) {
  statusLine.textContent = text;
  statusLine.classList.toggle('fault', fault);
}

async function poll() {
  let delay = POLL_MS;
  try {
    const response = await fetch('scene.json', {cache: 'no-store'});
    if (response.ok) {
      const text = await response.text();
      if (text !== lastText) {
        draw(JSON.parse(text));
        lastText = text;
      }
    } else {
      setStatus(`The emulator answered ${response.status}: is the diagnostic server still ` +
                'enabled under this path? Retrying.', true);
      lastText = null;
      delay = RETRY_MS;
    }
  } catch (error) {
    setStatus(`Cannot read the scene (${error.message}). Retrying.`, true);
    lastText = null;
    delay = RETRY_MS;
  }
  setTimeout(poll, delay);
}

poll();
