'use strict';

// The control page's script. It polls the agent's local API every 4 seconds and redraws the
// four step cards from the answers; the user's clicks go back to the API as guarded POSTs.
//
// Safety: names, reasons and user names come from other squad members through the service, so
// every text from the API is escaped before it becomes markup, markup and handlers never carry
// such text (handlers are attached once, below, and find their data by row number), and only
// http: and https: addresses become links.

// ---- Pure rules ---------------------------------------------------------------------------

const ESCAPES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

// The text of any value, HTML-escaped; absent values become the empty text.
function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// A byte count in decimal units: 1.25 GB, 340 MB, 12 KB.
function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(2) + ' GB';
  if (n >= 1e6) return (n / 1e6).toFixed(0) + ' MB';
  return (n / 1e3).toFixed(0) + ' KB';
}

const STATE_PILLS = {
  installed: ['on this PC', 'green'],
  shared: ['shared', 'green'],
  not_shared: ['not shared from this PC', 'grey'],
  updating: ['updating', 'amber'],
  downloading: ['downloading', 'amber'],
  skipped: ['skipped', 'grey'],
  conflict: ['needs attention', 'red'],
  withdrawn: ['withdrawn', 'grey'],
  waiting: ['waiting for DCS to close', 'amber'],
};

// The pill of a pool livery's state word. A word outside the table (such as "uploading") is
// shown as itself, as plain text: colour ''.
function statePill(word) {
  const w = word === undefined || word === null ? '' : String(word);
  if (Object.prototype.hasOwnProperty.call(STATE_PILLS, w)) {
    return {text: STATE_PILLS[w][0], colour: STATE_PILLS[w][1]};
  }
  return {text: w, colour: ''};
}

// The pill of a shared local livery, from its share entry; `note` is shown beside a problem.
function sharePill(share) {
  if (share.error) return {text: 'problem', colour: 'red', note: String(share.error)};
  if (share.uploading === true) return {text: 'uploading', colour: 'amber'};
  if (share.published === true) return {text: 'shared', colour: 'green'};
  return {text: 'queued', colour: 'amber'};
}

// The address a link may point at: the normalised http: or https: address, or '' for anything
// else (javascript:, data:, relative or unparsable addresses), which is then shown as text.
function linkTarget(address) {
  if (typeof address !== 'string') return '';
  let url;
  try {
    url = new URL(address);
  } catch (e) {
    return '';
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
}

// "not yet" for the zero time or no time, else the local date and time.
function lastCheckText(time) {
  if (typeof time !== 'string' || time === '' || time.startsWith('0001')) return 'not yet';
  const when = new Date(time);
  return isNaN(when.getTime()) ? time : when.toLocaleString();
}

// The note after the version when the service names a newer agent; '' otherwise.
function updateNote(version, latest) {
  if (!latest || latest === version) return '';
  return ' — update ' + latest + ' available: download it again from the website';
}

function countText(n) {
  return n + (n === 1 ? ' livery' : ' liveries');
}

// The key under which a share is found: pool id, aircraft and name, without regard to case.
function shareKey(poolId, aircraft, name) {
  return (String(poolId) + '|' + aircraft + '/' + name).toLowerCase();
}

// The note under the DCS folder switches: {tone: 'muted' | 'amber' | '', text}.
function folderNote(roots) {
  const on = roots.filter((r) => r.enabled === true).length;
  if (roots.length > 0 && on === 0) {
    return {tone: 'amber', text: 'Every DCS folder is switched off, so nothing is downloaded. ' +
        'Switch one on to receive the squad’s liveries.'};
  }
  if (roots.length > 1) {
    return {tone: 'muted', text: 'Squad liveries go into every folder that is switched on. ' +
        'Switch one off and the agent leaves it alone: nothing is added there or removed from it.'};
  }
  return {tone: '', text: ''};
}

// The local liveries whose "aircraft name" contains `query` (lower-case), grouped by aircraft
// folder as written, groups in character-code order, the answer's order within a group.
function liveryGroups(liveries, query) {
  const groups = new Map();
  for (const l of Array.isArray(liveries) ? liveries : []) {
    const words = (String(l.aircraft ?? '') + ' ' + String(l.name ?? '')).toLowerCase();
    if (query && !words.includes(query)) continue;
    const key = String(l.aircraft ?? '');
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(l);
  }
  return [...groups.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

// The figures of step 3, from the same pool list the tables are drawn from: liveries on this PC
// (the pools' own counts, which hold the user's own rows "shared" and "not_shared" as well as
// "installed" ones), rows still to come ("downloading", "updating", "uploading"), rows
// that need attention, and the bytes downloaded ("bytes_down" grows as the bytes arrive, so it
// holds those of a download in flight already). Without a pool list (its request failed) the
// status counters stand in.
const COMING = ['downloading', 'updating', 'uploading', 'waiting'];
function figureCounts(T, pools) {
  const bytes = Number(T.bytes_down) || 0;
  if (!Array.isArray(pools)) {
    return {installed: Number(T.installed) || 0, coming: Number(T.pending) || 0,
            conflicts: Number(T.conflicts) || 0, bytes};
  }
  const counts = {installed: 0, coming: 0, conflicts: 0, bytes};
  for (const p of pools) {
    counts.installed += Number(p.installed) || 0;
    for (const l of Array.isArray(p.liveries) ? p.liveries : []) {
      if (COMING.includes(l.state)) counts.coming++;
      if (l.state === 'conflict') counts.conflicts++;
    }
  }
  return counts;
}

// The liveries whose install failed, and those that wait for the game to end.
function failures(T) {
  return Array.isArray(T.failed) ? T.failed.filter((f) => f.waiting !== true) : [];
}
function waits(T) {
  return Array.isArray(T.failed) ? T.failed.filter((f) => f.waiting === true) : [];
}

// The pill of step 3's status line: working while a check runs, else what its end left.
function syncPill(T) {
  if (T.running === true) return {text: 'working', colour: 'amber'};
  if (T.last_error) return {text: 'not synced', colour: 'red'};
  if (failures(T).length === 0 && waits(T).length > 0) {
    return {text: 'waiting for DCS to close', colour: 'amber'};
  }
  if (failures(T).length > 0 || Number(T.pending) > 0) return {text: 'not finished', colour: 'amber'};
  return {text: 'up to date', colour: 'green'};
}

// When the next check comes, from its RFC 3339 time and now (milliseconds): "in 30 s",
// "in 5 min", or "soon" when the time is past, absent or the zero time.
function retryText(next, now) {
  if (typeof next !== 'string' || next.startsWith('0001')) return 'soon';
  const seconds = Math.ceil((Date.parse(next) - now) / 1000);
  if (!(seconds > 0)) return 'soon';
  return seconds < 60 ? `in ${seconds} s` : `in ${Math.round(seconds / 60)} min`;
}

// The plain-words head of the failure notice; the technical text follows it.
function problemText(T, now) {
  const problem = T.problem ? String(T.problem) : 'The last check failed';
  return `${problem}; trying again ${retryText(T.next_check, now)}`;
}

function notInstalledText(n) {
  return `${countText(n)} could not be installed yet`;
}

function waitingText(n) {
  return `${countText(n)} ${n === 1 ? 'waits' : 'wait'} for DCS to close`;
}

// A download limit in KiB/s as the user reads it: "2 MB/s", "1.5 MB/s", "512 KB/s".
function limitText(kbps) {
  const n = Number(kbps) || 0;
  return n >= 1024 ? `${Number((n / 1024).toFixed(1))} MB/s` : `${n} KB/s`;
}

// What the agent does while the game runs: "DCS is running: downloads slowed to 2 MB/s".
function gameText(T) {
  if (T.game_running !== true) return '';
  if (T.full_speed === true) return 'DCS is running: full speed until it closes';
  if (T.slowed_kbps === null || T.slowed_kbps === undefined) return '';
  if (Number(T.slowed_kbps) === 0) return 'DCS is running: downloads paused';
  return `DCS is running: downloads slowed to ${limitText(T.slowed_kbps)}`;
}

// "130 of 315 MB": both amounts in the unit of the total.
function partText(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t >= 1e9) return `${(d / 1e9).toFixed(2)} of ${(t / 1e9).toFixed(2)} GB`;
  if (t >= 1e6) return `${(d / 1e6).toFixed(0)} of ${(t / 1e6).toFixed(0)} MB`;
  return `${(d / 1e3).toFixed(0)} of ${(t / 1e3).toFixed(0)} KB`;
}

// Bytes per second: "6.1 MB/s", or in KB/s below 1 MB/s.
function rateText(rate) {
  const n = Number(rate) || 0;
  return n >= 1e6 ? (n / 1e6).toFixed(1) + ' MB/s' : (n / 1e3).toFixed(0) + ' KB/s';
}

function timeLeftText(seconds) {
  const n = Math.max(0, Math.round(Number(seconds) || 0));
  return n < 90 ? `about ${n} s left` : `about ${Math.round(n / 60)} min left`;
}

function transferPercent(t) {
  return Math.min(100, Math.max(0, Math.round(Number(t.percent) || 0)));
}

// "Downloading F-16C_50 / Tiger Meet (2 liveries left)".
function transferCaption(t) {
  const left = Number(t.liveries_left) || 0;
  return `${t.direction === 'up' ? 'Uploading' : 'Downloading'} ${t.aircraft ?? ''} / ${t.name ?? ''}` +
      (left > 1 ? ` (${countText(left)} left)` : '');
}

// "42 % · 130 of 315 MB · 6.1 MB/s · about 30 s left"; the rate only while bytes move, the
// time left only when the agent can tell it.
function transferLine(t) {
  let line = `${transferPercent(t)} % · ${partText(t.done, t.total)}`;
  if (Number(t.rate) > 0) {
    line += ' · ' + rateText(t.rate);
    if (t.seconds_left !== null && t.seconds_left !== undefined) line += ' · ' + timeLeftText(t.seconds_left);
  }
  return line;
}

// Whether two liveries are the same aircraft and name, without regard to case.
function sameLivery(a, b) {
  return String(a.aircraft ?? '').toLowerCase() === String(b.aircraft ?? '').toLowerCase() &&
      String(a.name ?? '').toLowerCase() === String(b.name ?? '').toLowerCase();
}

// The local time of an RFC 3339 time as HH:MM; the text itself when it is no time.
function clockText(time) {
  const when = new Date(typeof time === 'string' ? time : NaN);
  if (isNaN(when.getTime())) return String(time ?? '');
  return String(when.getHours()).padStart(2, '0') + ':' + String(when.getMinutes()).padStart(2, '0');
}

// A day of the trash ("2024-05-01") as a local date: "Wed, May 1, 2024".
function dayText(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day ?? ''));
  if (!m) return String(day ?? '');
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toLocaleDateString(
      undefined, {weekday: 'short', year: 'numeric', month: 'short', day: 'numeric'});
}

// What a recent change did: "F-16C_50 / Tiger Meet updated to v2".
function recentText(r) {
  const what = `${r.aircraft ?? ''} / ${r.name ?? ''}`;
  const v = 'v' + (r.version ?? '');
  switch (r.kind) {
    case 'installed': return `${what} installed (${v})`;
    case 'updated': return `${what} updated to ${v}`;
    case 'removed': return `${what} removed from ${r.pool ?? ''} (files left in place)`;
    case 'shared': return `${what} shared as ${v}`;
    case 'failed': return `${what} could not be installed: ${r.reason ?? ''}`;
    default: return `${what} ${r.kind ?? ''}`;
  }
}

// ---- Markup pieces (every argument escaped here) ------------------------------------------

function pillHTML(pill, title) {
  const tip = title ? ` title="${esc(title)}"` : '';
  if (!pill.colour) return `<span class="word"${tip}>${esc(pill.text)}</span>`;
  return `<span class="pill ${esc(pill.colour)}"${tip}>${esc(pill.text)}</span>`;
}

function notice(tone, text) {
  return `<div class="notice ${esc(tone)}">${esc(text)}</div>`;
}

// A link that opens in a new tab, or the label and the refused address as plain text.
function linkHTML(address, label, cls) {
  const href = linkTarget(address);
  if (!href) {
    const shown = address ? `: <span class="address">${esc(address)}</span>` : '';
    return `<span class="${esc(cls)} unlinked">${esc(label)}${shown}</span>`;
  }
  return `<a class="${esc(cls)}" href="${esc(href)}" target="_blank" rel="noopener noreferrer">${esc(label)}</a>`;
}

function websiteAddress(S) {
  return String(S.server ?? '') + '/';
}

function message(e) {
  return e && e.message ? e.message : String(e);
}

// ---- Talking to the agent -----------------------------------------------------------------

const POST_HEADERS = {'X-Requested-With': 'crv-agent', 'Content-Type': 'application/json'};

// A failed answer as an Error whose message is the agent's plain-text answer.
async function failure(r) {
  let text = '';
  try {
    text = (await r.text()).trim();
  } catch (e) {
    // The body is lost; the status says enough.
  }
  return new Error(text || 'HTTP ' + r.status);
}

// The agent's answer; a request that got none (the agent is not running) fails with an error
// marked `unreachable`.
async function ask(path, options) {
  try {
    return await fetch(path, options);
  } catch (e) {
    const error = e instanceof Error ? e : new Error(String(e));
    error.unreachable = true;
    throw error;
  }
}

async function getJSON(path) {
  const r = await ask(path, {cache: 'no-store'});
  if (!r.ok) throw await failure(r);
  return r.json();
}

async function postJSON(path, body) {
  const r = await ask(path, {
    method: 'POST', headers: POST_HEADERS, body: JSON.stringify(body || {}), cache: 'no-store'});
  if (!r.ok) throw await failure(r);
  return r.json();
}

// {value} or {error: message}.
async function settle(promise) {
  try {
    return {value: await promise};
  } catch (e) {
    return {error: message(e)};
  }
}

// ---- Page state ---------------------------------------------------------------------------

let local = null;     // the last "/api/local" answer; null when it must be fetched again
let localEpoch = 0;   // grows whenever `local` is forgotten; older answers are dropped
let changing = 0;     // share or folder changes in flight; lists fetched meanwhile are dropped
const choice = {pool: '', search: ''};  // step 4: survive every redraw
let rootRows = [];    // the DCS folders behind the drawn switches, by row number
let shareRows = [];   // the local liveries behind the drawn tick boxes, by row number
let trashDays = [];   // the days of the drawn trash list, by row number

// Refreshes overlap when the agent is slow. Each has a number; once a later one has drawn
// something, the answers of earlier ones are dropped, so the page never jumps back.
let started = 0;
let shown = 0;
function current(gen) {
  if (gen < shown) return false;
  shown = gen;
  return true;
}

// The agent counts as stopped once two contacts in a row got no answer from "/api/status" (or
// from "Sync now"): one lost answer is not worth alarming anyone. Until it answers again the
// banner shows and the controls are out of use. A contact older than the last one counted is
// not counted.
let misses = 0;
let contactGen = 0;
function contact(gen, answered) {
  if (gen < contactGen) return;
  contactGen = gen;
  misses = answered ? 0 : misses + 1;
  const away = misses >= 2;
  $('#offline').hidden = !away;
  document.body.classList.toggle('away', away);
  $('main').inert = away;
  $('#sync-now').disabled = away;
}

// Redrawing identical markup would reset focus, hover and half-done clicks, so an element is
// written only when its markup changed. `forgetDrawn` makes the next write happen anyway (after
// the user changed a tick box, the markup may be the same while the box is not).
const drawn = new WeakMap();
function setHTML(el, html) {
  if (!el || drawn.get(el) === html) return false;
  el.innerHTML = html;
  drawn.set(el, html);
  return true;
}
function forgetDrawn(el) {
  if (el) drawn.delete(el);
}

function $(selector) {
  return document.querySelector(selector);
}
function part(step, name) {
  return $(`#step${step} [data-part="${name}"]`);
}

// Sets a card's state (active, done, waiting) and, when given, its content; true when the
// content was written anew.
function setCard(n, state, html) {
  const card = $('#step' + n);
  card.className = 'card ' + state;
  card.querySelector('.badge').textContent = state === 'done' ? '✓' : String(n);
  return html === undefined ? false : setHTML(card.querySelector('.content'), html);
}

function waiting(n, text) {
  setCard(n, 'waiting', `<p class="muted">${esc(text)}</p>`);
}

// ---- Drawing ------------------------------------------------------------------------------

function drawHeader(S, T) {
  const note = updateNote(S.version, T.latest_agent);
  setHTML($('#version'), esc('v' + (S.version ?? '')) +
      (note ? `<span class="update">${esc(note)}</span>` : ''));
  setHTML($('#website'), linkHTML(websiteAddress(S), 'Open the website', 'quiet'));
}

// The notice of a damaged state file: above the steps, whichever is active, until the user has
// read it and clicked OK.
function drawStateNotice(T) {
  const text = typeof T.state_notice === 'string' ? T.state_notice : '';
  const box = $('#state-notice');
  box.hidden = text === '';
  setHTML(box, text ? `<span class="text">${esc(text)}</span>` +
      '<button type="button" class="small" data-act="state-notice-ok">OK</button>' : '');
}

function drawStep1(S, T, L) {
  if (L.linked === true) {
    const user = T.user_name ? esc(T.user_name) : '…';
    setCard(1, 'done', `<p>Linked as <b>${user}</b>. This PC is called <b>${esc(S.device_name)}</b> on the website.</p>` +
        '<p><button type="button" class="small" data-act="unlink">Unlink</button></p>');
  } else if (L.code) {
    setCard(1, 'active', '<p>Your code is</p>' +
        `<div class="code" id="link-code">${esc(L.code)}</div>` +
        '<p>It works for 10 minutes.</p>' +
        `<p>${linkHTML(L.url, 'Open the website and enter it', 'button')}</p>` +
        '<p class="muted hint">Sign in with Discord if asked, then type the code and click ' +
        '<b>Link this PC</b>. This page notices by itself.</p>');
  } else {
    setCard(1, 'active', '<p>A one-time setup: you get a short code here and type it into the ' +
        'website, so that it knows this PC is yours.</p>' +
        '<p><button type="button" data-act="link-start">Get a link code</button></p>');
  }
}

function drawStep2(S, linked, pools) {
  if (!linked) return waiting(2, 'After step 1.');
  if (pools > 0) return setCard(2, 'done', '');
  setCard(2, 'active', '<p>Open <b>My pools</b> on the website and click <b>Join pool</b> next ' +
      'to your squad. This page updates by itself once you are in.</p>' +
      `<p>${linkHTML(websiteAddress(S), 'Open My pools', 'button')}</p>` +
      '<p class="muted hint">No squad listed? Its administrator must first switch the pool ' +
      'feature on, and your Discord account must be a member of the squad’s Discord server.</p>' +
      '<div data-part="folders"></div>');
}

const STEP3 = '<div class="figures" data-part="figures"></div>' +
    '<p class="muted" data-part="line"></p><div data-part="game"></div><div data-part="transfer"></div>' +
    '<div data-part="error"></div><div data-part="failed"></div><div data-part="arrived"></div>' +
    '<div data-part="folders"></div><div data-part="conflicts"></div>' +
    '<div data-part="recent"></div><div class="pools" data-part="pools"></div>' +
    '<details class="trash" data-part="trash-box"><summary>Replaced files (last 14 days)' +
    '<span data-part="trash-size"></span></summary><div data-part="trash"></div></details>';

function figure(value, label) {
  return `<div class="figure"><b>${esc(value)}</b><span>${esc(label)}</span></div>`;
}

// Step 3's figures, status line and notices; `poolList` is the "/api/pools" answer the pool
// tables are drawn from, so that the figures agree with them.
function drawStep3(T, poolList) {
  if (setCard(3, Number(T.conflicts) ? 'active' : 'done', STEP3)) drawConflicts();
  const f = figureCounts(T, 'error' in poolList ? null : poolList.value);
  setHTML(part(3, 'figures'), figure(f.installed, 'on this PC') + figure(f.coming, 'downloading') +
      figure(f.conflicts, 'need attention') + figure(sizeText(f.bytes), 'downloaded'));
  const doing = pillHTML(syncPill(T)) + (T.running === true ? ` ${esc(T.activity)}` : '');
  setHTML(part(3, 'line'), `${doing} · last check ${esc(lastCheckText(T.last_sync))}`);
  setHTML(part(3, 'transfer'), T.transfer ? transferHTML(T.transfer) : '');
  setHTML(part(3, 'error'), T.last_error ? '<div class="notice red">' +
      `${esc(problemText(T, Date.now()))}<span class="muted tech">${esc(T.last_error)}</span></div>` : '');
  setHTML(part(3, 'game'), gameHTML(T));
  setHTML(part(3, 'failed'), failedHTML(failures(T)) + waitingHTML(waits(T)));
  setHTML(part(3, 'arrived'), Number(T.arrived) > 0 ? notice('green', 'Restart DCS to see new liveries') : '');
  setHTML(part(3, 'recent'), recentHTML(T.recent));
}

function transferHTML(t) {
  return `<div class="transfer"><div class="caption">${esc(transferCaption(t))}</div>` +
      `<progress max="100" value="${esc(transferPercent(t))}"></progress>` +
      `<div class="muted hint">${esc(transferLine(t))}</div></div>`;
}

function gameHTML(T) {
  const text = gameText(T);
  if (!text) return '';
  const slowed = T.full_speed !== true;
  return `<p class="game"><span>${esc(text)}</span>` +
      (slowed ? ' <button type="button" class="small" data-act="full-speed">Full speed until DCS closes</button>' : '') +
      '</p>';
}

function waitingHTML(waiting) {
  if (waiting.length === 0) return '';
  return `<div class="notice amber"><b>${esc(waitingText(waiting.length))}</b><ul>` +
      waiting.map((f) => `<li>${esc(f.aircraft)} / ${esc(f.name)}: ${esc(f.reason)}</li>`).join('') +
      '</ul><span class="muted">It is installed by itself once DCS is closed.</span></div>';
}

function failedHTML(failed) {
  if (failed.length === 0) return '';
  return `<div class="notice amber"><b>${esc(notInstalledText(failed.length))}</b><ul>` +
      failed.map((f) => `<li>${esc(f.aircraft)} / ${esc(f.name)}: ${esc(f.reason)}</li>`).join('') +
      '</ul></div>';
}

function recentHTML(recent) {
  if (!Array.isArray(recent) || recent.length === 0) return '';
  return '<h3>Recent changes</h3><ul class="recent">' + recent.map((r) =>
    `<li${r.kind === 'failed' ? ' class="bad"' : ''}>${esc(recentText(r))} ` +
    `<span class="muted when">· ${esc(clockText(r.time))}</span></li>`).join('') + '</ul>';
}

// The DCS folder switches and the note under them, drawn into `el` from a "/api/roots" answer.
// Step 2 and step 3 show them (never both at once), so `rootRows` holds the one list drawn.
function drawFolders(el, answer) {
  if (!el) return;
  if ('error' in answer) {
    rootRows = [];
    setHTML(el, notice('red', 'Could not read the DCS folder list: ' + answer.error));
    return;
  }
  const roots = Array.isArray(answer.value) ? answer.value : [];
  rootRows = roots;
  if (roots.length === 0) {
    setHTML(el, '<p class="muted">No DCS folder found under Saved Games. Start DCS once on this ' +
        'PC, then click Sync now.</p>');
    return;
  }
  const switches = roots.map((r, i) => {
    const on = r.enabled === true;
    return `<span class="folder"><label class="switch${on ? ' on' : ''}" title="${esc(r.path)}">` +
        `<input type="checkbox" data-act="root" data-row="${i}"${on ? ' checked' : ''}>` +
        `<span>${esc(r.variant)}</span></label>` +
        `<button type="button" class="small" data-act="open-root" data-row="${i}" title="${esc(r.path)}">` +
        'Open the Liveries folder</button></span>';
  }).join('');
  const note = folderNote(roots);
  let below = '';
  if (note.tone === 'amber') below = notice('amber', note.text);
  if (note.tone === 'muted') below = `<p class="muted hint">${esc(note.text)}</p>`;
  setHTML(el, `<div class="folders"><span>DCS folders:</span>${switches}</div>${below}`);
}

// A pool's heading and table; the row of the livery in `transfer` (if any) shows its percentage.
function poolHTML(p, transfer) {
  const liveries = Array.isArray(p.liveries) ? p.liveries : [];
  const admin = p.role === 'admin' ? ' · you run this pool' : '';
  const head = `<h3 class="pool-head">${esc(p.name)} <span class="muted">· ` +
      `${esc(countText(liveries.length))}, ${esc(p.installed ?? 0)} on this PC${admin}</span></h3>`;
  if (liveries.length === 0) return head + '<p class="muted">Nothing shared in this pool yet.</p>';
  const moving = (l) => transfer && sameLivery(l, transfer) ?
    ` <span class="percent">${esc(transferPercent(transfer))} %</span>` : '';
  const rows = liveries.map((l) => '<tr>' +
      `<td class="aircraft"><b>${esc(l.aircraft)}</b></td>` +
      `<td class="name">${esc(l.name)}${l.mine === true ? ' <span class="pill grey">yours</span>' : ''}</td>` +
      `<td class="muted size"><span>v${esc(l.version_no)}</span> · <span>${esc(sizeText(l.bytes))}</span></td>` +
      `<td class="right">${pillHTML(statePill(l.state), l.reason)}${moving(l)}</td></tr>`).join('');
  return `${head}<table>${rows}</table>`;
}

function drawPools(answer, transfer) {
  const el = part(3, 'pools');
  if (!el) return;
  if ('error' in answer) {
    setHTML(el, notice('red', 'Could not show the pool list: ' + answer.error));
    return;
  }
  const pools = Array.isArray(answer.value) ? answer.value : [];
  setHTML(el, pools.length ? pools.map((p) => poolHTML(p, transfer)).join('') :
      '<p class="muted">Waiting for the first check…</p>');
}

function drawConflicts() {
  const el = part(3, 'conflicts');
  if (!el || !local) return;
  const conflicts = Array.isArray(local.conflicts) ? local.conflicts : [];
  setHTML(el, conflicts.map((c) => '<div class="notice amber">' +
      `<b>${esc(c.aircraft)} / ${esc(c.name)}</b>: ${esc(c.reason)}` +
      '<span class="muted">Fix: rename or move your own folder with that name, then click Sync ' +
      'now. Or untick this livery on the website.</span></div>').join(''));
}

// The trash list, drawn from a "/api/trash" answer.
function drawTrash(answer) {
  const el = part(3, 'trash');
  if (!el) return;
  if ('error' in answer) {
    trashDays = [];
    setHTML(part(3, 'trash-size'), '');
    setHTML(el, notice('red', 'Could not list the replaced files: ' + answer.error));
    return;
  }
  const trash = answer.value && typeof answer.value === 'object' ? answer.value : {};
  const days = Array.isArray(trash.days) ? trash.days : [];
  trashDays = days;
  setHTML(part(3, 'trash-size'), esc(' · ' + sizeText(trash.bytes)));
  if (days.length === 0) {
    setHTML(el, '<p class="muted">Nothing has been replaced.</p>');
    return;
  }
  const html = days.map((d, i) => {
    const files = (Array.isArray(d.files) ? d.files : []).map((f) => {
      const variant = f.variant && f.variant !== 'DCS' ? ` <span class="muted">(${esc(f.variant)})</span>` : '';
      return `<li><b>${esc(f.aircraft)} / ${esc(f.livery)}</b>${variant} ` +
          `<span class="muted">· ${esc(sizeText(f.size))} · ${esc(clockText(f.time))}</span>` +
          `<span class="path">${esc(f.path)}</span></li>`;
    }).join('');
    const more = Number(d.more) > 0 ? `<li class="muted">and ${esc(d.more)} more</li>` : '';
    return `<div class="trash-day"><h4>${esc(dayText(d.day))} <span class="muted">· ${esc(sizeText(d.bytes))}</span>` +
        `<button type="button" class="small" data-act="trash-open" data-row="${i}">Open folder</button></h4>` +
        `<ul>${files}${more}</ul></div>`;
  }).join('');
  setHTML(el, html + '<p><button type="button" class="small" data-act="trash-empty">Empty the trash</button></p>');
}

function drawLog(answer) {
  const box = $('#log');
  const text = 'error' in answer ? 'Log unavailable: ' + answer.error :
      (Array.isArray(answer.value) ? answer.value : []).map((l) => String(l ?? '')).join('\n');
  if (box.textContent === text) return;
  box.textContent = text;
  box.scrollTop = box.scrollHeight;
}

function drawDetails(S, T) {
  setHTML($('#details'), `Server ${esc(S.server)} · checks every ${esc(S.poll_minutes)} min · ` +
      `uploaded ${esc(sizeText(T.bytes_up))}`);
}

const STEP4 = '<div class="controls">' +
    '<label data-part="pool-choice">Share into <select data-act="pool"></select></label>' +
    '<input type="search" data-act="search" placeholder="Find a livery…" aria-label="Find a livery">' +
    '</div><div class="list" data-part="list"></div>';

function drawStep4() {
  const shares = Array.isArray(local.shares) ? local.shares : [];
  if (setCard(4, shares.length ? 'done' : 'active', STEP4)) {
    $('#step4 input[type="search"]').value = choice.search;
  }
  const pools = Array.isArray(local.pools) ? local.pools : [];
  const select = $('#step4 select');
  setHTML(select, pools.map((p) => `<option value="${esc(p.pool_id)}">${esc(p.name)}</option>`).join(''));
  const ids = pools.map((p) => String(p.pool_id));
  if (!ids.includes(choice.pool)) choice.pool = ids.length ? ids[0] : '';
  if (select.value !== choice.pool) select.value = choice.pool;
  part(4, 'pool-choice').hidden = pools.length <= 1;
  drawShareList();
}

function drawShareList() {
  const el = part(4, 'list');
  if (!el || !local) return;
  const pool = Number(choice.pool) || 0;
  const query = choice.search.toLowerCase();
  const shares = new Map();
  for (const s of Array.isArray(local.shares) ? local.shares : []) {
    shares.set(shareKey(s.pool_id, s.aircraft, s.name), s);
  }
  const rows = [];
  let html = '';
  for (const [aircraft, liveries] of liveryGroups(local.liveries, query)) {
    html += `<h3>${esc(aircraft)}</h3><table>`;
    for (const l of liveries) {
      const row = rows.push(l) - 1;
      const share = shares.get(shareKey(pool, l.aircraft, l.name));
      const managed = l.managed === true;
      let right = '';
      if (managed) {
        right = '<span class="pill grey">from the squad</span>';
      } else if (share) {
        const pill = sharePill(share);
        right = pillHTML(pill) + (pill.note ? ` <span class="muted">${esc(pill.note)}</span>` : '');
      }
      const variant = l.variant !== 'DCS' ? ` <span class="muted">(${esc(l.variant)})</span>` : '';
      html += `<tr${managed ? ' class="managed"' : ''}><td class="tick">` +
          `<input type="checkbox" data-act="share" data-row="${row}"` +
          `${share ? ' checked' : ''}${managed || pool === 0 ? ' disabled' : ''}></td>` +
          `<td class="name">${esc(l.name)}${variant}</td><td class="right">${right}</td></tr>`;
    }
    html += '</table>';
  }
  if (rows.length === 0) {
    html = `<p class="muted">${query ? 'Nothing matches.' : 'No liveries of your own found in ' +
        'Saved Games\\DCS*\\Liveries. That is fine; you still receive the squad’s.'}</p>`;
  }
  shareRows = rows;
  setHTML(el, html);
}

// ---- The refresh --------------------------------------------------------------------------

async function loadStep4(gen, linked, pools) {
  const epoch = localEpoch;
  const answer = await settle(getJSON('/api/local'));
  if (!current(gen) || epoch !== localEpoch || changing > 0) return;
  if ('error' in answer) {
    if (!linked || pools === 0) return waiting(4, 'After step 2.');
    setCard(4, 'active', notice('red', 'Could not list your liveries: ' + answer.error +
        '. Click Sync now, or quit and restart the agent.'));
    return;
  }
  local = answer.value && typeof answer.value === 'object' ? answer.value : {};
  drawConflicts();
  if (!linked || pools === 0) return waiting(4, 'After step 2.');
  drawStep4();
}

// The trash list is asked for only while its section is open. Answers of earlier requests
// that arrive after a later one's are dropped.
let trashStarted = 0;
let trashShown = 0;
async function loadTrash() {
  const box = part(3, 'trash-box');
  if (!box || !box.open) return;
  const gen = ++trashStarted;
  const answer = await settle(getJSON('/api/trash'));
  if (gen < trashShown) return;
  trashShown = gen;
  drawTrash(answer);
}

async function refresh() {
  const gen = ++started;
  let S;
  let L;
  try {
    S = await getJSON('/api/status');
  } catch (e) {
    contact(gen, false);
    return;  // the agent cannot be reached: keep what is shown until it answers again
  }
  contact(gen, true);
  try {
    L = await postJSON('/api/link/status', {});
  } catch (e) {
    return;
  }
  if (!current(gen)) return;
  const T = S.status || {};
  const linked = L.linked === true;
  const pools = Number(T.pools) || 0;
  drawHeader(S, T);
  drawStateNotice(T);
  drawStep1(S, T, L);
  drawStep2(S, linked, pools);
  // The folder switches come with step 2 already, so that a folder can be switched off before
  // the first check after joining fills it.
  const roots = linked ? await settle(getJSON('/api/roots')) : null;
  if (!current(gen)) return;
  if (linked && pools !== 0) {
    const poolList = await settle(getJSON('/api/pools'));
    if (!current(gen)) return;
    drawStep3(T, poolList);
    drawFolders(part(3, 'folders'), roots);
    drawPools(poolList, T.transfer);
    await loadTrash();
    if (!current(gen)) return;
  } else {
    if (linked) drawFolders(part(2, 'folders'), roots);
    waiting(3, 'After step 2.');
  }
  const log = await settle(getJSON('/api/log'));
  if (!current(gen)) return;
  drawLog(log);
  drawDetails(S, T);
  if (!local || T.running !== true) await loadStep4(gen, linked, pools);
}

// ---- The user's actions -------------------------------------------------------------------

function forgetLocal() {
  local = null;
  localEpoch++;
}

async function toggleRoot(box) {
  const root = rootRows[Number(box.dataset.row)];
  if (!root) return;
  forgetDrawn(box.closest('[data-part="folders"]'));
  changing++;
  try {
    await postJSON('/api/roots/toggle', {path: root.path, enabled: box.checked});
  } catch (e) {
    alert(message(e));
  } finally {
    changing--;
  }
  forgetLocal();
  setTimeout(refresh, 300);
}

async function toggleShare(box) {
  const livery = shareRows[Number(box.dataset.row)];
  const pool = Number(choice.pool) || 0;
  if (!livery || pool === 0) return;
  forgetDrawn(part(4, 'list'));
  forgetLocal();
  changing++;
  try {
    await postJSON('/api/share', {action: box.checked ? 'add' : 'remove', pool_id: pool,
                                  aircraft: livery.aircraft, name: livery.name, path: livery.path});
  } catch (e) {
    alert(message(e));
  } finally {
    changing--;
  }
  forgetLocal();
  refresh();
}

// Posts an action; a refusal is shown to the user in the agent's words.
async function post(path, body) {
  try {
    await postJSON(path, body);
  } catch (e) {
    alert(message(e));
  }
}

async function act(button) {
  switch (button.dataset.act) {
    case 'sync':
      try {
        await postJSON('/api/sync', {});
      } catch (e) {
        if (e.unreachable) {
          // No answer: counted like a failed refresh, and the refresh follows at once.
          contact(started, false);
          refresh();
          break;
        }
        alert(message(e));
      }
      setTimeout(refresh, 500);
      break;
    case 'open-root': {
      const root = rootRows[Number(button.dataset.row)];
      if (root) await post('/api/roots/open', {path: root.path});
      break;
    }
    case 'trash-open': {
      const day = trashDays[Number(button.dataset.row)];
      if (day) await post('/api/trash/open', {day: day.day});
      break;
    }
    case 'state-notice-ok':
      button.disabled = true;
      await post('/api/state-notice/dismiss', {});
      forgetDrawn($('#state-notice'));  // offered again, enabled, should the notice stay
      refresh();
      break;
    case 'full-speed':
      await post('/api/full-speed', {});
      refresh();
      break;
    case 'trash-empty':
      if (!confirm('Empty the trash? The replaced files are deleted for good.')) return;
      await post('/api/trash/empty', {});
      loadTrash();
      break;
    case 'link-start':
      button.disabled = true;
      try {
        await postJSON('/api/link/start', {});
      } catch (e) {
        // Refused: the next refresh offers the button again.
      }
      forgetDrawn($('#step1 .content'));
      refresh();
      break;
    case 'unlink':
      if (!confirm('Unlink this PC from your account? Nothing is deleted; syncing stops until you link again.')) return;
      try {
        await postJSON('/api/unlink', {});
      } catch (e) {
        // Refused: the next refresh shows the state.
      }
      refresh();
      break;
  }
}

document.addEventListener('click', (e) => {
  const button = e.target.closest('button[data-act]');
  if (button) act(button);
});

document.addEventListener('change', (e) => {
  const el = e.target;
  switch (el.dataset && el.dataset.act) {
    case 'root': toggleRoot(el); break;
    case 'share': toggleShare(el); break;
    case 'pool':
      choice.pool = el.value;
      drawShareList();
      break;
  }
});

document.addEventListener('input', (e) => {
  if (e.target.dataset && e.target.dataset.act === 'search') {
    choice.search = e.target.value;
    drawShareList();
  }
});

// The trash list is fetched as soon as its section opens. The toggle event does not bubble, so
// it is caught on its way down.
document.addEventListener('toggle', (e) => {
  if (e.target.dataset && e.target.dataset.part === 'trash-box' && e.target.open) loadTrash();
}, true);

// A closed log box cannot scroll; scroll it to the end when it opens.
$('#details-box').addEventListener('toggle', () => {
  const box = $('#log');
  box.scrollTop = box.scrollHeight;
});

refresh();
setInterval(refresh, 4000);
