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
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  PHONE, DESKTOP, running, Proc, freePort, programEnv, printedAddress, launchChromium, watchedPage,
  waitFor, text, waitText, waitView, waitToast, toastGone, waitNote, waitBubble, shoot,
} = require('./support.js');

// What B calls A: markup that would bold the text and run a script if a name
// ever reached innerHTML.
const HOSTILE_NAME = '<b>&amp;"x"</b><img src=x onerror=alert(1)>';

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
  // What B's page sends on its chat sockets passes through this on its way to B's server.
  let toServerB = (m) => m;

  before(async () => {
    try { await setUp(); } catch (e) { setupError = e; }
  });

  async function setUp() {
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

    context = await launchChromium(path.join(tmp, 'chromium'));
    for (const who of ['a', 'b', 'c']) {
      const page = await watchedPage(context, who, problems);
      // Routed before the page loads, so that every chat socket of B's page is.
      if (who === 'b') {
        await page.routeWebSocket(/\/ws$/, (ws) => {
          const server = ws.connectToServer();
          ws.onMessage((m) => server.send(toServerB(m)));
        });
      }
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
    // The relay card ends right under its button: no empty status line leaves a band there.
    const band = await a.evaluate(() => {
      const card = document.getElementById('btnSaveRelay').closest('.card');
      return card.getBoundingClientRect().bottom - document.getElementById('btnSaveRelay').getBoundingClientRect().bottom -
        parseFloat(getComputedStyle(card).paddingBottom);
    });
    assert.ok(Math.abs(band) < 1, `space under Save relay beyond the card's padding: ${band}px`);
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
    // The accept's toast is up with the sheet; on a phone it must not lie over the sheet's buttons.
    await shoot(a, 'name-contact', async () => {
      await a.evaluate(() => toast('someone is now a contact 🎉'));
      const overlaps = await a.evaluate(() => {
        const t = document.getElementById('toast').getBoundingClientRect();
        return ['btnNameSave', 'btnNameLater', 'nameField'].filter((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom;
        });
      });
      assert.deepEqual(overlaps, []);
    });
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

  step('a file goes each way between the page and the terminal, byte for byte, and only the owner downloads it', async () => {
    const b = pages.b;
    const base = `http://${addrOf.b}`;
    const cookie = (await context.cookies(base)).find((c) => c.name === 'hyldrex-' + addrOf.b.split(':')[1]);
    const withCookie = { headers: { cookie: `${cookie.name}=${cookie.value}` } };

    // Page to terminal: more than one batch, so that progress is reported on the way.
    const outName = 'from the page ✓.bin';
    const outBytes = crypto.randomBytes(700_000);
    fs.mkdirSync(path.join(tmp, 'files'));
    const outPath = path.join(tmp, 'files', outName);
    fs.writeFileSync(outPath, outBytes);
    await b.setInputFiles('#fileInput', outPath);
    await waitFor(b, 'the sent file card', () => document.querySelector('#thread .filecard.own')?.dataset.state === 'sent');
    await listener.waitForOut("✓ received file 'from the page ✓.bin' (700000 bytes) -> recv-from_the_page__.bin\n");
    assert.ok(fs.readFileSync(path.join(tmp, 'a', 'recv-from_the_page__.bin')).equals(outBytes));
    assert.deepEqual(await b.$eval('#thread .filecard.own', (c) => [c.querySelector('.fname').textContent,
      c.querySelector('.fsize').textContent, c.querySelector('.fstate').textContent, c.querySelectorAll('button, a').length]),
    ['📎 ' + outName, '700 kB', 'sent', 0]);
    // The upload's private copy is gone once sent.
    assert.deepEqual(fs.readdirSync(path.join(tmp, 'b')).filter((f) => f.includes('-upload-')), []);

    // Terminal to page: a card with a download link that serves exactly the bytes sent.
    const inName = 'naïve report.bin';
    const inBytes = crypto.randomBytes(300_000);
    const inPath = path.join(tmp, 'files', inName);
    fs.writeFileSync(inPath, inBytes);
    listener.write('/file ' + inPath + '\n');
    await waitFor(b, 'the received file card', () => document.querySelector('#thread .filecard:not(.own) a.get') !== null);
    const card = b.locator('#thread .filecard:not(.own)');
    assert.deepEqual([await card.locator('.fname').textContent(), await card.locator('.fsize').textContent(),
      await card.locator('.fstate').textContent()], ['📎 ' + inName, '300 kB', 'received']);
    const [download] = await Promise.all([b.waitForEvent('download'), card.locator('a.get').click()]);
    assert.equal(download.suggestedFilename(), inName);
    assert.ok(fs.readFileSync(await download.path()).equals(inBytes));
    await shoot(b, 'chat-files');

    // Kept in the downloads folder beside the profile, readable by its owner only.
    const downloads = path.join(tmp, 'b', 'hyldrex-default-downloads');
    assert.equal(fs.statSync(downloads).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(downloads), ['recv-na_ve_report.bin']);
    assert.equal(fs.statSync(path.join(downloads, 'recv-na_ve_report.bin')).mode & 0o777, 0o600);

    // The download address: the bytes with the cookie; refused without it, and for any other id or a path.
    const url = await card.locator('a.get').getAttribute('href');
    assert.match(url, /^\/api\/files\/[0-9a-f]{32}$/);
    const got = await fetch(base + url, withCookie);
    assert.equal(got.status, 200);
    assert.match(got.headers.get('content-disposition'), /^attachment; /);
    assert.ok(Buffer.from(await got.arrayBuffer()).equals(inBytes));
    const refusals = [
      [url, {}, 401],
      ['/api/files/' + '0'.repeat(32), withCookie, 404],
      ['/api/files/recv-na_ve_report.bin', withCookie, 404],
      ['/api/files/..%2fhyldrex-default-downloads%2frecv-na_ve_report.bin', withCookie, 404],
    ];
    for (const [target, init, status] of refusals) {
      const r = await fetch(base + target, init);
      assert.equal(r.status, status, target);
      assert.equal(typeof (await r.json()).error, 'string', target);
    }
  });

  step('a message too long for one frame is refused in the page, naming the limit, and the chat goes on', async () => {
    const b = pages.b;
    // Two bytes a character: one character too many, then exactly the limit.
    const tooLong = 'é'.repeat(32_740);
    await b.fill('#msg', tooLong);
    await b.press('#msg', 'Enter');
    await waitText(b, '#composerNote',
      'Not sent: this message is 65,480 bytes, and one message holds at most 65,479 bytes. Shorten it, or send it as a file (📎).');
    // Nothing was sent or drawn, and the text stays for the person to shorten.
    assert.equal(await b.$$eval('#thread .bubble.own', (bs) => bs.filter((x) => x.textContent.startsWith('éé')).length), 0);
    assert.equal((await b.$eval('#msg', (e) => e.value)).length, tooLong.length);
    await shoot(b, 'chat-too-long');
    const fits = 'é'.repeat(32_739) + '!';
    await b.fill('#msg', fits);
    assert.equal(await b.$eval('#composerNote', (e) => e.hidden), true);
    await b.press('#msg', 'Enter');
    await listener.waitForOut('peer> ' + fits + '\n');
    await waitFor(b, 'the longest message marked sent', (t) => [...document.querySelectorAll('#thread .bubble.own')]
      .some((x) => x.querySelector('.text').textContent === t && x.dataset.state === 'sent'), fits);
    assert.equal(await b.$eval('#msg', (e) => e.disabled), false);
  });

  step('an own message goes sending, then sent, or failed with a retry that sends it again', async () => {
    const b = pages.b;
    // Between the page and its server, the first "retry me" is swapped for a text longer than one
    // message holds: the server refuses that one for real, and the chat goes on.
    let swapped = 0;
    toServerB = (m) => (m === 'retry me' && swapped++ === 0 ? 'x'.repeat(70_000) : m);
    await b.click('#chatBack');
    await waitView(b, 'vContacts');
    await rowByName(b, HOSTILE_NAME).click();
    await waitFor(b, 'the composer on', () => !document.getElementById('msg').disabled);
    const states = () => b.$$eval('#thread .bubble.own', (bs) => bs.filter((x) => x.querySelector('.text').textContent === 'retry me')
      .map((x) => [x.dataset.state, x.querySelector('.retry') !== null, x.querySelector('.why')?.textContent ?? '']));
    await b.fill('#msg', 'retry me');
    await b.press('#msg', 'Enter');
    await waitFor(b, 'the failed message', () => document.querySelector('#thread .bubble.own .retry') !== null);
    assert.deepEqual(await states(),
      [['failed', true, '⚠ not sent: too long: 70000 bytes, and one message holds at most 65479 bytes']]);
    assert.equal(await b.$eval('#msg', (e) => e.disabled), false);
    await shoot(b, 'chat-failed-retry');
    await b.click('#thread .bubble.own .retry');
    await listener.waitForOut('peer> retry me\n');
    await waitFor(b, 'the retried message sent', () => [...document.querySelectorAll('#thread .bubble.own')]
      .some((x) => x.querySelector('.text').textContent === 'retry me' && x.dataset.state === 'sent'));
    // The failed one stays failed, without its button; the retry is a new message after it.
    assert.deepEqual(await states(),
      [['failed', false, '⚠ not sent: too long: 70000 bytes, and one message holds at most 65479 bytes'], ['sent', false, '']]);
    assert.equal(swapped, 2);
    toServerB = (m) => m;
    // A message still on its way when the chat ends is shown failed, with a retry.
    await b.evaluate(() => { chat.ws.send = () => {}; sendText('never confirmed'); });
    assert.equal(await b.$$eval('#thread .bubble.own', (bs) => bs[bs.length - 1].dataset.state), 'sending');
  });

  step('a file the page cannot keep shows as refused, with why', async () => {
    const b = pages.b;
    // Announced bigger than the free space: refused at its start, before any of it is written.
    const huge = path.join(tmp, 'files', 'huge.bin');
    const fd = fs.openSync(huge, 'w');
    fs.ftruncateSync(fd, fs.statfsSync(tmp).bavail * fs.statfsSync(tmp).bsize + 2 ** 30);
    fs.closeSync(fd);
    listener.write('/file ' + huge + '\n');
    await waitFor(b, 'the refused file card', () => document.querySelector('#thread .filecard.refused') !== null);
    assert.deepEqual(await b.$eval('#thread .filecard.refused', (c) => [c.querySelector('.fname').textContent,
      c.querySelector('.fstate').textContent, c.querySelectorAll('a').length]),
    ['📎 huge.bin', 'refused: not enough free disk space', 0]);
    await shoot(b, 'chat-file-refused');
    assert.deepEqual(fs.readdirSync(path.join(tmp, 'b', 'hyldrex-default-downloads')), ['recv-na_ve_report.bin']);
  });

  step('the listener leaving shows as disconnected, and the dialled address is no second contact', async () => {
    const b = pages.b;
    await listener.stop();
    await waitNote(b, 'Disconnected');
    await waitText(b, '#chatStatus', 'offline');
    assert.equal(await b.$eval('#msg', (e) => e.disabled), true);
    // The message the server never confirmed is failed now, with a retry.
    assert.deepEqual(await b.$$eval('#thread .bubble.own', (bs) => {
      const x = bs[bs.length - 1];
      return [x.querySelector('.text').textContent, x.dataset.state, x.querySelector('.why')?.textContent, x.querySelector('.retry') !== null];
    }),
    ['never confirmed', 'failed', '⚠ not sent: the chat ended before it was sent', true]);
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
