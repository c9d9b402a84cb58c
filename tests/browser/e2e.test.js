// The page in headless Chromium against real `hyldrex-demo gui` servers: two
// profiles become contacts through an invite and a relay, one page chats with
// the other profile's terminal listener, found by identity through the
// directory, and every view is saved as a screenshot at a phone and a desktop
// width. Everything runs on loopback in temporary directories.
//
// Run: HYLDREX_DEMO_BIN=build/hyldrex-demo node --test tests/browser/e2e.test.js
// (ctest passes the built program; screenshots go to HYLDREX_BROWSER_SHOTS,
// by default browser-shots/ beside the program).
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
// Without the networking switches Chromium keeps trying to reach its own
// services, which a closed network refuses many times over.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };
// An upper bound for anything awaited, not an expected duration: the slowest
// wait is the page's accept poll, which runs every 8 seconds.
const LIMIT_MS = 90_000;
const TEST_POW = '2';

const DEMO_BIN = process.env.HYLDREX_DEMO_BIN ? path.resolve(process.env.HYLDREX_DEMO_BIN) : '';
const SHOTS = process.env.HYLDREX_BROWSER_SHOTS
  ? path.resolve(process.env.HYLDREX_BROWSER_SHOTS)
  : path.join(path.dirname(DEMO_BIN || '.'), 'browser-shots');

// What B calls A: markup that would bold the text and run a script if a name
// ever reached innerHTML.
const HOSTILE_NAME = '<b>&amp;"x"</b><img src=x onerror=alert(1)>';

// ---- processes: each is ended by its own PID, also when the test fails ----

const running = new Set();

class Proc {
  constructor(label, args, cwd, env) {
    this.label = label;
    this.out = '';
    this.err = '';
    this.exitCode = undefined;
    this.child = spawn(DEMO_BIN, args, { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    running.add(this);
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code === null ? signal : code;
        running.delete(this);
        resolve(this.exitCode);
      });
      this.child.on('error', (e) => {
        this.err += String(e);
        this.exitCode = 'spawn failed';
        running.delete(this);
        resolve(this.exitCode);
      });
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.child.stdin.on('error', () => { /* the process is gone; its exit is reported elsewhere */ });
  }

  describe() {
    return `${this.label} (pid ${this.pid}, exit ${this.exitCode})\n--- stdout:\n${this.out}\n--- stderr:\n${this.err}`;
  }

  // Waits until the standard output holds `text`; fails at once if the process ends first.
  async waitForOut(text) {
    const deadline = Date.now() + LIMIT_MS;
    while (!this.out.includes(text)) {
      if (this.exitCode !== undefined) throw new Error(`ended before printing ${JSON.stringify(text)}: ${this.describe()}`);
      if (Date.now() > deadline) throw new Error(`never printed ${JSON.stringify(text)}: ${this.describe()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async waitExit() {
    const timer = setTimeout(() => this.stop(), LIMIT_MS);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }

  write(text) { this.child.stdin.write(text); }

  async stop() {
    if (this.exitCode !== undefined) return;
    try { process.kill(this.pid, 'SIGTERM'); } catch (e) { return; }
    const timer = setTimeout(() => { try { process.kill(this.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}

// A test runner that dies still takes its programs with it.
process.on('exit', () => {
  for (const p of running) { try { process.kill(p.pid, 'SIGKILL'); } catch (e) { /* gone */ } }
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The environment of every program here: the test relay's low proof of work,
// no access key, the default profile of its own directory, strict mode off,
// and no desktop browser started by `gui`.
function programEnv(extra) {
  const env = { ...process.env, HYLDREX_RELAY_POW: TEST_POW, HYLDREX_NO_BROWSER: '1', ...extra };
  for (const k of ['HYLDREX_PROFILE', 'HYLDREX_STRICT', 'HYLDREX_RELAY_KEY', 'HYLDREX_RELAY']) {
    if (!(k in extra)) delete env[k];
  }
  return env;
}

// The address a `gui` server printed for `addr`, with its token.
function printedAddress(out, addr) {
  const m = out.match(new RegExp('http://' + addr.replace(/\./g, '\\.') + '/\\?token=[0-9a-f]{64}'));
  assert.ok(m, 'no address with a token in: ' + out);
  return m[0];
}

// ---- page helpers ----

async function waitFor(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: LIMIT_MS, polling: 100 });
  } catch (e) {
    const seen = await page.evaluate(() => ({
      view: [...document.querySelectorAll('.view.on')].map((v) => v.id).join(','),
      toast: document.getElementById('toast').textContent,
      thread: [...document.querySelectorAll('#thread > *')].map((n) => `[${n.className}] ${n.textContent}`),
      sheet: [...document.querySelectorAll('.sheet.on')].map((n) => n.id).join(','),
      list: document.getElementById('contactList').textContent,
      invite: document.getElementById('inviteStatus').textContent,
      paste: document.getElementById('pasteStatus').textContent,
    })).catch(() => 'page unavailable');
    throw new Error(`${what}: not seen (${e.message.split('\n')[0]}); page shows ${JSON.stringify(seen, null, 1)}`);
  }
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (page, sel, want) =>
  waitFor(page, `${sel} reading ${JSON.stringify(want)}`,
    ([s, w]) => { const e = document.querySelector(s); return e !== null && e.textContent === w; }, [sel, want]);
const waitView = (page, id) =>
  waitFor(page, `view ${id}`, (v) => document.getElementById(v).classList.contains('on'), id);
const waitToast = (page, want) =>
  waitFor(page, `toast ${JSON.stringify(want)}`,
    (w) => { const t = document.getElementById('toast'); return t.classList.contains('on') && t.textContent === w; }, want);
const toastGone = (page) =>
  waitFor(page, 'the toast gone', () => !document.getElementById('toast').classList.contains('on'));
const waitNote = (page, want) =>
  waitFor(page, `note ${JSON.stringify(want)}`,
    (w) => [...document.querySelectorAll('#thread .note')].some((n) => n.textContent === w), want);
const waitBubble = (page, cls, want) =>
  waitFor(page, `${cls} bubble ${JSON.stringify(want)}`,
    ([c, w]) => [...document.querySelectorAll('#thread .bubble.' + c + ' .text')].some((n) => n.textContent === w), [cls, want]);

// The rows of the contact list as the person sees them.
const rows = (page) => page.$$eval('#contactList .row', (rs) => rs.map((r) => ({
  // The name's own text; a verified contact's badge follows it.
  name: r.querySelector('.name').firstChild.textContent,
  verified: r.querySelector('.name .badge')?.textContent === 'verified',
  sub: r.querySelector('.sub').textContent,
  avatar: r.querySelector('.avatar').textContent,
  elementsInName: r.querySelector('.name').querySelectorAll('*:not(.badge)').length,
})));
const waitRow = (page, name) =>
  waitFor(page, `contact row ${JSON.stringify(name)}`,
    (n) => [...document.querySelectorAll('#contactList .row .name')].some((e) => e.firstChild.textContent === n), name);
const rowByName = (page, name) =>
  page.locator('#contactList .row').filter({ has: page.locator('.name', { hasText: name }) }).first();

// The safety emoji a terminal program printed in its banner.
function safetyOf(proc) {
  const m = proc.out.match(/safety check \(compare with your peer out-of-band\): (.*)\n/);
  return m ? m[1] : '';
}

// Saves the page at both widths. `prepare` runs before each capture, for what
// does not last (a toast).
async function shoot(page, name, prepare) {
  for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    await page.setViewportSize(size);
    if (prepare) await prepare();
    await page.screenshot({ path: path.join(SHOTS, `${name}-${label}.png`), animations: 'disabled' });
  }
  await page.setViewportSize(PHONE);
}

// ---- the scenario ----

describe('the page in a real browser', () => {
  // The steps build on each other: after one fails, the rest fail at once
  // instead of each waiting out its limits on a page in the wrong state.
  // A setup that fails (no Chromium, say) fails every step, rather than
  // leaving them cancelled.
  let setupError = null;
  let failedStep = '';
  const step = (name, fn) => it(name, async () => {
    if (setupError) throw setupError;
    if (failedStep) throw new Error(`not run: the step "${failedStep}" failed`);
    try { await fn(); } catch (e) { failedStep = name; throw e; }
  });
  let tmp;
  let relay;
  let context;
  const guis = {};
  const pages = {};
  const problems = [];      // script errors and dialogs on either page
  let addrOf = {};
  const entryOf = {};
  let inviteText = '';
  let listener;
  let listenAddr = '';

  before(async () => {
    try { await setUp(); } catch (e) { setupError = e; }
  });

  async function setUp() {
    assert.ok(DEMO_BIN && fs.existsSync(DEMO_BIN),
      `HYLDREX_DEMO_BIN must name the built hyldrex-demo (got ${JSON.stringify(DEMO_BIN)})`);
    assert.ok(fs.existsSync(CHROMIUM),
      `${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps --browser)`);
    let chromium;
    try {
      ({ chromium } = require('playwright-core'));
    } catch (e) {
      throw new Error(`playwright-core is not installed: run npm ci in tests/browser (scripts/install-deps --browser): ${e.message}`);
    }
    fs.mkdirSync(SHOTS, { recursive: true });
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hyldrex-browser-'));
    for (const d of ['relay', 'a', 'b', 'c', 'chromium']) fs.mkdirSync(path.join(tmp, d));

    const relayAddr = '127.0.0.1:' + await freePort();
    relay = new Proc('relay', ['relay', relayAddr], path.join(tmp, 'relay'),
      programEnv({ HYLDREX_RELAY_DATA: path.join(tmp, 'relay', 'relay-store.bin') }));
    await relay.waitForOut('oblivious relay on ' + relayAddr);
    addrOf.relay = relayAddr;

    for (const who of ['a', 'b', 'c']) {
      const addr = '127.0.0.1:' + await freePort();
      guis[who] = new Proc('gui ' + who, ['gui', addr], path.join(tmp, who), programEnv({ HYLDREX_RELAY: relayAddr }));
      await guis[who].waitForOut('close it to quit)');
      addrOf[who] = addr;
      entryOf[who] = printedAddress(guis[who].out, addr);
    }

    context = await chromium.launchPersistentContext(path.join(tmp, 'chromium'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: PHONE,
      permissions: ['clipboard-read', 'clipboard-write'], timeout: LIMIT_MS,
    });
    for (const who of ['a', 'b', 'c']) {
      const page = await context.newPage();
      page.setDefaultTimeout(LIMIT_MS);
      page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
      page.on('dialog', (d) => { problems.push(`${who}: dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
      await page.goto(entryOf[who]);
      pages[who] = page;
    }
  }

  after(async () => {
    if (context) await context.close().catch(() => {});
    await Promise.all([...running].map((p) => p.stop()));
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  step('only the printed address opens the page; without it the page and the API are closed', async () => {
    // Node's fetch: a client without the cookie.
    const base = `http://${addrOf.a}`;
    const res = await fetch(base + '/');
    assert.equal(res.status, 401);
    assert.match(await res.text(), /Open that address in this browser/);
    for (const p of ['/api/contacts', '/api/whoami', '/api/contacts?token=' + entryOf.a.split('token=')[1]]) {
      const r = await fetch(base + p);
      assert.ok(r.status === 401 || r.status === 404, `${p}: ${r.status}`);
      if (r.status === 401) assert.ok(typeof (await r.json()).error === 'string');
    }
    // The page opened from the printed address got in, and the token left the address bar.
    assert.equal(pages.a.url(), base + '/');
    const cookies = await context.cookies(base);
    const mine = cookies.find((c) => c.name === 'hyldrex-' + addrOf.a.split(':')[1]);
    assert.ok(mine, JSON.stringify(cookies));
    assert.equal(mine.httpOnly, true);
    assert.equal(mine.sameSite, 'Strict');
    assert.equal(await pages.a.evaluate(() => document.cookie), '');
    // A page of another origin's server is not let in by this one's cookie.
    const other = await context.newPage();
    await other.goto(`http://localhost:${addrOf.a.split(':')[1]}/`);
    assert.match(await other.textContent('body'), /printed when it started/);
    await shoot(other, 'locked');
    await other.close();
  });

  step('home loads the identity, and settings and the toast show their texts', async () => {
    const a = pages.a;
    await waitText(a, '#meSub', 'tap + to add a friend');
    assert.equal(await text(a, '#meAvatar'), '🔒');
    await waitText(a, '#contactList .empty b', 'No chats yet');
    assert.equal(await text(a, '#contactList .empty'),
      '💬No chats yetTap the + button to invite a friend. Once they accept, your chat appears here — private & encrypted.');
    await shoot(a, 'home-empty');

    await a.click('#btnSettings');
    await waitView(a, 'vSettings');
    const who = await a.evaluate(() => fetch('/api/whoami').then((r) => r.json()));
    assert.match(who.identity, /^[0-9a-f]{4}( [0-9a-f]{4}){3}$/);
    assert.equal(await text(a, '#meId'), who.identity);
    await shoot(a, 'settings');

    // No button here that does nothing: each one in settings saves something.
    assert.deepEqual(await a.$$eval('#vSettings button:not([data-back])', (bs) => bs.map((b) => b.id)),
      ['btnSaveRelay', 'btnSaveDirect', 'btnNotify']);
    await a.click('#vSettings [data-back]');
    await waitView(a, 'vContacts');
  });

  step('the fixed texts read as written once the style sheet has applied', async () => {
    // innerText is what the person reads: it follows text-transform and collapses white space.
    const cases = [
      ['#vContacts .bar .title', 'text', 'hyldrex'],
      ['#btnSettings', 'text', '⚙️'], ['#btnSettings', 'title', 'Settings'],
      ['#btnAdd', 'text', '+'], ['#btnAdd', 'title', 'Add friend'],
      ['#chatBack', 'text', '‹'], ['#chatVerify', 'text', '🛡️'], ['#chatVerify', 'title', "Verify it's really them"],
      ['#msg', 'placeholder', 'Message'], ['#btnSend', 'text', '➤'],
      ['#vInvite .title', 'text', 'Invite a friend'],
      ['#vInvite p', 'text', "Send this private invite to one person. When they accept, you'll both appear in each other's contacts."],
      ['#vInvite p b', 'text', 'one'],
      ['#btnShare', 'text', 'Share invite…'], ['#btnCopy', 'text', 'Copy invite'],
      ['#vInvite p.dim', 'text', "Don't have the app yet? They can install hyldrex, then open your invite to connect. (Install link coming with the first release.)"],
      ['#vInvite p.dim i', 'text', '(Install link coming with the first release.)'],
      ['#vPaste .title', 'text', 'Add with an invite'],
      ['#vPaste p', 'text', 'Paste the invite a friend sent you, give them a name, and add them.'],
      ['#pasteName', 'placeholder', 'Their name (e.g. Anna)'], ['#pasteInvite', 'placeholder', 'Paste the invite here…'],
      ['#btnAddContact', 'text', 'Add contact'],
      ['#vVerify p', 'text', "To be 100% sure no one is impersonating them, compare these emojis with your friend over a call or in person. If they match, you're talking to the real them."],
      ['#verifyEmoji', 'text', '…'], ['#btnMatch', 'text', 'They match — mark verified ✓'],
      ['#vSettings .title', 'text', 'Settings'],
      ['#vSettings .section:nth-of-type(1)', 'text', 'Your account'],
      ['#vSettings .card .dim', 'text', 'Your security ID'],
      ['#aboutTitle', 'text', 'About'],
      ['#aboutText', 'text', 'hyldrex — private, end-to-end & post-quantum encrypted messaging. No phone number, no servers that can read your messages.'],
      ['#sheet h2', 'text', 'Add a friend'],
      ['#optInvite', 'text', '📤\nInvite a friend\nShare a private invite via WhatsApp, email, SMS…'],
      ['#optPaste', 'text', '📥\nI have an invite\nPaste an invite someone sent you'],
    ];
    const got = await pages.a.evaluate((cs) => cs.map(([sel, prop]) => {
      const e = document.querySelector(sel);
      if (e === null) return null;
      return prop === 'text' ? e.innerText.replace(/[ \t]+/g, ' ').trim() : e.getAttribute(prop);
    }), cases);
    assert.deepEqual(cases.map(([sel, prop], i) => [sel, prop, got[i]]), cases);
  });

  step('an invite made on one page adds its maker on the other, and the maker accepts it once', async () => {
    const { a, b, c } = pages;
    await a.click('#btnAdd');
    await waitFor(a, 'the add sheet', () => document.getElementById('sheet').classList.contains('on'));
    await shoot(a, 'sheet');
    // The sheet keeps the focus: Tab cycles inside it, and Escape closes it.
    for (let i = 0; i < 4; i++) {
      await a.keyboard.press('Tab');
      assert.ok(await a.evaluate(() => document.getElementById('sheet').contains(document.activeElement)), `tab ${i}`);
    }
    await a.keyboard.press('Escape');
    await waitFor(a, 'the add sheet closed', () => !document.getElementById('sheet').classList.contains('on'));
    await a.click('#btnAdd');
    await a.click('#optInvite');
    await waitView(a, 'vInvite');
    await waitText(a, '#inviteStatus', 'Ready to share. This invite works once.');
    await shoot(a, 'invite');

    await shoot(a, 'toast', async () => {
      await a.click('#btnCopy');
      await waitToast(a, 'Invite copied');
    });
    const message = await a.evaluate(() => navigator.clipboard.readText());
    const lines = message.split('\n');
    assert.equal(lines.length, 6, message);
    assert.equal(lines.slice(0, 3).join('\n'), "Let's chat privately on hyldrex (end-to-end & post-quantum encrypted).\n\nMy invite:");
    assert.equal(lines.slice(4).join('\n'), '\nOpen the app → Add a friend → I have an invite → paste this.');
    inviteText = lines[3];
    assert.match(inviteText, /^[0-9a-f]{2688}$/);
    // Escape leaves the view for home, where the accept poll runs.
    await a.keyboard.press('Escape');
    await waitView(a, 'vContacts');

    // B offers a name of its own in settings.
    await waitText(b, '#meSub', 'tap + to add a friend');
    await b.click('#btnSettings');
    await b.fill('#myNameField', 'Bea');
    await b.press('#myNameField', 'Tab');
    // A relay that is not there: the add fails in plain words and adds no one.
    const deadRelay = '127.0.0.1:' + await freePort();
    await b.fill('#relayField', deadRelay);
    await b.click('#btnSaveRelay');
    await waitText(b, '#settingsStatus', 'Saved. Invites and contacts now go through ' + deadRelay + '.');
    await shoot(b, 'settings-relay');
    await b.click('#vSettings [data-back]');

    await b.click('#btnAdd');
    await b.click('#optPaste');
    await waitView(b, 'vPaste');
    await b.click('#btnAddContact');
    await waitText(b, '#pasteStatus', 'enter a name and paste the invite.');
    await b.fill('#pasteName', HOSTILE_NAME);
    await b.fill('#pasteInvite', 'hello, this is no invite');
    await b.click('#btnAddContact');
    await waitText(b, '#pasteStatus', 'could not add: invite is not valid hex');

    // The whole shared message, wrapped by a mail program, is taken as it is.
    const wrapped = message.replace(inviteText, inviteText.match(/.{1,64}/g).join('\n'));
    await b.fill('#pasteName', '  ' + HOSTILE_NAME + '  ');
    await b.fill('#pasteInvite', wrapped);
    await b.click('#btnAddContact');
    await waitFor(b, 'the relay failure', () => document.getElementById('pasteStatus').textContent.includes('did not take the request'));
    const failed = await text(b, '#pasteStatus');
    assert.match(failed, new RegExp('^could not add: the relay at ' + deadRelay.replace(/\./g, '\\.') + ' did not take the request .*no contact was added\\. Try again'), failed);
    assert.equal(await b.$eval('#btnRetryAdd', (e) => e.hidden), false);
    const none = await b.evaluate(() => fetch('/api/contacts').then((r) => r.json()));
    assert.deepEqual(none.contacts, []);
    await shoot(b, 'paste-failed');

    // The relay back in settings, then the same invite and name again.
    await b.evaluate((relay) => fetch('/api/settings', { method: 'POST', body: 'relay\n' + relay }), addrOf.relay);
    await b.evaluate(() => fetch('/api/config').then((r) => r.json()).then((c) => applyConfig(c)));
    await b.click('#btnRetryAdd');
    await waitToast(b, HOSTILE_NAME + ' added ✓ — they will see your request');
    await waitView(b, 'vContacts');
    await waitRow(b, HOSTILE_NAME);
    assert.deepEqual((await rows(b)).map((r) => r.sub), ['waiting for them to accept your request…']);
    await shoot(b, 'home-waiting');

    // A's poll accepts it and asks A to name the new contact, offering B's name.
    const bId = await b.evaluate(() => fetch('/api/whoami').then((r) => r.json()).then((j) => j.identity));
    await waitFor(a, 'the naming sheet', () => document.getElementById('nameSheet').classList.contains('on'));
    assert.equal(await a.$eval('#nameField', (e) => e.value), 'Bea');
    assert.match(await text(a, '#nameText'), new RegExp(bId));
    await shoot(a, 'name-contact');
    await a.fill('#nameField', 'Bea B.');
    await a.click('#btnNameSave');
    await waitToast(a, 'Bea B. is now a contact 🎉');
    await waitRow(a, 'Bea B.');
    const aRows = await rows(a);
    assert.deepEqual(aRows.map((r) => [r.name, r.sub]), [['Bea B.', 'tap to chat']]);
    assert.equal(aRows[0].avatar, 'BB');
    await shoot(a, 'home-contacts');

    // B's page learns that A accepted: the row stops waiting.
    await waitFor(b, 'the accept on B', (n) => [...document.querySelectorAll('#contactList .row')].some((r) =>
      r.dataset.name === n && r.querySelector('.sub').textContent === 'tap to chat'), HOSTILE_NAME);

    // A third page uses the same invite: refused, and A is told once.
    await waitText(c, '#meSub', 'tap + to add a friend');
    const cId = await c.evaluate(() => fetch('/api/whoami').then((r) => r.json()).then((j) => j.identity));
    await c.click('#btnAdd');
    await c.click('#optPaste');
    await c.fill('#pasteName', 'maker');
    await c.fill('#pasteInvite', inviteText);
    await c.click('#btnAddContact');
    await waitView(c, 'vContacts');
    await waitToast(a, 'Refused a request from ' + cId + ': that invite was already used by someone else');
    // Later polls neither accept it nor say it again; A's list is unchanged.
    const again = await a.evaluate((relay) => fetch('/api/invite/accept', { method: 'POST', body: relay }).then((r) => r.json()), addrOf.relay);
    assert.deepEqual(again, { accepted: [], refused: [], seen: [] });
    assert.deepEqual((await rows(a)).map((r) => r.name), ['Bea B.']);
  });

  step('a name with markup in it is shown as text in the list and the chat', async () => {
    const b = pages.b;
    const bRows = await rows(b);
    assert.deepEqual(bRows, [{ name: HOSTILE_NAME, sub: 'tap to chat', avatar: '<S', verified: false, elementsInName: 0 }]);
    assert.equal(await b.$$eval('#vContacts b, #vContacts img', (es) => es.length), 0);
    await shoot(b, 'home-contacts-markup-name');
  });

  step('a chat opened on the page reaches the terminal listener by identity, both ways', async () => {
    const b = pages.b;
    // A's terminal side: a listener of the same profile as A's page, and its address in the directory.
    listenAddr = '127.0.0.1:' + await freePort();
    listener = new Proc('listener a', ['listen', listenAddr], path.join(tmp, 'a'), programEnv({}));
    await listener.waitForOut('always-on, waiting for peers...');
    // A's own server published its direct listener when B became a contact; the
    // terminal's record, published after it, is the newer one.
    await guis.a.waitForOut('gui: published your direct address ');
    const publish = new Proc('dir-publish a', ['dir-publish', addrOf.relay, 'abcdefghabcdefgh.onion', listenAddr],
      path.join(tmp, 'a'), programEnv({}));
    assert.equal(await publish.waitExit(), 0, publish.describe());
    assert.match(publish.out, /published your address to 1 contact\(s\)/);

    await rowByName(b, HOSTILE_NAME).click();
    await waitView(b, 'vChat');
    assert.equal(await text(b, '#chatName'), HOSTILE_NAME);
    assert.equal(await text(b, '#chatAvatar'), '<S');
    await waitNote(b, 'Connected — end-to-end encrypted');
    await waitText(b, '#chatStatus', 'encrypted · not verified yet');
    const notes = await b.$$eval('#thread .note', (ns) => ns.map((n) => n.textContent));
    // Status lines read as a person would say them; the pin frame says the chat is up and how far it is
    // trusted, so the server's own "connected" line adds nothing.
    assert.deepEqual(notes, [
      'Connecting directly — this build has no Tor, so they will see your IP address.',
      'Finding ' + HOSTILE_NAME + '…',
      'Found them — connecting…',
      'connecting to ' + listenAddr + ' …',
      'Connected — end-to-end encrypted',
    ]);
    assert.equal(await b.$$eval('#vChat b, #vChat img', (es) => es.length), 0);
    assert.equal(await b.$eval('#msg', (e) => e.disabled), false);

    // Page to terminal: typed and sent with Enter, exactly as typed.
    const typed = 'hello from the page <i>&lt; ünïcode ✓';
    await b.fill('#msg', typed);
    await b.press('#msg', 'Enter');
    await waitBubble(b, 'own', typed);
    assert.equal(await b.$eval('#msg', (e) => e.value), '');
    await listener.waitForOut('peer> ' + typed + '\n');
    // The server reports the message as sent.
    await waitFor(b, 'the own bubble marked sent',
      () => document.querySelector('#thread .bubble.own')?.dataset.state === 'sent');
    // Shift+Enter breaks the line; Enter sends both lines as one message.
    await b.type('#msg', 'line one');
    await b.press('#msg', 'Shift+Enter');
    await b.type('#msg', 'line two');
    assert.equal(await b.$eval('#msg', (e) => e.value), 'line one\nline two');
    await b.press('#msg', 'Enter');
    await waitBubble(b, 'own', 'line one\nline two');
    await listener.waitForOut('peer> line one');

    // Terminal to page.
    const reply = 'hello from the terminal <b>bold?</b>';
    listener.write(reply + '\n');
    await waitBubble(b, 'peer', reply);
    // Nothing from a message became markup: each bubble holds only its text and its time.
    assert.equal(await b.$$eval('#thread .bubble *:not(.text):not(.time), #thread .bubble .text *', (es) => es.length), 0);
    assert.match(await b.$eval('#thread .bubble.peer .time', (e) => e.textContent), /^\d\d?:\d\d/);
    assert.deepEqual(await b.$$eval('#thread .day', (ds) => ds.map((d) => d.textContent)), ['Today']);
    await shoot(b, 'chat');
    // From 900 px wide the list stays beside the chat.
    await b.setViewportSize(DESKTOP);
    // The views slide into place (a short transition), so the layout is read once it has settled.
    await waitFor(b, 'the list and the chat side by side', () =>
      Math.round(document.getElementById('vContacts').getBoundingClientRect().left) === 0 &&
      Math.round(document.getElementById('vChat').getBoundingClientRect().left) === 380);
    const panes = await b.evaluate(() => ['vContacts', 'vChat'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width) > 0, document.getElementById(id).inert];
    }));
    assert.deepEqual(panes, [[0, true, false], [380, true, false]]);
    await b.setViewportSize(PHONE);

    await b.click('#chatVerify');
    await waitView(b, 'vVerify');
    assert.equal(await text(b, '#verifyTitle'), 'Verify ' + HOSTILE_NAME);
    // The same eight emoji as the listener's terminal, and only then the button.
    assert.equal(await text(b, '#verifyEmoji'), safetyOf(listener));
    assert.equal(await b.$eval('#btnMatch', (e) => e.disabled), false);
    await b.click('#btnMatch');
    await waitToast(b, 'Marked verified ✓');
    await waitView(b, 'vChat');
    // The toast follows what the profile stored.
    const listed = await b.evaluate(() => fetch('/api/contacts').then((r) => r.json()));
    assert.equal(listed.contacts.find((c) => c.name === HOSTILE_NAME)?.verified, true);
  });

  step('the listener leaving shows as disconnected, and the dialled address is no second contact', async () => {
    const b = pages.b;
    await listener.stop();
    await waitNote(b, 'Disconnected');
    await waitText(b, '#chatStatus', 'offline');
    assert.equal(await b.$eval('#msg', (e) => e.disabled), true);
    await shoot(b, 'chat-disconnected');

    // Escape leaves the chat, as its back button does.
    await b.focus('#thread');
    await b.keyboard.press('Escape');
    await waitView(b, 'vContacts');
    // The list as refreshed on the way back: the contact now carries its badge.
    await waitFor(b, 'the verified badge', () => document.querySelector('#contactList .row .name .badge') !== null);
    const listedRows = await rows(b);
    // One person, one contact: reached at an address, A is still the contact B named.
    assert.deepEqual(listedRows.map((r) => [r.name, r.verified]), [[HOSTILE_NAME, true]]);
    assert.equal(await b.$eval('#contactList .row .ago', (e) => e.textContent), 'now');
  });

  step('a changed key blocks the composer until the new key is accepted, and the verify view shows the emoji', async () => {
    const b = pages.b;
    const addr = '127.0.0.1:' + await freePort();
    for (const d of ['key1', 'key2']) fs.mkdirSync(path.join(tmp, d));
    const first = new Proc('listener key1', ['listen', addr], path.join(tmp, 'key1'), programEnv({}));
    await first.waitForOut('always-on, waiting for peers...');
    const firstId = first.out.match(/your identity: (.*)\n/)[1];

    // The page reaches this peer by its address (as a terminal `connect` does).
    const connect = (x) => openChat(x, 'connect ' + x);
    await b.evaluate(connect, addr);
    await waitText(b, '#chatStatus', 'encrypted · new contact, not verified');
    await b.fill('#msg', 'to the first key');
    await b.press('#msg', 'Enter');
    await first.waitForOut('peer> to the first key\n');
    await b.click('#chatVerify');
    await waitView(b, 'vVerify');
    assert.equal(await text(b, '#verifyEmoji'), safetyOf(first));
    await toastGone(b);
    await shoot(b, 'verify');
    await b.click('#btnMatch');
    await waitToast(b, 'Marked verified ✓');
    await waitView(b, 'vChat');
    assert.equal(await b.$eval('#chatBadge', (e) => getComputedStyle(e).display), 'inline-block');
    await first.stop();

    // Someone else answers at the address now.
    const second = new Proc('listener key2', ['listen', addr], path.join(tmp, 'key2'), programEnv({}));
    await second.waitForOut('always-on, waiting for peers...');
    const secondId = second.out.match(/your identity: (.*)\n/)[1];
    await b.evaluate(connect, addr);
    await waitFor(b, 'the key warning', () => document.getElementById('keyWarn').classList.contains('on'));
    assert.equal(await text(b, '#keyWarnOld'), firstId);
    assert.equal(await text(b, '#keyWarnNew'), secondId);
    assert.equal(await text(b, '#keyWarnName'), addr);
    await waitText(b, '#chatStatus', 'key changed — not connected');
    assert.equal(await b.$eval('#msg', (e) => e.disabled), true);
    assert.equal(await b.$eval('#btnSend', (e) => e.disabled), true);
    assert.equal(await b.$eval('#chatBadge', (e) => getComputedStyle(e).display), 'none');
    // The old conversation is not shown, and nothing reached the new key.
    assert.equal(await b.$$eval('#thread .bubble', (bs) => bs.length), 0);
    await toastGone(b);
    await shoot(b, 'key-changed');
    assert.equal(second.out.includes('peer> '), false);
    // The list warns instead of showing the old verified badge.
    await b.click('#btnLeaveKey');
    await waitView(b, 'vContacts');
    await waitFor(b, 'the key-changed badge', (n) => [...document.querySelectorAll('#contactList .row')]
      .some((r) => r.querySelector('.name').firstChild.textContent === n &&
        r.querySelector('.badge.warn')?.textContent === 'key changed'), addr);

    // Accepting forgets the old key and connects again: new and unverified,
    // the earlier messages marked as with the previous key.
    await b.evaluate(connect, addr);
    await waitFor(b, 'the key warning', () => document.getElementById('keyWarn').classList.contains('on'));
    await b.click('#btnAcceptKey');
    await waitText(b, '#chatStatus', 'encrypted · new contact, not verified');
    assert.equal(await b.$eval('#keyWarn', (e) => e.classList.contains('on')), false);
    await waitBubble(b, 'own', 'to the first key');
    await waitNote(b, 'New key accepted and pinned — verify it with the emoji (🛡️).');
    const order = await b.$$eval('#thread > *', (ns) => ns.map((n) => n.textContent));
    const at = order.indexOf('Earlier messages — with their previous key');
    assert.ok(at >= 0 && order[at + 1] === 'to the first key' &&
      order[at + 2] === 'New key accepted and pinned — verify it with the emoji (🛡️).', JSON.stringify(order));
    assert.equal(await b.$eval('#msg', (e) => e.disabled), false);
    const listed = await b.evaluate(() => fetch('/api/contacts').then((r) => r.json()));
    const entry = listed.contacts.find((c) => c.name === addr);
    assert.deepEqual([entry.fp, entry.verified], [secondId, false]);
    await shoot(b, 'key-accepted');
    await b.click('#chatBack');
    await second.stop();
  });

  it('neither page raised a script error or a dialog', () => {
    if (setupError) throw setupError;
    assert.deepEqual(problems, []);
  });
});
