// The console page: loads the tables from /api/, then applies the live
// updates the server pushes on /api/events. Every entry carries a version
// (tags) or sequence (frames), so a snapshot and the stream may overlap.
'use strict';

const tags = new Map();      // name -> last tag object shown
const frameRows = [];        // newest first
const MAX_FRAMES = 200;
let frameLine = '';
let lastFrameSeq = 0;
let stream = null;

const $ = (selector) => document.querySelector(selector);

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  return td;
}

async function getJson(path) {
  const response = await fetch(path, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(path + ': ' + response.status);
  return response.json();
}

function showValue(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number' && !Number.isInteger(value)) return String(Math.round(value * 1e6) / 1e6);
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

// ---------------------------------------------------------------- tags

function tagRow(tag) {
  let row = document.querySelector(`#tags tr[data-tag="${CSS.escape(tag.name)}"]`);
  if (row) return row;
  row = $('#tags tbody').insertRow();
  row.dataset.tag = tag.name;
  cell(row, tag.name, 'mono');
  cell(row, tag.line);
  cell(row, tag.address, 'mono');
  cell(row, tag.type);
  cell(row, '', 'num value');
  cell(row, '', 'quality');
  cell(row, '', 'ts');
  cell(row, '', 'error');
  const write = row.insertCell();
  if (tag.writable) write.appendChild(writeForm(tag));
  return row;
}

function applyTag(tag) {
  const shown = tags.get(tag.name);
  if (shown && shown.version >= tag.version) return;
  const row = tagRow(tag);
  const valueCell = row.querySelector('.value');
  const text = showValue(tag.value);
  if (shown && valueCell.textContent !== text) {
    valueCell.classList.remove('changed');
    void valueCell.offsetWidth;  // restarts the animation
    valueCell.classList.add('changed');
  }
  valueCell.textContent = text;
  const quality = row.querySelector('.quality');
  quality.textContent = tag.quality;
  quality.className = 'quality ' + tag.quality;
  row.classList.toggle('bad', tag.quality === 'bad');
  row.querySelector('.ts').textContent = tag.ts ? tag.ts.replace('T', ' ').replace('Z', '') : '';
  row.querySelector('.error').textContent = tag.error || '';
  tags.set(tag.name, tag);
}

function writeForm(tag) {
  const form = document.createElement('form');
  form.className = 'write';
  const input = document.createElement('input');
  input.className = 'write-value';
  input.placeholder = tag.type === 'bool' ? 'true / false' : 'value';
  input.setAttribute('aria-label', 'new value for ' + tag.name);
  const button = document.createElement('button');
  button.className = 'write';
  button.textContent = 'write';
  const result = document.createElement('span');
  result.className = 'write-result';
  form.append(input, button, result);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const raw = input.value.trim();
    let value = raw;
    if (raw === 'true' || raw === 'false') value = raw === 'true';
    else if (raw !== '' && !Number.isNaN(Number(raw))) value = Number(raw);
    result.textContent = '…';
    result.className = 'write-result';
    try {
      const response = await fetch('/api/write', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ tag: tag.name, value }),
      });
      const body = await response.json();
      result.textContent = body.ok ? (body.result || 'ok') : body.error;
      result.className = 'write-result ' + (body.ok ? 'ok' : 'failed');
    } catch (error) {
      result.textContent = String(error);
      result.className = 'write-result failed';
    }
  });
  return form;
}

// ------------------------------------------------------ lines and groups

function driverText(driver) {
  if (!driver) return '';
  return Object.entries(driver).map(([k, v]) => `${k} ${v}`).join(', ');
}

function applyLines(lines) {
  const body = $('#lines tbody');
  body.textContent = '';
  for (const line of lines) {
    const row = body.insertRow();
    row.dataset.line = line.name;
    cell(row, line.name, 'mono');
    cell(row, line.port, 'mono');
    cell(row, line.state, line.state === 'connected' ? 'quality good' : 'quality bad');
    cell(row, line.requests, 'num requests');
    cell(row, line.failures, 'num failures' + (line.failures ? ' bad' : ''));
    cell(row, line.timeouts, 'num timeouts');
    cell(row, line.reconnects, 'num');
    const rtt = line.round_trip_ms;
    cell(row, `${rtt.last.toFixed(2)} / ${rtt.mean.toFixed(2)} / ${rtt.max.toFixed(2)}`, 'num');
    cell(row, driverText(line.driver));
    cell(row, line.last_error, 'error');
  }
  const select = $('#frame-line');
  const names = lines.map((line) => line.name);
  if (select.options.length !== names.length) {
    select.textContent = '';
    for (const name of names) select.add(new Option(name, name));
    if (!frameLine && names.length) {
      frameLine = names[0];
      connect();
    }
    select.value = frameLine;
  }
}

function applyStatus(status) {
  if (status.lines) applyLines(status.lines);
  const body = $('#groups tbody');
  body.textContent = '';
  for (const group of status.groups || []) {
    const row = body.insertRow();
    cell(row, group.name, 'mono');
    cell(row, group.interval_ms, 'num');
    cell(row, group.cycles, 'num');
    cell(row, group.skipped, 'num' + (group.skipped ? ' bad' : ''));
  }
  const mqtt = $('#mqtt');
  if (status.mqtt) {
    mqtt.textContent = `MQTT: ${status.mqtt.connected ? 'connected' : 'away'}, buffer ${status.mqtt.buffer_depth}, dropped ${status.mqtt.dropped_updates}`;
    mqtt.className = 'badge ' + (status.mqtt.connected ? 'on' : 'off');
  }
  $('#started').textContent = 'running since ' + status.started.replace('T', ' ').replace('Z', ' UTC');
}

// --------------------------------------------------------------- frames

function applyFrames(frames) {
  for (const frame of frames) {
    if (frame.seq <= lastFrameSeq) continue;
    lastFrameSeq = frame.seq;
    const d = frame.decoded || {};
    const row = document.createElement('tr');
    row.className = frame.event;
    cell(row, frame.time.slice(11, 23), 'mono');
    cell(row, frame.event);
    cell(row, d.framing);
    cell(row, d.cpu, 'num');
    cell(row, d.command);
    cell(row, d.area, 'mono');
    cell(row, d.address, 'num');
    cell(row, d.count, 'num');
    const detail = [d.result, d.data, d.problem && '(' + d.problem + ')'].filter(Boolean).join(' ');
    cell(row, detail, 'mono' + (d.problem || (d.result && d.result !== 'OK') ? ' bad' : ''));
    cell(row, frame.round_trip_ms === undefined ? '' : frame.round_trip_ms.toFixed(2), 'num');
    cell(row, frame.hex, 'bytes');
    frameRows.unshift(row);
    $('#frames tbody').prepend(row);
  }
  while (frameRows.length > MAX_FRAMES) frameRows.pop().remove();
}

async function loadFrames() {
  $('#frames tbody').textContent = '';
  frameRows.length = 0;
  lastFrameSeq = 0;
  if (!frameLine) return;
  const answer = await getJson('/api/frames?limit=' + MAX_FRAMES + '&line=' + encodeURIComponent(frameLine));
  applyFrames(answer.frames);
}

// ---------------------------------------------------------------- stream

async function loadSnapshot() {
  const [tagList, lines, status] = await Promise.all([getJson('/api/tags'), getJson('/api/lines'), getJson('/api/status')]);
  for (const tag of tagList) applyTag(tag);
  status.lines = lines;
  applyStatus(status);
  await loadFrames();
}

function setLive(on, text) {
  const live = $('#live');
  live.textContent = text;
  live.className = 'badge ' + (on ? 'on' : 'off');
}

function connect() {
  if (stream) stream.close();
  const url = '/api/events' + (frameLine ? '?line=' + encodeURIComponent(frameLine) : '');
  stream = new EventSource(url);
  stream.addEventListener('hello', () => {
    setLive(true, 'live');
    loadSnapshot().catch((error) => setLive(false, String(error)));
  });
  stream.addEventListener('tags', (event) => JSON.parse(event.data).forEach(applyTag));
  stream.addEventListener('status', (event) => applyStatus(JSON.parse(event.data)));
  stream.addEventListener('frames', (event) => applyFrames(JSON.parse(event.data)));
  stream.onerror = () => {
    setLive(false, 'reconnecting');
    // A refused stream is not retried by the browser itself.
    if (stream.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

$('#frame-line').addEventListener('change', (event) => {
  frameLine = event.target.value;
  connect();
});
connect();
