'use strict';
// The live view's page. It asks for scene.json ten times a second and, whenever the
// document changed, draws the desktop area with its views and sprites as SVG and lists
// every resource. Values from the scene reach the document only through textContent
// and setAttribute, never as markup.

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

function draw(scene) {
  sprites = new Map(scene.sprites.map((sprite) => [sprite.handle, sprite]));
  const materials = new Map(scene.materials.map((material) => [material.handle, material]));
  const textures = new Map(scene.textures.map((texture) => [texture.handle, texture]));
  const drawn = drawDesktop(scene, materials, textures);
  drawList(scene);
  showTip();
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
