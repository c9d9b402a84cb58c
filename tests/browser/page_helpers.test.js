// The page's pure helpers (avatar, status lines, ordering, stored values), run
// without a browser, plus static checks that keep the page within its
// content-security-policy. Run: node --test tests/browser/page_helpers.test.js
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const pagePath = path.join(__dirname, '..', '..', 'demo', 'web', 'index.html');
const page = fs.readFileSync(pagePath, 'utf8');

// The helpers sit at the top of the page's script between two marker comments
// and touch neither the DOM nor the network, so they run in a bare context.
function loadHelpers() {
  const begin = page.indexOf('// ---- pure helpers');
  const end = page.indexOf('// ---- end of pure helpers ----');
  assert.ok(begin > 0 && end > begin, 'helper markers not found in the page');
  const ctx = vm.createContext({});
  vm.runInContext(page.slice(begin, end), ctx, { filename: 'index.html' });
  return ctx;
}
const h = loadHelpers();

test('initials: first character of the first two parts, split at white space and colons', () => {
  const cases = [
    ['Anna', 'A'],
    ['anna bell', 'AB'],
    ['  anna   bell  smith ', 'AB'],
    ['ab12:cd34:ef56:0789', 'AC'],          // a key fingerprint
    ['127.0.0.1:9000', '19'],               // an address: host and port
    ['[::1]:9000', '[1'],                  // colons inside the brackets split too
    ['a\t\n b', 'AB'],
    [':x', 'X'],                            // empty first part contributes nothing
    ['éric ödön', 'ÉÖ'],
    ['😀 bob', '😀B'],                       // a whole code point, not half a surrogate pair
    ['<b>x</b> y', '<Y'],
    ['', '?'],
    ['   ', '?'],
    [':::', '?'],
    [undefined, '?'],
    [null, '?'],
  ];
  for (const [name, want] of cases) assert.equal(h.initials(name), want, JSON.stringify(name));
});

test('avatar colour: sum of character codes modulo 4 picks from the four colours', () => {
  const cases = [
    ['', '#00a884'],
    ['d', '#00a884'],      // 100 % 4 = 0
    ['a', '#6a4ca8'],      // 97 % 4 = 1
    ['b', '#c2682b'],      // 98 % 4 = 2
    ['c', '#2d6cdf'],      // 99 % 4 = 3
    ['ab', '#2d6cdf'],     // 195 % 4 = 3
    ['Anna', '#c2682b'],   // 65 + 110 + 110 + 97 = 382, % 4 = 2
  ];
  for (const [name, want] of cases) assert.equal(h.avatarColour(name), want, JSON.stringify(name));
  assert.equal(h.avatarColour(undefined), '#00a884');
});

test('frame bodies: only one JSON object counts', () => {
  assert.deepEqual({ ...h.parseBody('{"state":"new","contact":"a"}') }, { state: 'new', contact: 'a' });
  for (const bad of ['', 'not json', '[1,2]', 'null', '"text"', '3', '{"a":1', '✓ connected; verified peer ab12']) {
    assert.equal(h.parseBody(bad), null, bad);
  }
});

test('pin states: only a pinned key opens the composer; a changed key blocks, whatever else it says', () => {
  const cases = [
    [{ state: 'verified' }, { status: 'encrypted · verified', composer: true, badge: true, blocked: false }],
    [{ state: 'known' }, { status: 'encrypted · not verified yet', composer: true, badge: false, blocked: false }],
    [{ state: 'new' }, { status: 'encrypted · new contact, not verified', composer: true, badge: false, blocked: false }],
    [{ state: 'changed', previous: 'aaaa', fingerprint: 'bbbb' },
      { status: 'key changed — not connected', composer: false, badge: false, blocked: true }],
    // Anything unknown is treated as the unsafe case.
    [{ state: 'VERIFIED' }, { status: 'key changed — not connected', composer: false, badge: false, blocked: true }],
    [{}, { status: 'key changed — not connected', composer: false, badge: false, blocked: true }],
    [null, { status: 'key changed — not connected', composer: false, badge: false, blocked: true }],
  ];
  for (const [pin, want] of cases) assert.deepEqual({ ...h.pinView(pin) }, want, JSON.stringify(pin));
});

test('humanize: first matching rule wins, everything else passes unchanged', () => {
  const name = 'Bob <b>&"';
  const unreachable = name + " isn't reachable right now. They need to be online and have shared their address.";
  const cases = [
    ["resolving 'Bob' by identity via the relay…", 'Finding ' + name + '…'],
    ["resolved 'Bob', but no usable address for this build", unreachable],
    ["could not resolve 'Bob' (unknown contact, no pairwise root, or no record)", unreachable],
    ["resolved 'Bob' → connect 127.0.0.1:9000", 'Found them — connecting…'],
    ['✓ connected; verified peer ab12:cd34', 'Connected — end-to-end encrypted ✓'],
    ['[peer disconnected]', 'Disconnected'],
    ['[peer disconnected] after 3 messages', 'Disconnected'],
    ['resolve failed: relay unreachable', 'resolve failed: relay unreachable'],
    ['connecting to 127.0.0.1:9000 …', 'connecting to 127.0.0.1:9000 …'],
    ['connect failed: Connection refused', 'connect failed: Connection refused'],
    ['set HYLDREX_RELAY to a relay address to dial by identity', 'set HYLDREX_RELAY to a relay address to dial by identity'],
    ['✓ peer 127.0.0.1:5555 connected; verified ab12', '✓ peer 127.0.0.1:5555 connected; verified ab12'],
    ['note: [peer disconnected]', 'note: [peer disconnected]'],
    ['strict mode is on (HYLDREX_STRICT): direct chats are refused',
      'Strict mode is on (HYLDREX_STRICT): chats here connect directly, which shows your IP address to the other side, so this server refuses them.'],
    ['', ''],
  ];
  for (const [line, want] of cases) assert.equal(h.humanize(line, name), want, line);
});

test('file cards: sizes and states read as a person expects', () => {
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [20000, '20 kB'], [1_500_000, '1.5 MB'],
    [256 * 1024 * 1024, '268 MB'], [-1, '?'], [NaN, '?'], [undefined, '?']];
  for (const [n, want] of sizes) assert.equal(h.humanSize(n), want, String(n));
  const states = [
    [{ state: 'offered', done: 0, size: 10 }, 'receiving…'],
    [{ state: 'progress', done: 5, size: 10 }, 'receiving… 50%'],
    [{ state: 'progress', done: 0, size: 0 }, 'receiving… 100%'],
    [{ state: 'saved', done: 10, size: 10, mismatch: false }, 'received'],
    [{ state: 'saved', done: 7, size: 10, mismatch: true }, 'received 7 B — size does not match'],
    [{ state: 'refused', why: 'not enough free disk space' }, 'refused: not enough free disk space'],
    [{ state: 'refused' }, 'refused: ?'],
    [{ state: 'other' }, ''],
  ];
  for (const [f, want] of states) assert.equal(h.fileStateText(f), want, JSON.stringify(f));
});

test('time since last opened: now, whole minutes, hours, days; nothing if never', () => {
  const now = 1_700_000_000_000;
  const cases = [
    [undefined, ''],
    [NaN, ''],
    [now, 'now'],
    [now - 59_999, 'now'],
    [now + 5_000, 'now'],               // a clock set back still reads "now"
    [now - 60_000, '1m'],
    [now - 3_599_999, '59m'],
    [now - 3_600_000, '1h'],
    [now - 86_399_999, '23h'],
    [now - 86_400_000, '1d'],
    [now - 10 * 86_400_000 - 1, '10d'],
  ];
  for (const [then, want] of cases) assert.equal(h.timeAgo(then, now), want, String(then));
});

test('contact order: starred, then newest opened, never opened last, then by name', () => {
  const contacts = ['dora', 'carl', 'bea', 'anna', 'emil', 'fred'].map((name) => ({ name }));
  const stars = ['emil', 'carl'];
  const seen = h.parseSeen(JSON.stringify({ carl: 100, bea: 300, dora: 200 }));
  const order = h.sortContacts(contacts, stars, seen).map((c) => c.name);
  assert.deepEqual(order, ['carl', 'emil', 'bea', 'dora', 'anna', 'fred']);
  assert.deepEqual(contacts.map((c) => c.name), ['dora', 'carl', 'bea', 'anna', 'emil', 'fred'], 'input left as it was');
});

test('contact order: names that are Object members are ordinary names', () => {
  const contacts = ['constructor', 'toString', '__proto__', 'zed'].map((name) => ({ name }));
  const seen = h.parseSeen(JSON.stringify({ zed: 5 }));
  const order = h.sortContacts(contacts, [], seen).map((c) => c.name);
  assert.equal(order[0], 'zed');
  assert.deepEqual(order.slice(1).sort(), ['__proto__', 'constructor', 'toString']);
  assert.equal(h.seenAt(seen, 'constructor'), undefined);
});

test('stored values: unreadable or misshapen ones count as empty', () => {
  const starCases = [
    [null, []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
    ['"anna"', []],
    ['["anna",3,null,"bea"]', ['anna', 'bea']],
  ];
  for (const [raw, want] of starCases) assert.deepEqual([...h.parseStars(raw)], want, String(raw));

  const seenCases = [
    [null, []],
    ['garbage', []],
    ['[1,2]', []],
    ['null', []],
    ['{"anna":5,"bea":"yesterday","cy":null}', [['anna', 5]]],
    ['{"__proto__":7,"constructor":9}', [['__proto__', 7], ['constructor', 9]]],
  ];
  for (const [raw, want] of seenCases) {
    assert.deepEqual(JSON.parse(JSON.stringify(Object.entries(h.parseSeen(raw)))), want, String(raw));
  }
  const proto = h.parseSeen('{"__proto__":7}');
  assert.equal(h.seenAt(proto, '__proto__'), 7);
});

test('socket frames split at the first line feed only', () => {
  const cases = [
    ['sys\n✓ connected; verified peer ab', 'sys', '✓ connected; verified peer ab'],
    ['peer\nline one\nline two', 'peer', 'line one\nline two'],
    ['you\n', 'you', ''],
    ['no line feed', '', 'no line feed'],
  ];
  for (const [text, kind, body] of cases) {
    const f = h.splitFrame(text);
    assert.equal(f.kind, kind, text);
    assert.equal(f.body, body, text);
  }
});

test('invite message wraps the invite between the fixed lines', () => {
  assert.equal(h.inviteMessage('00ff'),
    "Let's chat privately on hyldrex (end-to-end & post-quantum encrypted).\n\nMy invite:\n00ff" +
    '\n\nOpen the app → Add a friend → I have an invite → paste this.');
});

test('page stays within its content-security-policy and inserts no markup from data', () => {
  // Nothing is loaded from elsewhere: no external script, style, image, font or frame.
  assert.doesNotMatch(page, /<(script|img|iframe|link|object|embed|audio|video|source)\b[^>]*\s(src|href)\s*=/i);
  assert.doesNotMatch(page, /url\(/i);
  assert.doesNotMatch(page, /@import/i);
  // No inline event-handler attributes in the markup.
  assert.doesNotMatch(page, /<[a-z][^>]*\son[a-z]+\s*=/i);
  // No way from text to markup or code.
  for (const bad of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function', 'setTimeout(\'', 'setInterval(\'']) {
    assert.ok(!page.includes(bad), 'page uses ' + bad);
  }
  // Exactly one inline script and one inline style, as the policy allows.
  assert.equal((page.match(/<script\b/g) || []).length, 1);
  assert.equal((page.match(/<style\b/g) || []).length, 1);
});

test('rowLine: the last message on one line, own ones after "You: ", else where the contact stands', () => {
  const contact = { name: 'Ann', ready: true };
  const cases = [
    [contact, { last: { from: 'peer', text: 'hi\n  there\tyou' } }, 'hi there you'],
    [contact, { last: { from: 'you', text: 'see you' } }, 'You: see you'],
    [contact, { last: { from: 'peer', text: '<b>x</b>' } }, '<b>x</b>'],   // shown as text by the caller
    [contact, { last: null }, 'tap to chat'],
    [contact, undefined, 'tap to chat'],
    [contact, { last: { from: 'peer', text: 42 } }, 'tap to chat'],        // not a text: ignored
    [{ name: 'Bo', ready: false }, undefined, 'setting up…'],
    [{ name: 'Bo', ready: true, waiting: true }, undefined, 'waiting for them to accept your request…'],
  ];
  for (const [c, conv, want] of cases) assert.equal(h.rowLine(c, conv), want, JSON.stringify([c, conv]));
});

test('presenceText: said for a running, starting or failed chat only', () => {
  const cases = [['connected', 'connected'], ['connecting', 'connecting…'], ['unreachable', 'not reachable right now'],
    ['offline', ''], [undefined, ''], ['<b>', '']];
  for (const [state, want] of cases) assert.equal(h.presenceText(state), want, String(state));
});
