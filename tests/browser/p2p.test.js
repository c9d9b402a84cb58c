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
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  running, Proc, freePort, programEnv, printedAddress, launchChromium, watchedPage,
  waitFor, text, waitText, waitView, waitToast, waitNote, waitBubble, bubbles, shoot,
} = require('./support.js');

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
    context = await launchChromium(path.join(tmp, 'chromium'));
    for (const who of ['a', 'b']) {
      const page = await watchedPage(context, who, problems);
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
