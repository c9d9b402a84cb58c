// Two pages, each on its own `gui` server with a profile of its own, chat
// with each other in headless Chromium: they become contacts through an
// invite and a real relay, find each other through the directory, and no
// terminal takes part in their chat. A terminal caller who is no contact
// shows as a request; a chat that ends turns the composer off; a server that
// stops and comes back is shown and rejoined without a reload. New views are
// saved as screenshots at a phone and a desktop width.
//
// Run: HYLDREX_DEMO_BIN=build/hyldrex-demo node --test tests/browser/p2p.test.js
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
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
const waitNote = (page, want) =>
  waitFor(page, `note ${JSON.stringify(want)}`,
    (w) => [...document.querySelectorAll('#thread .note')].some((n) => n.textContent === w), want);
const waitBubble = (page, cls, want) =>
  waitFor(page, `${cls} bubble ${JSON.stringify(want)}`,
    ([c, w]) => [...document.querySelectorAll('#thread .bubble.' + c + ' .text')].some((n) => n.textContent === w), [cls, want]);
const bubbles = (page) => page.$$eval('#thread .bubble', (bs) => bs.map((b) =>
  (b.classList.contains('own') ? 'you: ' : 'peer: ') + b.querySelector('.text').textContent));
// A contact's row as the person sees it: name, the line under it, presence and unread count.
const row = (page, name) => page.evaluate((n) => {
  const r = [...document.querySelectorAll('#contactList .row')].find((x) => x.dataset.name === n);
  if (!r) return null;
  return {
    sub: r.querySelector('.sub').textContent,
    presence: r.querySelector('.presence')?.textContent ?? '',
    unread: r.querySelector('.unread')?.textContent ?? '',
    dot: r.querySelector('.dot') !== null,
  };
}, name);
const waitRow = (page, name, want) =>
  waitFor(page, `row ${name} ${JSON.stringify(want)}`, ([n, w]) => {
    const r = [...document.querySelectorAll('#contactList .row')].find((x) => x.dataset.name === n);
    if (!r) return false;
    const got = { sub: r.querySelector('.sub').textContent, unread: r.querySelector('.unread')?.textContent ?? '',
      presence: r.querySelector('.presence')?.textContent ?? '' };
    return Object.keys(w).every((k) => got[k] === w[k]);
  }, [name, want]);
const openRow = (page, name) => page.locator(`#contactList .row[data-name="${name}"]`).click();

async function shoot(page, name) {
  for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${label}.png`), animations: 'disabled' });
  }
  await page.setViewportSize(PHONE);
}

describe('two pages chat with each other', () => {
  let setupError = null;
  let failedStep = '';
  const step = (name, fn) => it(name, async () => {
    if (setupError) throw setupError;
    if (failedStep) throw new Error(`not run: the step "${failedStep}" failed`);
    try { await fn(); } catch (e) { failedStep = name; throw e; }
  });
  let tmp;
  let context;
  let relayAddr = '';
  const guis = {};
  const pages = {};
  const addrOf = {};
  const problems = [];

  function startGui(who) {
    guis[who] = new Proc('gui ' + who, ['gui', addrOf[who]], path.join(tmp, who), programEnv({ HYLDREX_RELAY: relayAddr }));
    return guis[who];
  }

  before(async () => {
    try { await setUp(); } catch (e) { setupError = e; }
  });

  async function setUp() {
    assert.ok(DEMO_BIN && fs.existsSync(DEMO_BIN), `HYLDREX_DEMO_BIN must name the built hyldrex-demo (got ${JSON.stringify(DEMO_BIN)})`);
    assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps --browser)`);
    let chromium;
    try {
      ({ chromium } = require('playwright-core'));
    } catch (e) {
      throw new Error(`playwright-core is not installed: run npm ci in tests/browser (scripts/install-deps --browser): ${e.message}`);
    }
    fs.mkdirSync(SHOTS, { recursive: true });
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hyldrex-p2p-'));
    for (const d of ['relay', 'a', 'b', 'stranger', 'chromium']) fs.mkdirSync(path.join(tmp, d));
    relayAddr = '127.0.0.1:' + await freePort();
    const relay = new Proc('relay', ['relay', relayAddr], path.join(tmp, 'relay'),
      programEnv({ HYLDREX_RELAY_DATA: path.join(tmp, 'relay', 'relay-store.bin') }));
    await relay.waitForOut('oblivious relay on ' + relayAddr);
    for (const who of ['a', 'b']) {
      addrOf[who] = '127.0.0.1:' + await freePort();
      await startGui(who).waitForOut('close it to quit)');
    }
    context = await chromium.launchPersistentContext(path.join(tmp, 'chromium'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: PHONE,
      permissions: ['clipboard-read', 'clipboard-write'], timeout: LIMIT_MS,
    });
    for (const who of ['a', 'b']) {
      const page = await context.newPage();
      page.setDefaultTimeout(LIMIT_MS);
      page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
      page.on('dialog', (d) => { problems.push(`${who}: dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
      await page.goto(printedAddress(guis[who].out, addrOf[who]));
      pages[who] = page;
    }
  }

  after(async () => {
    if (context) await context.close().catch(() => {});
    await Promise.all([...running].map((p) => p.stop()));
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  step('the two pages become contacts through an invite, and each server tells the other where it listens', async () => {
    const { a, b } = pages;
    await waitText(a, '#meSub', 'tap + to add a friend');
    await a.click('#btnAdd');
    await a.click('#optInvite');
    await waitText(a, '#inviteStatus', 'Ready to share. This invite works once.');
    await a.click('#btnCopy');
    await waitToast(a, 'Invite copied');
    const message = await a.evaluate(() => navigator.clipboard.readText());
    await a.keyboard.press('Escape');
    await waitView(a, 'vContacts');

    await waitText(b, '#meSub', 'tap + to add a friend');
    await b.click('#btnAdd');
    await b.click('#optPaste');
    await b.fill('#pasteName', 'Ann');
    await b.fill('#pasteInvite', message);
    await b.click('#btnAddContact');
    await waitView(b, 'vContacts');
    await waitFor(a, 'the naming sheet', () => document.getElementById('nameSheet').classList.contains('on'));
    await a.fill('#nameField', 'Bo');
    await a.click('#btnNameSave');
    await waitRow(a, 'Bo', { sub: 'tap to chat' });
    await waitRow(b, 'Ann', { sub: 'tap to chat' });
    // Each server published its direct address to the new contact.
    await guis.a.waitForOut('gui: published your direct address ');
    await guis.b.waitForOut('gui: published your direct address ');
    // The settings view shows where this server listens and what it tells contacts.
    const cfg = await a.evaluate(() => fetch('/api/config').then((r) => r.json()));
    assert.match(cfg.directBound, /^127\.0\.0\.1:\d+$/);
    await a.click('#btnSettings');
    await waitText(a, '#directInfo', 'Listening on ' + cfg.directBound + '; your contacts are told ' + cfg.directBound + '.');
    assert.equal(await a.$eval('#directListenField', (e) => e.value), '127.0.0.1:0');
    await shoot(a, 'p2p-settings-direct');
    await a.click('#vSettings [data-back]');
    await waitView(a, 'vContacts');
  });

  step('one page dials the other by identity; the other gets the chat in its list with an unread count', async () => {
    const { a, b } = pages;
    await openRow(b, 'Ann');
    await waitView(b, 'vChat');
    await waitText(b, '#chatStatus', 'encrypted · not verified yet');
    await b.fill('#msg', 'hello Ann <b>not bold</b>');
    await b.press('#msg', 'Enter');
    await waitFor(b, 'the own bubble marked sent',
      () => document.querySelector('#thread .bubble.own')?.dataset.state === 'sent');
    // Nobody opened the chat on A's page: it waits there, counted and previewed, as text.
    await waitRow(a, 'Bo', { sub: 'hello Ann <b>not bold</b>', unread: '1', presence: 'connected' });
    assert.equal((await row(a, 'Bo')).dot, true);
    assert.equal(await a.$$eval('#contactList .row .sub b', (es) => es.length), 0);
    await shoot(a, 'p2p-home-unread');

    await openRow(a, 'Bo');
    await waitView(a, 'vChat');
    await waitBubble(a, 'peer', 'hello Ann <b>not bold</b>');
    await waitText(a, '#chatStatus', 'encrypted · not verified yet');
    assert.equal(await a.$eval('#msg', (e) => e.disabled), false);
    await a.fill('#msg', 'hi Bo');
    await a.press('#msg', 'Enter');
    await waitBubble(b, 'peer', 'hi Bo');
    // The emoji on both pages are the same eight.
    await a.click('#chatVerify');
    await b.click('#chatVerify');
    const [ea, eb] = [await text(a, '#verifyEmoji'), await text(b, '#verifyEmoji')];
    assert.equal(ea, eb);
    assert.equal([...ea.matchAll(/\p{Extended_Pictographic}/gu)].length >= 8, true, ea);
    await a.click('#vVerify [data-back]');
    await b.click('#vVerify [data-back]');
    await waitView(a, 'vChat');
    await shoot(a, 'p2p-chat');
  });

  step('leaving to the list keeps the chat: messages meanwhile are counted, notified and shown on return', async () => {
    const { a, b } = pages;
    // Notifications on, from the settings toggle; each one shown is recorded.
    await context.grantPermissions(['notifications'], { origin: 'http://' + addrOf.a });
    await a.evaluate(() => {
      const Native = window.Notification;
      window.shownNotes = [];
      window.Notification = class extends Native {
        constructor(title, options) { super(title, options); window.shownNotes.push([title, options && options.body]); }
      };
    });
    await a.click('#chatBack');
    await waitView(a, 'vContacts');
    await a.click('#btnSettings');
    await a.click('#btnNotify');
    await waitText(a, '#notifyStatus', 'Notifications are on for messages in chats that are not on screen.');
    assert.equal(await text(a, '#btnNotify'), 'Turn off notifications');
    await a.click('#vSettings [data-back]');
    await waitView(a, 'vContacts');

    await b.fill('#msg', 'are you there?');
    await b.press('#msg', 'Enter');
    await waitRow(a, 'Bo', { sub: 'are you there?', unread: '1', presence: 'connected' });
    await waitFor(a, 'the notification', () => window.shownNotes.some(([t, body]) => t === 'Bo' && body === 'are you there?'));

    await openRow(a, 'Bo');
    await waitBubble(a, 'peer', 'are you there?');
    assert.deepEqual(await bubbles(a), ['peer: hello Ann <b>not bold</b>', 'you: hi Bo', 'peer: are you there?']);
    // Times come with the replay: every bubble shows one.
    assert.equal(await a.$$eval('#thread .bubble .time', (ts) => ts.every((t) => /^\d\d?:\d\d/.test(t.textContent))), true);
    await a.fill('#msg', 'yes, back');
    await a.press('#msg', 'Enter');
    await waitBubble(b, 'peer', 'yes, back');
    await waitRow(a, 'Bo', { unread: '' });
    // Nothing on screen was notified.
    assert.deepEqual(await a.evaluate(() => window.shownNotes.map(([t, body]) => body)), ['are you there?']);
  });

  step('a caller who is no contact shows as a request, refused or accepted under a name', async () => {
    const a = pages.a;
    await a.click('#chatBack');
    await waitView(a, 'vContacts');
    const direct = (await a.evaluate(() => fetch('/api/config').then((r) => r.json()))).directBound;
    const call = () => new Proc('stranger', ['connect', direct, 'hi from a stranger'], path.join(tmp, 'stranger'), programEnv({}));

    const first = call();
    await waitFor(a, 'a request', () => document.querySelector('#requestList .request') !== null);
    const fp = first.out.match(/your identity: (.*)\n/)[1];
    const shown = await text(a, '#requestList .request');
    assert.ok(shown.includes('Security ID: ' + fp), shown);
    await shoot(a, 'p2p-request');
    const none = await a.evaluate(() => fetch('/api/contacts').then((r) => r.json()));
    assert.deepEqual(none.contacts.map((c) => c.name), ['Bo']);
    await a.click('#requestList .request .btn:not(.primary)');
    assert.equal(await first.waitExit(), 0, first.describe());
    await waitFor(a, 'the request gone', () => document.querySelector('#requestList .request') === null);
    const still = await a.evaluate(() => fetch('/api/contacts').then((r) => r.json()));
    assert.deepEqual(still.contacts.map((c) => c.name), ['Bo']);

    const second = call();
    await waitFor(a, 'a request', () => document.querySelector('#requestList .request') !== null);
    await a.click('#requestList .request .btn.primary');
    await waitText(a, '#requestList .request .status', 'give them a name first.');
    await a.fill('#requestList .request input', 'Stranger');
    await a.click('#requestList .request .btn.primary');
    await waitView(a, 'vChat');
    await waitText(a, '#chatName', 'Stranger');
    await waitBubble(a, 'peer', 'hi from a stranger');
    await waitText(a, '#chatStatus', 'encrypted · new contact, not verified');
    await a.fill('#msg', 'who are you?');
    await a.press('#msg', 'Enter');
    await second.waitForOut('peer> who are you?\n');

    // The caller leaves: the header says offline, the composer is off, the socket closed.
    second.write('bye\n');
    await waitBubble(a, 'peer', 'bye');
    second.child.stdin.end();
    assert.equal(await second.waitExit(), 0, second.describe());
    await waitNote(a, 'Disconnected');
    await waitText(a, '#chatStatus', 'offline');
    assert.equal(await a.$eval('#msg', (e) => e.disabled), true);
    assert.equal(await a.$eval('#btnSend', (e) => e.disabled), true);
    assert.equal(await a.evaluate(() => chat.ws), null);
    await shoot(a, 'p2p-chat-ended');
  });

  step('a server that stops is shown on its page, which rejoins the chat by itself once it is back', async () => {
    const { a, b } = pages;
    await a.click('#chatBack');
    await openRow(a, 'Bo');
    await waitText(a, '#chatStatus', 'encrypted · not verified yet');
    await waitFor(a, 'the earlier messages', () => document.querySelectorAll('#thread .bubble').length === 4);

    await guis.a.stop();
    await waitFor(a, 'the server-gone banner', () => !document.getElementById('serverGone').hidden);
    await waitText(a, '#chatStatus', 'offline');
    assert.equal(await a.$eval('#msg', (e) => e.disabled), true);
    // The other side's chat ended too.
    await waitText(b, '#chatStatus', 'offline');
    await shoot(a, 'p2p-server-gone');

    // Started again (a new token): its new address opened in another tab signs the browser in again.
    const again = startGui('a');
    await again.waitForOut('close it to quit)');
    await waitFor(a, 'the sign-in banner', () => document.getElementById('serverGone').textContent.includes('started again'));
    const tab = await context.newPage();
    await tab.goto(printedAddress(again.out, addrOf.a));
    await tab.close();
    await waitFor(a, 'the banner gone', () => document.getElementById('serverGone').hidden);
    // The open chat dialled again, and the other page shows it once it is connected.
    await waitText(a, '#chatStatus', 'encrypted · not verified yet');
    await a.fill('#msg', 'back again');
    await a.press('#msg', 'Enter');
    await waitBubble(b, 'peer', 'back again');
    assert.equal(await b.$eval('#msg', (e) => e.disabled), false);
  });

  it('neither page raised a script error or a dialog', () => {
    if (setupError) throw setupError;
    assert.deepEqual(problems, []);
  });
});
