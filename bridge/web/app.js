// KORVALdesk web page: the overview of every group, a device with its day's
// chart and events, and the events list. Everything comes from the bridge's
// JSON API; changes arrive on the live stream (Server-Sent Events) and, when
// the stream cannot be opened, by polling the status with its ETag. Names and
// texts from the data root are only ever set as text, never as markup.
'use strict';

const api = {
  status: '/api/v1/status',
  texts: '/api/v1/texts',
  events: '/api/v1/events',
  history: '/api/v1/history/',
  stream: '/api/v1/stream',
};

const page = {
  texts: {},
  status: null,         // the last status document
  receivedAt: 0,        // when it came (ms, the page's clock)
  etag: null,           // of the last status, for polling
  source: null,         // the EventSource
  polling: null,        // interval id while polling
  streamOpen: false,
  // The bridge's time of the last message on the stream: when the stream
  // ends (it lasts at most ten minutes) and opens anew, the events recorded
  // since are asked for, so that none is missed.
  streamTime: null,
  lostAt: null,
  seenEvents: new Set(),
  route: { view: 'overview' },
};

const valueColumns = [
  ['inputVoltage', 'Dsp14'], ['outputVoltage', 'Dsp15'], ['load', 'Dsp16'],
  ['charge', 'Dsp17'], ['runtime', 'Dsp18'], ['temperature', 'Dsp19'],
  ['inputFrequency', 'Dsp20'],
];

function t(key, ...args) {
  let text = page.texts[key] || '';
  args.forEach((a, i) => { text = text.split('%' + (i + 1)).join(String(a)); });
  return text;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function deviceKey(d) {
  return d.group + '-' + d.address;
}

async function getJson(url) {
  const reply = await fetch(url, { cache: 'no-store' });
  if (!reply.ok && reply.status !== 503) throw new Error(url + ': ' + reply.status);
  return reply.json();
}

// ---- connection state ----

function showConnection(state) {
  const c = document.getElementById('connection');
  c.classList.toggle('lost', state === 'lost');
  c.textContent = state === 'live' ? t('Web3') : state === 'polling' ? t('Web4') : t('Web5');
  c.dataset.state = state;
}

function startPolling() {
  if (page.polling !== null) return;
  showConnection('polling');
  page.polling = setInterval(poll, 1000);
}

function stopPolling() {
  if (page.polling === null) return;
  clearInterval(page.polling);
  page.polling = null;
}

async function poll() {
  try {
    const headers = page.etag ? { 'If-None-Match': page.etag } : {};
    const reply = await fetch(api.status, { cache: 'no-store', headers });
    if (reply.status === 304) {
      showConnection(page.streamOpen ? 'live' : 'polling');
      return;
    }
    if (!reply.ok) throw new Error('status ' + reply.status);
    page.etag = reply.headers.get('ETag');
    takeStatus(await reply.json());
    showConnection(page.streamOpen ? 'live' : 'polling');
  } catch (e) {
    showConnection('lost');
  }
}

function openStream() {
  if (typeof EventSource === 'undefined') {
    startPolling();
    return;
  }
  const source = new EventSource(api.stream);
  page.source = source;
  // A stream that does not open soon (every connection of the browser to this
  // host is taken, or the bridge refuses more) leaves the page to polling.
  const fallback = setTimeout(() => { if (!page.streamOpen) startPolling(); }, 3000);
  source.onopen = () => {
    clearTimeout(fallback);
    page.streamOpen = true;
    stopPolling();
    showConnection('live');
    if (page.lostAt) {
      const since = page.lostAt;
      page.lostAt = null;
      catchUp(since);
    }
  };
  source.onerror = () => {
    if (page.streamOpen && page.streamTime) page.lostAt = page.streamTime;
    page.streamOpen = false;
    if (source.readyState === EventSource.CLOSED) page.source = null;
    startPolling();
  };
  source.addEventListener('status', (m) => {
    const status = JSON.parse(m.data);
    page.streamTime = status.time;
    takeStatus(status);
  });
  source.addEventListener('device', (m) => takeDevice(JSON.parse(m.data)));
  source.addEventListener('journal', (m) => {
    const event = JSON.parse(m.data);
    if (event.time > (page.streamTime || '')) page.streamTime = event.time;
    takeEvent(event);
  });
  source.addEventListener('heartbeat', (m) => {
    page.streamTime = JSON.parse(m.data).time;
    showConnection('live');
  });
}

// The events recorded while the stream was away, oldest first; one already
// shown is not shown twice.
async function catchUp(since) {
  try {
    const reply = await getJson(api.events + '?since=' + encodeURIComponent(since) + '&limit=1000');
    for (const e of reply.events.slice().reverse()) takeEvent(e);
  } catch (e) {
    // The next stream message or a reload brings the page up to date.
  }
}

function eventKey(e) {
  return [e.time, e.group, e.device, e.code, e.text].join('|');
}

// ---- the data ----

function takeStatus(status) {
  page.status = status;
  page.receivedAt = Date.now();
  render();
}

function takeDevice(device) {
  if (!page.status) return;
  for (const group of page.status.groups) {
    const i = group.devices.findIndex((d) => d.group === device.group && d.number === device.number);
    if (i >= 0) {
      // The age came with the message: count it from now.
      device.receivedAt = Date.now();
      group.devices[i] = device;
    }
  }
  render();
}

function takeEvent(event) {
  const key = eventKey(event);
  if (page.seenEvents.has(key)) return;
  page.seenEvents.add(key);
  if (page.seenEvents.size > 5000) page.seenEvents = new Set([key]);
  if (page.route.view === 'events' && eventMatchesFilters(event)) {
    const list = document.getElementById('event-list');
    list.insertBefore(eventRow(event, true), list.firstChild);
    document.getElementById('no-events').hidden = true;
  }
  if (page.route.view === 'device' && event.group === page.route.group &&
      event.address === page.route.address) {
    const list = document.getElementById('device-events');
    list.insertBefore(eventRow(event, false), list.firstChild);
  }
}

function findDevice(group, address) {
  if (!page.status) return null;
  for (const g of page.status.groups) {
    for (const d of g.devices) if (d.group === group && d.address === address) return d;
  }
  return null;
}

function ageText(d) {
  if (d.lastReplyAgeSeconds === null || d.lastReplyAgeSeconds === undefined) {
    return d.hasData || d.state === 'linkLost' ? t('Dsp45') : '';
  }
  const since = d.receivedAt || page.receivedAt;
  const seconds = d.lastReplyAgeSeconds + Math.max(0, Math.round((Date.now() - since) / 1000));
  return t('Dsp46', seconds);
}

function stateBadge(node, d) {
  node.className = 'state state-' + d.state;
  node.textContent = d.stateText || d.state;
  node.style.backgroundColor = d.colour;
  node.dataset.state = d.state;
}

// ---- the overview ----

function renderOverview() {
  const groups = document.getElementById('groups');
  clear(groups);
  const status = page.status;
  document.getElementById('no-groups').hidden = !(status && status.groups.length === 0);
  if (!status) return;
  for (const g of status.groups) {
    const box = el('div', 'group');
    box.id = 'group-' + g.group;
    if (g.displayFile !== 'fresh') box.classList.add('stale');
    box.appendChild(el('h2', '', g.displayFile === 'fresh' ? t('Dsp47', g.group) : t('Dsp48', g.group)));
    const table = el('table', 'devices');
    const head = el('tr');
    const titles = [['Dsp10', ''], ['Dsp11', ''], ['Dsp13', '']]
      .concat(valueColumns.map(([, key]) => [key, 'number'])).concat([['Dsp22', '']]);
    for (const [key, cls] of titles) head.appendChild(el('th', cls, t(key)));
    const thead = el('thead');
    thead.appendChild(head);
    table.appendChild(thead);
    const body = el('tbody');
    // The worst state first, then in the order of the lists.
    const devices = g.devices.slice().sort((a, b) => a.severity - b.severity || a.number - b.number);
    for (const d of devices) body.appendChild(deviceRow(d));
    table.appendChild(body);
    box.appendChild(table);
    groups.appendChild(box);
  }
}

function deviceRow(d) {
  const row = el('tr', 'device');
  row.id = 'row-' + deviceKey(d);
  row.dataset.state = d.state;
  const cell = (text, label, cls) => {
    const c = el('td', cls || '', text);
    c.setAttribute('data-label', label);
    row.appendChild(c);
    return c;
  };
  const nameCell = cell('', t('Dsp10'));
  const link = el('a', '', d.name);
  link.href = '#/device/' + d.group + '/' + encodeURIComponent(d.address);
  nameCell.appendChild(link);
  cell(d.address, t('Dsp11'));
  const stateCell = cell('', t('Dsp13'));
  const badge = el('span');
  stateBadge(badge, d);
  stateCell.appendChild(badge);
  for (const [field, key] of valueColumns) {
    const v = d.values ? d.values[field] : null;
    cell(v === null || v === undefined ? '' : v, t(key), 'number');
  }
  cell(ageText(d), t('Dsp22'), 'age');
  row.addEventListener('click', (e) => {
    if (e.target.tagName !== 'A') location.hash = link.getAttribute('href');
  });
  return row;
}

// ---- one device ----

function renderDevice() {
  const { group, address } = page.route;
  const d = findDevice(group, address);
  const name = document.getElementById('device-name');
  name.textContent = d ? d.name : address;
  const state = document.getElementById('device-state');
  if (d) stateBadge(state, d); else state.textContent = '';
  document.getElementById('device-where').textContent =
    t('Dsp47', group) + ', ' + address + (d ? ', ' + d.kindText : '');
  const values = document.getElementById('device-values');
  clear(values);
  if (!d) return;
  const pairs = valueColumns.map(([field, key]) => [t(key), d.values ? d.values[field] : null]);
  pairs.push([t('Dsp21'), d.batteryDate]);
  pairs.push([t('Dsp22'), ageText(d)]);
  for (const [label, value] of pairs) {
    const item = el('div');
    item.appendChild(el('dt', '', label));
    item.appendChild(el('dd', '', value === null || value === undefined || value === '' ? '–' : value));
    values.appendChild(item);
  }
}

function today() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' + pad(now.getDate());
}

async function loadHistory() {
  const { group, address, day } = page.route;
  const url = api.history + group + '/' + encodeURIComponent(address) + '?day=' + day;
  const note = document.getElementById('history-note');
  try {
    const h = await getJson(url);
    if (h.error) throw new Error(h.error);
    note.hidden = h.rows > 0;
    note.textContent = h.log === 'loggingOff' ? t('Dsp60') : t('Dsp61');
    const seconds = h.columns.time.map((time) => {
      const [hh, mm, ss] = time.substring(11, 19).split(':').map(Number);
      return hh * 3600 + mm * 60 + ss;
    });
    drawChart('volts', seconds, [
      ['inputVoltage', t('Dsp14'), h.columns.inputVoltage],
      ['outputVoltage', t('Dsp15'), h.columns.outputVoltage],
    ]);
    drawChart('percent', seconds, [
      ['load', t('Dsp16'), h.columns.load],
      ['charge', t('Dsp17'), h.columns.charge],
      ['temperature', t('Dsp19'), h.columns.temperature],
    ]);
  } catch (e) {
    note.hidden = false;
    note.textContent = String(e.message || e);
  }
}

const svgNs = 'http://www.w3.org/2000/svg';

function svg(tag, attributes, text) {
  const e = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// A line chart of one day's samples: x over the hours that hold samples
// (at least ten minutes), y over the values shown.
function drawChart(name, seconds, series) {
  const chart = document.getElementById('chart-' + name);
  const legend = document.getElementById('legend-' + name);
  clear(chart);
  clear(legend);
  const W = 600, H = 220, left = 40, right = 14, top = 10, bottom = 24;
  let low = Infinity, high = -Infinity;
  for (const [, , values] of series) {
    for (const v of values) { low = Math.min(low, v); high = Math.max(high, v); }
  }
  if (!isFinite(low)) { low = 0; high = 100; }
  if (high - low < 10) { low = Math.max(0, low - 5); high = low + 10; }
  let first = seconds.length ? seconds[0] : 0;
  let last = seconds.length ? seconds[seconds.length - 1] : 86400;
  if (last - first < 600) {
    first = Math.max(0, first - 300);
    last = Math.min(86400, first + 600);
  }
  const x = (s) => left + ((s - first) / (last - first)) * (W - left - right);
  const y = (v) => top + (1 - (v - low) / (high - low)) * (H - top - bottom);
  chart.appendChild(svg('line', { class: 'axis', x1: left, y1: H - bottom, x2: W - right, y2: H - bottom }));
  chart.appendChild(svg('line', { class: 'axis', x1: left, y1: top, x2: left, y2: H - bottom }));
  const pad = (n) => String(n).padStart(2, '0');
  for (let i = 0; i <= 4; ++i) {
    const s = first + ((last - first) * i) / 4;
    const label = pad(Math.floor(s / 3600) % 24) + ':' + pad(Math.floor(s / 60) % 60);
    chart.appendChild(svg('text', { class: 'label', x: Math.min(x(s) - 14, W - 34), y: H - 6 }, label));
  }
  chart.appendChild(svg('text', { class: 'label', x: 2, y: top + 10 }, String(high)));
  chart.appendChild(svg('text', { class: 'label', x: 2, y: H - bottom }, String(low)));
  series.forEach(([field, label, values], i) => {
    const points = values.map((v, k) => x(seconds[k]).toFixed(1) + ',' + y(v).toFixed(1)).join(' ');
    const line = svg('polyline', { class: 's' + i, points });
    line.dataset.series = field;
    line.dataset.points = String(values.length);
    chart.appendChild(line);
    legend.appendChild(el('li', 's' + i, label));
  });
}

async function loadDeviceEvents() {
  const { group, address } = page.route;
  const list = document.getElementById('device-events');
  clear(list);
  try {
    const reply = await getJson(api.events + '?group=' + group + '&device=' +
      encodeURIComponent(address) + '&limit=50');
    for (const e of reply.events) list.appendChild(eventRow(e, false));
    if (reply.events.length === 0) list.appendChild(emptyRow());
  } catch (e) {
    list.appendChild(emptyRow());
  }
}

function emptyRow() {
  const row = el('tr');
  row.appendChild(el('td', 'note', t('Web13')));
  return row;
}

// ---- events ----

function eventRow(e, withWhere) {
  const row = el('tr', 'event');
  row.appendChild(el('td', '', e.time.replace('T', ' ').substring(0, 19)));
  if (withWhere) {
    row.appendChild(el('td', '', e.group));
    row.appendChild(el('td', '', e.name + ' (' + e.address + ')'));
  }
  row.appendChild(el('td', '', e.text || ('#' + e.code)));
  return row;
}

function fillFilters() {
  const groupSelect = document.getElementById('filter-group');
  const deviceSelect = document.getElementById('filter-device');
  const keepGroup = groupSelect.value;
  const keepDevice = deviceSelect.value;
  clear(groupSelect);
  groupSelect.appendChild(new Option(t('Web10'), ''));
  const groups = page.status ? page.status.groups : [];
  for (const g of groups) groupSelect.appendChild(new Option(String(g.group), String(g.group)));
  groupSelect.value = keepGroup;
  if (groupSelect.value !== keepGroup) groupSelect.value = '';
  clear(deviceSelect);
  deviceSelect.appendChild(new Option(t('Dsp54'), ''));
  for (const g of groups) {
    if (groupSelect.value && String(g.group) !== groupSelect.value) continue;
    for (const d of g.devices) {
      deviceSelect.appendChild(new Option(d.name + ' (' + d.address + ')', d.address));
    }
  }
  deviceSelect.value = keepDevice;
  if (deviceSelect.value !== keepDevice) deviceSelect.value = '';
}

function eventMatchesFilters(e) {
  const group = document.getElementById('filter-group').value;
  const device = document.getElementById('filter-device').value;
  return (!group || String(e.group) === group) && (!device || e.address === device);
}

async function loadEvents() {
  const params = new URLSearchParams();
  const group = document.getElementById('filter-group').value;
  const device = document.getElementById('filter-device').value;
  const since = document.getElementById('filter-since').value;
  const limit = document.getElementById('filter-limit').value;
  if (group) params.set('group', group);
  if (device) params.set('device', device);
  if (since) params.set('since', since);
  if (limit) params.set('limit', limit);
  const list = document.getElementById('event-list');
  try {
    const reply = await getJson(api.events + '?' + params.toString());
    clear(list);
    for (const e of reply.events) list.appendChild(eventRow(e, true));
    document.getElementById('no-events').hidden = reply.events.length > 0;
  } catch (e) {
    clear(list);
    document.getElementById('no-events').hidden = false;
  }
}

// ---- routes: #/, #/device/GROUP/ADDRESS[?day=YYYY-MM-DD], #/events ----

function readRoute() {
  const hash = location.hash.replace(/^#/, '') || '/';
  const [path, query] = hash.split('?');
  const parts = path.split('/').filter(Boolean);
  if (parts[0] === 'device' && parts.length === 3) {
    const day = new URLSearchParams(query || '').get('day');
    return { view: 'device', group: Number(parts[1]), address: decodeURIComponent(parts[2]),
      day: /^\d{4}-\d{2}-\d{2}$/.test(day || '') ? day : today() };
  }
  if (parts[0] === 'events') return { view: 'events' };
  return { view: 'overview' };
}

function showRoute() {
  page.route = readRoute();
  const view = page.route.view;
  document.getElementById('overview-view').hidden = view !== 'overview';
  document.getElementById('device-view').hidden = view !== 'device';
  document.getElementById('events-view').hidden = view !== 'events';
  document.getElementById('nav-overview').classList.toggle('current', view === 'overview');
  document.getElementById('nav-events').classList.toggle('current', view === 'events');
  render();
  if (view === 'device') {
    document.getElementById('day').value = page.route.day;
    loadHistory();
    loadDeviceEvents();
  }
  if (view === 'events') {
    fillFilters();
    loadEvents();
  }
}

function render() {
  if (page.route.view === 'overview') renderOverview();
  if (page.route.view === 'device') renderDevice();
  if (page.route.view === 'events') fillFilters();
}

// The ages move on between messages.
function tick() {
  for (const cell of document.querySelectorAll('tr.device td.age')) {
    const row = cell.parentElement;
    const [group, ...rest] = row.id.substring(4).split('-');
    const d = findDevice(Number(group), rest.join('-'));
    if (d) cell.textContent = ageText(d);
  }
  if (page.route.view === 'device') {
    renderDevice();
    // Today's log grows: its chart is drawn anew every half minute.
    page.historyTicks = (page.historyTicks || 0) + 1;
    if (page.historyTicks % 30 === 0 && page.route.day === today()) loadHistory();
  }
}

async function start() {
  try {
    const reply = await getJson(api.texts);
    page.texts = reply.texts;
    document.documentElement.lang = reply.language === 'English' ? 'en' : '';
  } catch (e) {
    page.texts = {};
  }
  for (const node of document.querySelectorAll('[data-text]')) {
    const text = t(node.dataset.text);
    if (text) node.textContent = text;
  }
  document.title = t('Web0') || document.title;
  window.addEventListener('hashchange', showRoute);
  document.getElementById('day').addEventListener('change', (e) => {
    const { group, address } = page.route;
    if (e.target.value) {
      location.hash = '#/device/' + group + '/' + encodeURIComponent(address) + '?day=' + e.target.value;
    }
  });
  document.getElementById('event-filters').addEventListener('submit', (e) => {
    e.preventDefault();
    loadEvents();
  });
  document.getElementById('filter-group').addEventListener('change', fillFilters);
  showRoute();
  try {
    const reply = await fetch(api.status, { cache: 'no-store' });
    page.etag = reply.headers.get('ETag');
    takeStatus(await reply.json());
  } catch (e) {
    showConnection('lost');
  }
  openStream();
  setInterval(tick, 1000);
}

document.addEventListener('DOMContentLoaded', start);
