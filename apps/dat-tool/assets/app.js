// The explorer's pages, each built from the API (docs/api.md). Text from the containers only ever
// reaches the page as text nodes (el() and textContent), never as markup.
'use strict';

const main = document.getElementById('main');
const params = new URLSearchParams(location.search);

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'className') node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

function url(path, query) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

async function api(path, query) {
  const res = await fetch(url(path, query));
  const text = await res.text();
  let doc = null;
  try { doc = JSON.parse(text); } catch (e) { /* not JSON: shown as text below */ }
  if (!res.ok) throw new Error(doc && doc.error ? doc.error : `${res.status} ${text}`);
  return doc;
}

function show(...nodes) { main.replaceChildren(...nodes); }
function failed(err) { return el('p', { className: 'error' }, String(err.message || err)); }
const hex8 = (n) => n.toString(16).toUpperCase().padStart(8, '0');

function factsTable(obj, skip) {
  const rows = [];
  for (const [k, v] of Object.entries(obj)) {
    if (skip && skip.includes(k)) continue;
    rows.push(el('tr', {}, el('th', {}, k), el('td', { className: 'mono' }, typeof v === 'object' ? JSON.stringify(v) : String(v))));
  }
  return el('table', {}, el('tbody', {}, rows));
}

function entryLink(c, id, ns, text) {
  return el('a', { href: url('/entry', { c, id: `0x${hex8(id)}`, namespace: ns }) }, text || hex8(id));
}

async function containers() {
  if (!containers.doc) containers.doc = await api('/api/containers');
  return containers.doc;
}

async function navigation() {
  const nav = document.getElementById('nav');
  const links = [el('a', { href: '/' }, 'Home'), el('a', { href: '/search' }, 'Search'), el('a', { href: '/diff' }, 'Diff')];
  try {
    if ((await containers()).stores.length) links.push(el('a', { href: '/history' }, 'History'));
  } catch (e) { /* the page itself reports it */ }
  nav.replaceChildren(...links);
}

// Home: every container with what meta shows, and every store.
async function home() {
  const doc = await containers();
  const cards = doc.containers.map((c) => {
    const body = el('div', { className: 'muted' }, 'Loading…');
    const card = el('div', { className: 'card' }, el('h2', {}, c.name), body,
      el('p', {}, el('a', { href: url('/entries', { c: c.index }) }, 'Entries'), ' · ',
        el('a', { href: url('/map', { c: c.index }) }, 'Map'), ' · ',
        el('a', { href: url('/search', { c: c.index }) }, 'Search')));
    if (c.database) {
      body.replaceChildren(el('span', {}, 'A database sql wrote: search only'));
      card.lastChild.replaceChildren(el('a', { href: url('/search', { c: c.index }) }, 'Search'));
    } else if (c.store === null) {
      api(`/api/containers/${c.index}/meta`).then((m) => body.replaceChildren(factsTable(m)), (e) => body.replaceChildren(failed(e)));
    } else {
      body.replaceChildren(el('span', {}, 'A version of store ', el('a', { href: url('/history', { s: c.store }) }, doc.stores[c.store].name)));
    }
    return card;
  });
  const stores = doc.stores.map((s) => el('div', { className: 'card' }, el('h2', {}, s.name),
    el('p', {}, `${s.labels.length} versions`), el('a', { href: url('/history', { s: s.index }) }, 'History')));
  show(el('h1', {}, 'Served'), el('div', { className: 'cards' }, cards, stores));
}

// Entries: one page of the table, filtered on the server.
async function entries() {
  const c = params.get('c') || '0';
  const q = { offset: params.get('offset') || 0, limit: params.get('limit') || 100, ids: params.get('ids'),
    type: params.get('type'), namespace: params.get('namespace') };
  const doc = await api(`/api/containers/${c}/entries`, q);
  const go = (changes) => { location.href = url('/entries', { c, ...q, ...changes }); };
  const idsInput = el('input', { name: 'ids', value: q.ids || '', placeholder: '0x06000000-0x06FFFFFF' });
  const nsInput = el('input', { name: 'namespace', value: q.namespace || '', placeholder: 'namespace' });
  const form = el('form', { className: 'filters', onsubmit: (e) => { e.preventDefault(); go({ ids: idsInput.value, namespace: nsInput.value, offset: 0 }); } },
    el('label', {}, 'IDs (as --ids)', idsInput), el('label', {}, 'Namespace', nsInput), el('button', { type: 'submit' }, 'Filter'));
  const facets = el('div', { className: 'facets' }, doc.types.map((t) => {
    const code = t.type.toString(16).toUpperCase().padStart(2, '0');
    const on = (q.type || '').toUpperCase() === code;
    return el('span', { className: on ? 'facet on' : 'facet', onclick: () => go({ type: on ? '' : code, offset: 0 }) },
      `${t.type_label} (${code}): ${t.entries}`);
  }));
  const rows = doc.entries.map((e) => el('tr', {},
    el('td', { className: 'mono' }, entryLink(c, e.id, e.namespace)), el('td', {}, e.namespace ?? ''),
    el('td', {}, `${e.type_label} (${e.type.toString(16).toUpperCase().padStart(2, '0')})`),
    el('td', { className: 'num' }, e.size), el('td', { className: 'num' }, e.stored_size ?? ''), el('td', {}, e.compressed ? 'yes' : 'no')));
  const first = doc.total ? doc.offset + 1 : 0;
  const last = Math.min(doc.offset + doc.limit, doc.total);
  const pager = el('div', { className: 'pager' },
    el('button', { disabled: doc.offset === 0 ? '' : null, onclick: () => go({ offset: Math.max(0, doc.offset - doc.limit) }) }, 'Previous'),
    el('span', {}, `${first}–${last} of ${doc.total}`),
    el('button', { disabled: last >= doc.total ? '' : null, onclick: () => go({ offset: doc.offset + doc.limit }) }, 'Next'));
  show(el('h1', {}, `Entries of ${(await containers()).containers[c].name}`), form, facets, pager,
    el('table', { id: 'entries' }, el('thead', {}, el('tr', {}, ['ID', 'Namespace', 'Type', 'Size', 'Stored size', 'Compressed'].map((h) => el('th', {}, h)))),
      el('tbody', {}, rows)), pager.cloneNode(true));
  // The cloned pager's buttons lose their listeners: the bottom one is only a summary.
  main.lastChild.querySelectorAll('button').forEach((b) => b.remove());
}

function hexDump(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const row = Array.from(bytes.slice(i, i + 16));
    const hex = row.map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = row.map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${i.toString(16).padStart(8, '0')}  ${hex.padEnd(48)}  ${text}`);
  }
  return el('pre', { className: 'hex' }, lines.join('\n'));
}

// One entry: info's facts, the first bytes, downloads, previews and the decoded record.
async function entry() {
  const c = params.get('c') || '0';
  const id = params.get('id');
  const ns = params.get('namespace') || undefined;
  const base = `/api/containers/${c}/entries/${encodeURIComponent(id)}`;
  const info = await api(base, { namespace: ns });
  const parts = [el('h1', {}, `Entry ${hex8(info.id)}`, info.namespace ? ` in ${info.namespace}` : ''), factsTable(info)];
  const nativeUrl = url(`${base}/native`, { namespace: ns });
  parts.push(el('p', {}, el('a', { href: url(`${base}/payload`, { namespace: ns }), id: 'download-payload' }, 'Download payload (export)'),
    ' · ', el('a', { href: url(`${base}/native`, { namespace: ns, download: 1 }), id: 'download-native' }, 'Download native form (extract)')));
  const preview = el('div', { id: 'preview' });
  const head = el('div', {});
  const record = el('div', { id: 'record' });
  parts.push(preview, record, el('h2', {}, 'First bytes'), head);
  show(...parts);

  fetch(url(`${base}/head`, { namespace: ns })).then(async (r) => {
    if (!r.ok) throw new Error((await r.json()).error);
    head.replaceChildren(hexDump(new Uint8Array(await r.arrayBuffer())));
  }).catch((e) => head.replaceChildren(failed(e)));

  const native = await fetch(nativeUrl, { method: 'HEAD' });
  const type = native.headers.get('Content-Type') || '';
  if (native.ok && type.startsWith('image/jpeg')) {
    preview.replaceChildren(el('h2', {}, 'Texture'), el('img', { src: nativeUrl, className: 'preview', id: 'texture', alt: `texture ${hex8(info.id)}` }));
  } else if (native.ok && type.startsWith('audio/wav')) {
    preview.replaceChildren(el('h2', {}, 'Sound'), el('audio', { src: nativeUrl, controls: '', preload: 'auto', id: 'sound' }));
  }

  const kind = await api(`${base}/record`, { namespace: ns });
  if (!kind.record) return;
  try {
    if (kind.record === 'SpellTable') record.replaceChildren(await spellTable(c, ns));
    else if (kind.record === 'WeenieTable') record.replaceChildren(await weenie(c, id, ns));
    else record.replaceChildren(await landblock(c, id, ns));
  } catch (e) {
    record.replaceChildren(el('h2', {}, 'Record'), failed(e));
  }
}

// The spell table as spell-export gives it: sortable columns, a text filter, school and category facets.
async function spellTable(c, ns) {
  const doc = await api(`/api/containers/${c}/spells`, { namespace: ns });
  // spell-export keys the spells by ID and names its fields in order.
  const spells = Object.entries(doc.spells || {}).map(([id, s]) => ({ id: Number(id), ...s }));
  const fields = ['id', ...(doc.fields || [])];
  const state = { sort: fields.includes('id') ? 'id' : fields[0], up: true, text: '', school: '', category: '' };
  const tbody = el('tbody', {});
  const count = el('span', { className: 'muted' });
  const facetRow = (name) => {
    const values = [...new Set(spells.map((s) => s[name]).filter((v) => v !== undefined))].sort((a, b) => (a > b ? 1 : a < b ? -1 : 0));
    return el('div', { className: 'facets', id: `${name}-facets` }, el('span', { className: 'muted' }, `${name}:`), values.map((v) => {
      const facet = el('span', { className: 'facet', onclick: () => {
        state[name] = state[name] === String(v) ? '' : String(v);
        facet.parentNode.querySelectorAll('.facet').forEach((f) => f.classList.remove('on'));
        if (state[name]) facet.classList.add('on');
        render();
      } }, `${v} (${spells.filter((s) => s[name] === v).length})`);
      return facet;
    }));
  };
  const headers = fields.map((f) => el('th', { className: 'sortable', onclick: () => {
    state.up = state.sort === f ? !state.up : true;
    state.sort = f;
    render();
  } }, f));
  function render() {
    const text = state.text.toLowerCase();
    const shown = spells.filter((s) => (!state.school || String(s.school) === state.school)
      && (!state.category || String(s.category) === state.category)
      && (!text || Object.values(s).some((v) => String(v).toLowerCase().includes(text))));
    shown.sort((a, b) => {
      const x = a[state.sort], y = b[state.sort];
      const r = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
      return state.up ? r : -r;
    });
    tbody.replaceChildren(...shown.map((s) => el('tr', {}, fields.map((f) => el('td', { className: typeof s[f] === 'number' ? 'num' : '' },
      typeof s[f] === 'object' ? JSON.stringify(s[f]) : String(s[f]))))));
    count.textContent = `${shown.length} of ${spells.length} spells`;
  }
  const filter = el('input', { placeholder: 'filter', id: 'spell-filter', oninput: (e) => { state.text = e.target.value; render(); } });
  render();
  return el('div', {}, el('h2', {}, 'Spell table'), el('div', { className: 'filters' }, filter, ' ', count),
    fields.includes('school') ? facetRow('school') : null, fields.includes('category') ? facetRow('category') : null,
    el('table', { id: 'spells' }, el('thead', {}, el('tr', {}, headers)), tbody));
}

async function weenie(c, id, ns) {
  const doc = await api(`/api/containers/${c}/weenie/${encodeURIComponent(id)}`, { namespace: ns });
  const out = [el('h2', {}, 'Weenie')];
  if (!doc.decoded) return el('div', {}, out, failed(new Error(doc.error)));
  const props = doc.properties || {};
  const rest = { ...doc };
  delete rest.properties;
  out.push(factsTable(rest));
  for (const [group, values] of Object.entries(props)) {
    out.push(el('h2', {}, `Properties: ${group}`));
    const rows = Array.isArray(values)
      ? values.map((p) => el('tr', {}, Object.values(p).map((v) => el('td', { className: 'mono' }, typeof v === 'object' ? JSON.stringify(v) : String(v)))))
      : Object.entries(values).map(([k, v]) => el('tr', {}, el('th', {}, k), el('td', { className: 'mono' }, typeof v === 'object' ? JSON.stringify(v) : String(v))));
    out.push(el('table', { className: 'weenie-properties' }, el('tbody', {}, rows)));
  }
  return el('div', {}, out);
}

async function landblock(c, id, ns) {
  const doc = await api(`/api/containers/${c}/landblock/${encodeURIComponent(id)}`, { namespace: ns });
  const picture = url(`/api/containers/${c}/landblock/${encodeURIComponent(id)}/picture`, { namespace: ns, scale: 16 });
  const out = [el('h2', {}, 'Landblock'), el('img', { src: picture, className: 'preview', id: 'heightmap', alt: 'heightmap' })];
  const rest = { ...doc };
  const buildings = (doc.static_objects && doc.static_objects.buildings) || doc.buildings || [];
  out.push(factsTable(rest, ['heightmap', 'terrain', 'height', 'static_objects', 'buildings']));
  out.push(el('h2', {}, `Buildings: ${buildings.length}`));
  if (buildings.length) {
    out.push(el('table', { id: 'buildings' }, el('tbody', {}, buildings.map((b) => el('tr', {}, Object.entries(b).map(([k, v]) =>
      el('td', { className: 'mono' }, `${k}: ${typeof v === 'object' ? JSON.stringify(v) : String(v)}`)))))));
  }
  return el('div', {}, out);
}

// Map: Leaflet over tiles the server draws with map's renderer; a click opens that landblock.
async function map() {
  const c = params.get('c') || '0';
  const m = await api(`/api/containers/${c}/map`);
  const box = el('div', { id: 'map' });
  show(el('h1', {}, `Map of ${(await containers()).containers[c].name}`),
    el('p', { className: 'muted' }, `${m.landblocks} landblocks, ${m.buildings} buildings, ${m.left_out} left out. Click a landblock to open it.`), box);
  // Zoom 0 is the picture at scale 1: one pixel a vertex, 8 a landblock.
  const leaflet = L.map(box, { crs: L.CRS.Simple, minZoom: -3, maxZoom: m.max_zoom + 2, attributionControl: false });
  const bounds = L.latLngBounds([[-m.height, 0], [0, m.width]]);
  L.tileLayer(`/api/containers/${c}/map/{z}/{x}/{y}`, { tileSize: m.tile_size, minNativeZoom: 0, maxNativeZoom: m.max_zoom,
    bounds, noWrap: true }).addTo(leaflet);
  leaflet.fitBounds(bounds);
  leaflet.on('click', (e) => {
    const px = Math.floor(e.latlng.lng), py = Math.floor(-e.latlng.lat);
    if (px < 0 || py < 0 || px >= m.width || py >= m.height) return;
    const x = m.west + Math.min(Math.floor(px / 8), m.east - m.west);
    const y = m.north - Math.min(Math.floor(py / 8), m.north - m.south);
    const cell = ((x << 24) | (y << 16) | 0xFFFF) >>> 0;
    location.href = url('/entry', { c, id: `0x${hex8(cell)}` });
  });
}

// Search: the full-text search over a container's decoded records.
async function search() {
  const doc = await containers();
  const c = params.get('c') || '0';
  const qText = params.get('q') || '';
  const select = el('select', { name: 'c' }, doc.containers.map((x) => el('option', { value: x.index, selected: String(x.index) === c ? '' : null }, x.name)));
  const input = el('input', { name: 'q', value: qText, placeholder: 'words, "phrases", prefix*', id: 'search-query' });
  const form = el('form', { className: 'filters', action: '/search' }, el('label', {}, 'Container', select), el('label', {}, 'Query', input),
    el('button', { type: 'submit' }, 'Search'));
  const results = el('div', { id: 'results' });
  show(el('h1', {}, 'Search'), form, results);
  if (!qText) return;
  results.replaceChildren(el('p', { className: 'muted' }, 'Searching (the first search of a container indexes it)…'));
  try {
    const hits = await api(`/api/containers/${c}/search`, { q: qText, limit: 100 });
    results.replaceChildren(el('p', {}, `${hits.hits.length} hits`), el('table', {}, el('tbody', {}, hits.hits.map((h) =>
      el('tr', {}, el('td', {}, h.kind), el('td', { className: 'mono' }, entryLink(c, h.id)), el('td', {}, h.field), el('td', {}, h.snippet))))));
  } catch (e) {
    results.replaceChildren(failed(e));
  }
}

// diff --records' changes as lines, as its text report words them: "spell 6 name: a -> b".
function recordLines(records) {
  if (!records) return null;
  const show = (v) => JSON.stringify(v);
  const noun = { weenie_table: 'weenie', spell_table: 'spell' }[records.kind] || '';
  const lines = [];
  const walk = (rec, prefix) => {
    for (const [k, v] of Object.entries(rec)) {
      if (!Array.isArray(v) || !v.length) continue;
      const what = k.replace(/_?(added|removed|changed)$/, '').replace(/s$/, '') || noun;
      if (k === 'fields') {
        for (const f of v) lines.push(`${prefix}${f.field}: ${'old' in f ? show(f.old) : ''}${'old' in f && 'new' in f ? ' -> ' : ''}${'new' in f ? show(f.new) : ''}`);
      } else if (k === 'properties') {
        for (const p of v) lines.push(`${prefix}${p.key_set} ${p.code}${p.change === 'changed' ? '' : ` ${p.change}`}: ${'old' in p ? show(p.old) : ''}${'old' in p && 'new' in p ? ' -> ' : ''}${'new' in p ? show(p.new) : ''}`);
      } else if (/(added|removed)$/.test(k) && typeof v[0] !== 'object') {
        for (const x of v) lines.push(`${prefix}${what} ${x} ${k.endsWith('added') ? 'added' : 'removed'}`);
      } else if (typeof v[0] === 'object') {
        for (const item of v) walk(item, `${prefix}${what} ${item.id ?? item.key ?? ''} `.replace(/^ +/, ''));
      } else {
        lines.push(`${prefix}${k}: ${show(v)}`);
      }
    }
  };
  walk(records, '');
  return el('pre', { className: 'records' }, lines.join('\n'));
}

// Diff: two served containers, entry by entry, with the record-level changes.
async function diff() {
  const doc = await containers();
  const a = params.get('old'), b = params.get('new');
  const pick = (name, value) => el('select', { name }, doc.containers.map((x) => el('option', { value: x.index, selected: String(x.index) === value ? '' : null }, x.name)));
  const form = el('form', { className: 'filters', action: '/diff' }, el('label', {}, 'Old', pick('old', a || '0')),
    el('label', {}, 'New', pick('new', b || String(Math.min(1, doc.containers.length - 1)))), el('button', { type: 'submit' }, 'Compare'));
  const out = el('div', { id: 'diff' });
  show(el('h1', {}, 'Diff'), form, out);
  if (a === null || b === null) return;
  out.replaceChildren(el('p', { className: 'muted' }, 'Comparing…'));
  try {
    const d = await api('/api/diff', { old: a, new: b, records: 1 });
    const parts = [el('p', {}, `${d.added.length} added, ${d.removed.length} removed, ${d.changed.length} changed, ${d.unchanged} unchanged, ${d.damaged.length} damaged`)];
    for (const change of ['added', 'removed', 'changed', 'damaged']) {
      if (!d[change].length) continue;
      parts.push(el('h2', { className: change }, change));
      parts.push(el('table', {}, el('tbody', {}, d[change].map((e) => el('tr', {},
        // Each side that holds the entry.
        el('td', { className: 'mono' }, change !== 'added' ? entryLink(a, e.id, e.namespace, `old ${hex8(e.id)}`) : null, ' ',
          change !== 'removed' ? entryLink(b, e.id, e.namespace, `new ${hex8(e.id)}`) : null),
        el('td', {}, e.type_label), el('td', { className: 'num' }, e.old_size ?? ''), el('td', { className: 'num' }, e.new_size ?? ''),
        el('td', {}, e.old_error || e.new_error || '', recordLines(e.records)))))));
    }
    out.replaceChildren(...parts);
  } catch (e) {
    out.replaceChildren(failed(e));
  }
}

// History: a store's versions as store log gives them, and one entry's history.
async function history() {
  const doc = await containers();
  const s = params.get('s') || '0';
  const store = doc.stores[s];
  if (!store) { show(el('h1', {}, 'History'), el('p', {}, 'No store is served.')); return; }
  const log = await api(`/api/stores/${s}/log`);
  const versionIndex = (label) => doc.containers.findIndex((x) => x.store === Number(s) && x.name === `${store.name}@${label}`);
  const rows = log.versions.map((v, i) => {
    const here = versionIndex(v.label);
    const before = i > 0 ? versionIndex(log.versions[i - 1].label) : -1;
    return el('tr', {}, el('td', {}, el('a', { href: url('/entries', { c: here }) }, v.label)), el('td', {}, v.source_name), el('td', {}, v.kind),
      el('td', { className: 'num' }, v.entries), el('td', { className: 'num' }, v.added), el('td', { className: 'num' }, v.removed),
      el('td', { className: 'num' }, v.changed), el('td', {}, v.added_at),
      el('td', {}, before >= 0 ? el('a', { href: url('/diff', { old: before, new: here }) }, 'diff with previous') : ''));
  });
  const idInput = el('input', { name: 'id', value: params.get('id') || '', placeholder: '0x0E00000E' });
  const nsInput = el('input', { name: 'namespace', value: params.get('namespace') || '', placeholder: 'namespace' });
  const form = el('form', { className: 'filters', action: '/history' }, el('input', { type: 'hidden', name: 's', value: s }),
    el('label', {}, 'Entry ID', idInput), el('label', {}, 'Namespace', nsInput), el('button', { type: 'submit' }, 'History'));
  const entryOut = el('div', { id: 'entry-history' });
  show(el('h1', {}, `History of ${store.name}`),
    el('table', { id: 'versions' }, el('thead', {}, el('tr', {}, ['Version', 'Source', 'Kind', 'Entries', 'Added', 'Removed', 'Changed', 'Added at', ''].map((h) => el('th', {}, h)))),
      el('tbody', {}, rows)), el('h2', {}, 'One entry'), form, entryOut);
  const id = params.get('id');
  if (!id) return;
  try {
    const h = await api(`/api/stores/${s}/history/${encodeURIComponent(id)}`, { namespace: params.get('namespace') });
    entryOut.replaceChildren(el('table', {}, el('tbody', {}, h.versions.map((v, i) => {
      const here = versionIndex(v.label);
      const prev = i > 0 ? versionIndex(h.versions[i - 1].label) : -1;
      return el('tr', {}, el('td', {}, v.label), el('td', {}, v.change), el('td', {}, v.type_label ?? ''), el('td', { className: 'num' }, v.size ?? ''),
        el('td', { className: 'mono' }, v.sha256 ?? ''),
        el('td', {}, v.type !== undefined ? entryLink(here, h.id, h.namespace, 'open') : '', ' ',
          prev >= 0 ? el('a', { href: url('/diff', { old: prev, new: here }) }, 'diff') : ''));
    }))));
  } catch (e) {
    entryOut.replaceChildren(failed(e));
  }
}

const pages = { '/': home, '/entries': entries, '/entry': entry, '/map': map, '/search': search, '/diff': diff, '/history': history };

navigation();
(pages[location.pathname] || home)().catch((e) => show(failed(e)));
