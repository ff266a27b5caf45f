// The add-device page in a real browser against the real core: local pairing by QR
// code (image and camera) and by typed code with the demo's waiting phone, the
// accountless flow, and the account pane.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { startDemo, launchBrowser, openPage, shoot, narrow } from './fixture.mjs';

const require = createRequire(import.meta.url);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let QRCode = null;
try {
  QRCode = require('qrcode');
} catch (err) {
  QRCode = null;
}

const scratch = mkdtempSync(join(tmpdir(), 'pelmora-pairing-'));
let browser = null;
let skip = '';

before(async () => {
  const launched = await launchBrowser();
  skip = launched.skip || (QRCode ? '' : 'the qrcode package is not installed (run scripts/setup.sh)');
  if (skip) console.log('# pairing browser tests skipped: ' + skip);
  browser = launched.browser || null;
});

after(async () => {
  if (browser) await browser.close();
  rmSync(scratch, { recursive: true, force: true });
});

async function withShell(t, options, body, own) {
  if (skip) {
    t.skip(skip);
    return;
  }
  const demo = await startDemo();
  if (!demo.lan && !options.noLan) {
    await demo.stop();
    t.skip(demo.note);
    return;
  }
  const view = await openPage(own || browser, options);
  try {
    await view.guard(t.name, () => body({ demo, ...view }));
  } finally {
    await view.close();
    await demo.stop();
  }
}

const WAITING_PHONE = 'pelmora-pixel-7a';
const AWAY_PHONE = 'pelmora-pixel-9';
const BOTH_ROUTES_LAN = '10.213.47.2';

// The waiting phone's address, code and pin; the pin is read the way the page reads it,
// once discovery has found the phone.
async function waitingPhone(demo) {
  const phone = demo.phone(WAITING_PHONE);
  const code = /by code ([0-9]{6})/.exec(phone.pair)[1];
  for (;;) {
    await demo.call('/api/lan/discover', {});
    try {
      const { pin } = await demo.call('/api/lan/verify', { ip: phone.ip, channel: 'lan' });
      return { ip: phone.ip, code, pin, verification: phone.verification };
    } catch (err) {
      if (!/ 404 /.test(err.message)) throw err;
      await sleep(200);
    }
  }
}

const lanInvitation = ({ ip, code, pin }) => 'pelmora://lan?v=1&ip=' + ip + '&key=' + pin + '&code=' + code;

async function qrImage(name, text) {
  const path = join(scratch, name + '.png');
  await QRCode.toFile(path, text, { type: 'png', scale: 6, margin: 4, errorCorrectionLevel: 'M' });
  return path;
}

// A y4m clip for chromium's fake camera: `blank` empty frames, then the QR code of
// `text`; the camera plays it in a loop, five frames a second.
function qrClip(name, text, blank) {
  const qr = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const modules = qr.modules;
  const width = 640;
  const height = 480;
  const scale = Math.floor(360 / (modules.size + 8));
  const side = scale * (modules.size + 8);
  const left = Math.floor((width - side) / 2);
  const top = Math.floor((height - side) / 2);
  const luma = Buffer.alloc(width * height, 235);
  for (let y = 0; y < modules.size; y++) {
    for (let x = 0; x < modules.size; x++) {
      if (!modules.get(y, x)) continue;
      for (let dy = 0; dy < scale; dy++) {
        const row = (top + (y + 4) * scale + dy) * width;
        luma.fill(16, row + left + (x + 4) * scale, row + left + (x + 5) * scale);
      }
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), luma, chroma]);
  const empty = Buffer.concat([Buffer.from('FRAME\n'), Buffer.alloc(width * height, 90), chroma]);
  const path = join(scratch, name + '.y4m');
  const header = Buffer.from('YUV4MPEG2 W' + width + ' H' + height + ' F5:1 Ip A1:1 C420jpeg\n');
  writeFileSync(path, Buffer.concat([header, ...Array(blank).fill(empty), frame, frame]));
  return path;
}

async function openMethod(page, demo, method) {
  await page.goto(demo.shell);
  await page.locator('#add-device').click();
  await page.locator('#' + method).click();
}

async function chooseImage(page, path) {
  const chooser = page.waitForEvent('filechooser');
  await page.locator('#lan-image').click();
  await (await chooser).setFiles(path);
}

// The paired phone on the home: the hero when it is the only trusted one, else a row.
const pairedOnHome = (page, ip) => page.locator('#hero-go[data-ip="' + ip + '"], #phone-list .phone-row[data-ip="' + ip + '"]').first();

test('a QR image of a local invitation pairs the phone, which then shows on the home', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const phone = await waitingPhone(demo);
    const image = await qrImage('lan-invite', lanInvitation(phone));
    await openMethod(page, demo, 'pair-nearby');
    assert.equal(await page.locator('#connection-heading').innerText(), 'Local network');
    assert.equal(await page.locator('#pair-scan-foot').innerText(), 'Make sure both devices are on the same Wi-Fi with Local network enabled on Android.');
    await shoot(page, 'pair-scan-desktop');
    await chooseImage(page, image);
    await page.locator('#add-device-page').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-device');
    await pairedOnHome(page, phone.ip).waitFor();
    // The name the phone gave in its pairing answer is kept for the home.
    const info = JSON.parse(await page.evaluate(() => localStorage.getItem('phone-info')));
    assert.deepEqual(info[phone.ip], { name: WAITING_PHONE, model: 'Pixel 7a', wallpaper: '' });
    const pins = await demo.call('/api/pins');
    assert.ok(JSON.stringify(pins).includes(phone.pin));
  });
});

test('the same invitation through the camera pairs the phone', async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  // Each demo makes its phones' keys anew, so the browser that shows the clip starts
  // after the demo has told the pin.
  const demo = await startDemo();
  if (!demo.lan) {
    await demo.stop();
    t.skip(demo.note);
    return;
  }
  let cameraBrowser = null;
  try {
    const phone = await waitingPhone(demo);
    const clip = qrClip('lan-invite', lanInvitation(phone), 15);
    const launched = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--use-file-for-fake-video-capture=' + clip]);
    assert.ok(launched.browser, launched.skip);
    cameraBrowser = launched.browser;
    const view = await openPage(cameraBrowser);
    try {
      await view.guard(t.name, async () => {
        const { page } = view;
        await openMethod(page, demo, 'pair-nearby');
        const requested = page.waitForRequest('**/api/lan/pair');
        await page.locator('#lan-camera').click();
        // The preview while the clip shows no code yet.
        await page.locator('#lan-preview-wrap').waitFor();
        assert.equal(await page.locator('#lan-placeholder').isVisible(), false);
        await shoot(page, 'pair-camera-desktop');
        // Another tab turns the camera off; opening it again scans on.
        await page.locator('#pair-enter-code').click();
        await page.locator('#pair-scan').click();
        assert.equal(await page.locator('#lan-preview-wrap').isVisible(), false);
        assert.equal(await page.evaluate(() => document.getElementById('lan-preview').srcObject), null);
        await page.locator('#lan-camera').click();
        const body = JSON.parse((await requested).postData());
        assert.deepEqual(body, { invitation: lanInvitation(phone), channel: 'lan' });
        await page.locator('#add-device-page').waitFor({ state: 'hidden' });
        await pairedOnHome(page, phone.ip).waitFor();
      });
    } finally {
      await view.close();
    }
  } finally {
    if (cameraBrowser) await cameraBrowser.close();
    await demo.stop();
  }
});

test('QR codes that are no local invitation are refused before anything is sent', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const posted = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/lan/pair') || r.url().includes('/api/duvurad/')) posted.push(r.url());
    });
    const long = 'pelmora://lan?v=1&ip=10.213.47.3&code=123456&key=' + 'a'.repeat(64) + '&x=' + 'b'.repeat(160);
    assert.ok(long.length > 256);
    const accountless = 'pelmora://duvurad?v=1&addr=x&pin=' + 'a'.repeat(64) + '&id=' + 'c'.repeat(32);
    await openMethod(page, demo, 'pair-nearby');
    for (const [name, text] of [['long', long], ['accountless', accountless], ['other', 'https://example.com/']]) {
      await chooseImage(page, await qrImage(name, text));
      await page.locator('#lan-status.error').waitFor();
      assert.equal(await page.locator('#lan-status').innerText(), 'Could not read a pairing QR code. Try again.', name);
      if (name === 'long') await shoot(page, 'pair-scan-error-desktop');
      // The next choice clears the line.
      await page.locator('#pair-enter-code').click();
      await page.locator('#pair-scan').click();
      assert.equal(await page.locator('#lan-status').innerText(), '');
    }
    // The same file again is read again: the chooser was reset.
    await chooseImage(page, join(scratch, 'long.png'));
    await page.locator('#lan-status.error').waitFor();
    // A file above 12 MiB is refused unread, though it holds a good invitation.
    await page.locator('#pair-enter-code').click();
    await page.locator('#pair-scan').click();
    const good = readFileSync(await qrImage('good', lanInvitation({ ip: '10.213.47.3', code: '123456', pin: 'c'.repeat(64) })));
    const big = join(scratch, 'big.png');
    writeFileSync(big, Buffer.concat([good, Buffer.alloc(12 * 1024 * 1024 + 1 - good.length)]));
    await chooseImage(page, big);
    await page.locator('#lan-status.error').waitFor();
    assert.equal(await page.locator('#lan-status').innerText(), 'Could not read a pairing QR code. Try again.');
    // A picture without any code says the same.
    const blank = join(scratch, 'no-code.png');
    writeFileSync(blank, await page.screenshot());
    await chooseImage(page, blank);
    await page.locator('#lan-status.error').waitFor();
    assert.equal(await page.locator('#lan-status').innerText(), 'Could not read a pairing QR code. Try again.');
    assert.deepEqual(posted, []);
  });
});

// A host that reads QR codes itself: the page's messages are kept in `window.sent`.
const readingHost = `(() => {
  window.sent = [];
  window.pmNativePairingQR = true;
  window.pelmora = { postMessage: (text) => window.sent.push(JSON.parse(text)) };
})()`;

test('a host that reads QR codes itself is asked, and its answers are told or paired', async (t) => {
  await withShell(t, { noLan: true, init: readingHost }, async ({ demo, page }) => {
    const invitation = lanInvitation({ ip: '10.213.47.3', code: '123456', pin: 'a'.repeat(64) });
    await page.route('**/api/lan/pair', (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'unverified local device\n' }));
    await openMethod(page, demo, 'pair-nearby');
    const lastRead = () => page.evaluate(() => window.sent.filter((m) => m.type === 'lan_qr_read').at(-1));
    const answer = (request, status, text) => page.evaluate(([r, s, i]) => window.pmMacPairingQRResult(r, s, i), [request, status, text]);
    const cases = [
      ['lan-camera', 'denied', 'Allow Pelmora in macOS System Settings under Privacy & Security → Camera.'],
      ['lan-image', 'invalid', 'Could not read a pairing QR code. Try again.'],
      ['lan-camera', 'cancelled', ''],
      ['lan-camera', 'broken', 'The camera is unavailable. You can also choose a QR image.'],
      ['lan-image', 'found', 'Pairing failed. Check that both devices are on the same Wi-Fi and scan the latest QR code on Android.'],
    ];
    for (const [button, status, text] of cases) {
      await page.locator('#' + button).click();
      const read = await lastRead();
      assert.equal(read.source, button === 'lan-camera' ? 'camera' : 'image');
      assert.equal(read.channel, 'lan');
      assert.equal(await page.locator('#lan-status').innerText(), button === 'lan-camera' ? 'Opening camera…' : 'Reading QR code image…');
      // An answer to another request is not this one's.
      await answer(read.request + 1, 'denied', '');
      assert.equal(await page.locator('#lan-status').innerText(), button === 'lan-camera' ? 'Opening camera…' : 'Reading QR code image…');
      await answer(read.request, status, invitation);
      await page.waitForFunction((want) => document.getElementById('lan-status').textContent === want, text);
    }
    // Leaving the pane while the host's camera reads cancels the reading.
    await page.locator('#lan-camera').click();
    const read = await lastRead();
    await page.locator('#pair-enter-code').click();
    const after = await page.evaluate(() => window.sent.slice(window.sent.findLastIndex((m) => m.type === 'lan_qr_read') + 1));
    assert.deepEqual(after.filter((m) => m.type !== 'lan_discover'), [{ type: 'lan_qr_camera_cancel' }]);
    await answer(read.request, 'found', invitation);
    assert.equal(await page.locator('#pair-code-page').isVisible(), true);
  });
});

// Keeps the length of every address an image is given in `window.imageSources`.
const imageSpy = `(() => {
  window.imageSources = [];
  const own = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    configurable: true,
    get() { return own.get.call(this); },
    set(value) { window.imageSources.push(String(value).length); own.set.call(this, value); },
  });
})()`;

test('an image the host picked is read as a JPEG picture', async (t) => {
  await withShell(t, { noLan: true, init: imageSpy }, async ({ demo, page, context }) => {
    const invitation = lanInvitation({ ip: '10.213.47.3', code: '123456', pin: 'b'.repeat(64) });
    const png = (await QRCode.toBuffer(invitation, { type: 'png', scale: 6, margin: 4 })).toString('base64');
    const painter = await context.newPage();
    await painter.setContent('<body style="margin:0;background:#fff"><img src="data:image/png;base64,' + png + '"></body>');
    const jpeg = (await painter.screenshot({ type: 'jpeg', quality: 95 })).toString('base64');
    await painter.close();
    const paired = page.waitForRequest('**/api/lan/pair');
    await page.route('**/api/lan/pair', (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'unverified local device\n' }));
    await openMethod(page, demo, 'pair-nearby');
    await page.evaluate(() => window.pmLanImage(''));
    assert.equal(await page.locator('#lan-status').innerText(), 'Could not read a pairing QR code. Try again.');
    // A text of 2,000,000 characters is read as a picture, a longer one not at all.
    const read = (length) => page.evaluate((n) => {
      const before = window.imageSources.length;
      window.pmLanImage('A'.repeat(n));
      return window.imageSources.slice(before);
    }, length);
    assert.deepEqual(await read(2000001), []);
    assert.deepEqual(await read(2000000), ['data:image/jpeg;base64,'.length + 2000000]);
    await page.evaluate((text) => window.pmLanImage(text), jpeg);
    assert.deepEqual(JSON.parse((await paired).postData()), { invitation, channel: 'lan' });
  });
});

// Leaves the local phone that is on the tailnet too out of what the page hears from the
// core, so that exactly one local phone is online.
const hideBothRoutesPhone = `(() => {
  const hidden = ${JSON.stringify(BOTH_ROUTES_LAN)};
  const strip = (text) => {
    try {
      const message = JSON.parse(text);
      if (message && Array.isArray(message.phones)) {
        message.phones = message.phones.filter((p) => p.ip !== hidden);
        return JSON.stringify(message);
      }
    } catch (err) {}
    return text;
  };
  const Real = window.EventSource;
  window.EventSource = function (url) {
    const source = new Real(url);
    let handler = null;
    Object.defineProperty(source, 'onmessage', { get: () => handler, set: (fn) => { handler = fn; } });
    source.addEventListener('message', (event) => handler && handler({ data: strip(event.data) }));
    return source;
  };
  const realFetch = window.fetch;
  window.fetch = async (...args) => {
    const response = await realFetch(...args);
    if (!String(args[0]).includes('/api/devices/refresh') || !response.ok) return response;
    return new Response(strip(await response.text()), { status: response.status, headers: response.headers });
  };
})()`;

async function openCodePane(page, demo) {
  await openMethod(page, demo, 'pair-nearby');
  await page.locator('#pair-enter-code').click();
}

test('with one local phone the code form names it and Pair waits for the sixth digit', async (t) => {
  await withShell(t, { init: hideBothRoutesPhone }, async ({ demo, page }) => {
    const phone = await waitingPhone(demo);
    await openCodePane(page, demo);
    await page.locator('#pair-target-bar').waitFor();
    assert.equal(await page.locator('#pair-target-name').innerText(), 'Pixel 7a · ' + phone.ip);
    assert.equal(await page.locator('#pair-device-row').isVisible(), false);
    assert.equal(await page.locator('#pair-discovery-box').isVisible(), false);
    const field = page.locator('#pair-code');
    await field.pressSequentially(phone.code.slice(0, 5));
    assert.equal(await page.locator('#pair-code-submit').isDisabled(), true);
    await field.press(phone.code[5]);
    assert.equal(await page.locator('#pair-code-submit').isEnabled(), true);
    await shoot(page, 'pair-code-one-desktop');
    await page.locator('#pair-code-submit').click();
    await page.locator('#pair-verify-page').waitFor();
    assert.equal(await page.locator('#connection-heading').innerText(), 'Verify device');
    assert.equal(await page.locator('#pair-verification-code').innerText(), phone.verification);
    await shoot(page, 'pair-verify-desktop');
    // Going back keeps the code; confirming then pairs.
    await page.locator('#pair-verify-back').click();
    assert.equal(await field.inputValue(), phone.code);
    await page.locator('#pair-code-submit').click();
    await page.locator('#pair-verify-confirm:enabled').click();
    await page.locator('#add-device-page').waitFor({ state: 'hidden' });
    await pairedOnHome(page, phone.ip).waitFor();
  });
});

test('with two local phones none is chosen until the user picks one; a changed key is told', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const phone = await waitingPhone(demo);
    await openCodePane(page, demo);
    await page.locator('#pair-device-row').waitFor();
    const radios = page.locator('#pair-device-list input[type=radio]');
    await page.waitForFunction(() => document.querySelectorAll('#pair-device-list input').length === 2);
    assert.deepEqual(await page.locator('#pair-device-list .row-sub').allInnerTexts(), [BOTH_ROUTES_LAN, phone.ip]);
    assert.equal(await page.locator('#pair-device-list input:checked').count(), 0);
    assert.equal(await page.locator('#pair-target-bar').isVisible(), false);
    await page.locator('#pair-code').fill(phone.code);
    assert.equal(await page.locator('#pair-code-submit').isDisabled(), true);
    await shoot(page, 'pair-code-two-desktop');
    await page.locator('#pair-device-list .row', { hasText: phone.ip }).click();
    assert.equal(await radios.nth(1).isChecked(), true);
    assert.equal(await page.locator('#pair-code-submit').isEnabled(), true);
    // The phone's key is read for real; the pairing answer is the core's 412.
    await page.route('**/api/lan/pair', (route) => route.fulfill({ status: 412, contentType: 'text/plain', body: 'verification code differs\n' }));
    const paired = page.waitForRequest('**/api/lan/pair');
    await page.locator('#pair-code-submit').click();
    await page.locator('#pair-verify-confirm:enabled').click();
    assert.deepEqual(JSON.parse((await paired).postData()), { ip: phone.ip, code: phone.code, pin: phone.pin, channel: 'lan' });
    await page.locator('#pair-verify-status.error').waitFor();
    assert.equal(await page.locator('#pair-verify-status').innerText(), 'The device verification code changed. Go back and check it again.');
    assert.equal(await page.locator('#pair-verify-confirm').isDisabled(), true);
    await shoot(page, 'pair-verify-error-desktop');
  });
});

test('the code field keeps only digits, six at most', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    await openCodePane(page, demo);
    const field = page.locator('#pair-code');
    await field.pressSequentially('a1b2-c3');
    assert.equal(await field.inputValue(), '123');
    await field.fill('');
    await field.focus();
    await page.keyboard.insertText('12345678');
    assert.equal(await field.inputValue(), '123456');
    await field.fill('');
    await page.keyboard.insertText(' 98 76x54 ');
    assert.equal(await field.inputValue(), '987654');
  });
});

test('without local phones the search box offers a new search', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    // No local phone reaches the page: the stream and refresh answers carry none.
    await page.addInitScript(hideBothRoutesPhone.replace(JSON.stringify(BOTH_ROUTES_LAN), '"10.213.47.3"')
      .replace('p.ip !== hidden', 'p.route !== "lan"'));
    await page.clock.install();
    await openCodePane(page, demo);
    await page.locator('#pair-discovery-box').waitFor();
    assert.equal(await page.locator('#pair-discovery-status').innerText(), 'Looking for nearby Android devices…');
    assert.equal(await page.locator('#pair-discovery-spinner').isVisible(), true);
    assert.equal(await page.locator('#pair-rediscover').isVisible(), false);
    await shoot(page, 'pair-code-searching-desktop');
    await page.clock.runFor(5000);
    assert.equal(await page.locator('#pair-discovery-status').innerText(), 'No devices found. Check that both are on the same Wi-Fi and local access is on in Android.');
    assert.equal(await page.locator('#pair-discovery-spinner').isVisible(), false);
    await shoot(page, 'pair-code-none-desktop');
    const search = page.waitForRequest('**/api/lan/discover');
    await page.locator('#pair-rediscover').click();
    await search;
    assert.equal(await page.locator('#pair-discovery-status').innerText(), 'Looking for nearby Android devices…');
  });
});

// ---------------------------------------------------------------- accountless

const CAT_ID = '0123456789abcdef0123456789abcdef';
const CAT_CODE = '3F2A-9B10-C4D7';
const catInvitation = 'pelmora://duvurad?v=1&addr=' + encodeURIComponent('nodekey:' + 'ab'.repeat(32)) + '&pin=' + 'd'.repeat(64) + '&id=' + 'e'.repeat(32);
// An invitation this core accepts: a link address with non-zero keys, region 1 and no relays.
const linkKey = (byte) => Buffer.alloc(32, byte).toString('base64');
const coreInvitation = 'pelmora://duvurad?v=1&addr=' + encodeURIComponent('pelmora-link:v=1;peer=' + linkKey(1) + ';disco=' + linkKey(2) + ';psk=' + linkKey(3) + ';region=1;relays=') + '&pin=' + 'd'.repeat(64) + '&id=' + 'e'.repeat(32);
const catPhone = { name: 'Pelmora', ip: 'fd7a:115c:a1e0::51', online: true, route: 'accountless', displayName: 'Pixel 9', model: 'Pixel 9 Pro' };

// The core's accountless route as a script: `states` are the answers to successive
// polls (the last repeats), `hold` delays the start answer until it resolves.
async function scriptAccountless(page, { states = ['connecting'], hold = null, start = null } = {}) {
  const calls = [];
  let polls = 0;
  let cancelled;
  calls.cancelled = new Promise((resolve) => { cancelled = resolve; });
  await page.route('**/api/duvurad/invite', async (route) => {
    const body = JSON.parse(route.request().postData());
    calls.push(body);
    if (body.action === 'cancel') cancelled(body);
    const json = (value) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
    if (body.action === 'start') {
      if (hold) await hold;
      if (start) return route.fulfill(start);
      return json({ id: CAT_ID, state: 'connecting', verification: CAT_CODE });
    }
    if (body.action === 'status') {
      const state = states[Math.min(polls, states.length - 1)];
      polls += 1;
      const answer = { id: CAT_ID, state, verification: CAT_CODE };
      if (state === 'paired') answer.phone = catPhone;
      return json(answer);
    }
    return route.fulfill({ status: 204 });
  });
  return calls;
}

async function openInvitationForm(page, demo) {
  await openMethod(page, demo, 'pair-cat');
  await page.locator('#pair-enter-code').click();
  await page.locator('#pair-cat-form').waitFor();
}

test('a pasted invitation with spaces around it starts a pairing on the core, and Cancel stops it', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const polled = page.waitForRequest((r) => r.url().includes('/api/duvurad/invite') && r.postData().includes('"status"'));
    await openInvitationForm(page, demo);
    await page.locator('#pair-cat-invite').fill('\n  ' + coreInvitation + '  ');
    const started = page.waitForResponse((r) => r.url().includes('/api/duvurad/invite'));
    await page.locator('#pair-cat-submit').click();
    const start = await started;
    assert.deepEqual(JSON.parse(start.request().postData()), { action: 'start', invitation: coreInvitation, via: 'code' });
    const { id } = await start.json();
    assert.deepEqual(JSON.parse((await polled).postData()), { action: 'status', id });
    // This core's links never come up, so the pairing stays connecting.
    await page.locator('#pair-cat-spinner-tile').waitFor();
    assert.equal(await page.locator('#pair-back-label').innerText(), 'Cancel');
    assert.equal((await demo.call('/api/duvurad/invite', { action: 'status', id })).state, 'connecting');
    const cancelled = page.waitForResponse((r) => r.url().includes('/api/duvurad/invite') && r.request().postData().includes('"cancel"'));
    await page.locator('#add-device-back').click();
    await page.locator('#pair-cat-form').waitFor();
    assert.equal((await cancelled).status(), 204);
    assert.deepEqual(await demo.call('/api/duvurad/invite', { action: 'status', id }), { id: '', state: 'expired' });
  });
});

test('the demo phone\'s pasted invitation, spaces around it, ends paired and shows on the home', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const invitation = /invitation: (\S+)/.exec(demo.phone(AWAY_PHONE).pair)[1];
    let paired = null;
    page.on('response', async (r) => {
      if (!r.url().includes('/api/duvurad/invite') || !r.request().postData().includes('"status"')) return;
      const answer = await r.json().catch(() => null);
      if (answer && answer.state === 'paired') paired = answer.phone;
    });
    await openInvitationForm(page, demo);
    await page.locator('#pair-cat-invite').fill('  ' + invitation + '\n ');
    const started = page.waitForRequest((r) => r.url().includes('/api/duvurad/invite'));
    await page.locator('#pair-cat-submit').click();
    assert.deepEqual(JSON.parse((await started).postData()), { action: 'start', invitation, via: 'code' });
    await page.locator('#add-device-page').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-device');
    assert.equal(paired.route, 'accountless');
    await pairedOnHome(page, paired.ip).waitFor();
    const info = JSON.parse(await page.evaluate(() => localStorage.getItem('phone-info')));
    assert.deepEqual(info[paired.ip], { name: paired.displayName, model: 'Pixel 9', wallpaper: '' });
  });
});

test('the waiting pane shows the code to compare until the phone approves (its answers scripted)', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const calls = await scriptAccountless(page, { states: ['connecting', 'waiting', 'waiting', 'paired'] });
    await openMethod(page, demo, 'pair-cat');
    assert.equal(await page.locator('#connection-heading').innerText(), 'Duvurad (no sign-in)');
    assert.equal(await page.locator('#pair-enter-code').innerText(), 'Paste invitation');
    assert.equal(await page.locator('#pair-scan-foot').innerText(), 'After scanning, confirm the verification code on your Android device.');
    await page.locator('#pair-enter-code').click();
    assert.equal(await page.locator('#pair-code-form').isVisible(), false);
    assert.equal(await page.locator('#pair-cat-submit').isDisabled(), true);
    await page.locator('#pair-cat-invite').fill('   ');
    assert.equal(await page.locator('#pair-cat-submit').isDisabled(), true);
    await page.locator('#pair-cat-invite').fill('  ' + catInvitation + ' \n');
    await shoot(page, 'pair-invite-desktop');
    await page.locator('#pair-cat-submit').click();
    await page.locator('#pair-cat-wait-pill').waitFor();
    assert.deepEqual(calls[0], { action: 'start', invitation: catInvitation, via: 'code' });
    assert.deepEqual(calls[1], { action: 'status', id: CAT_ID });
    assert.equal(await page.locator('#connection-heading').innerText(), 'Confirm pairing');
    assert.equal(await page.locator('#pair-back-label').innerText(), 'Cancel');
    assert.equal(await page.locator('#pair-cat-verification').innerText(), CAT_CODE);
    assert.equal(await page.locator('#pair-cat-status').innerText(), 'Check that the codes match, then tap Codes match, allow pairing on Android.');
    await page.locator('#add-device-page').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-device');
    const info = JSON.parse(await page.evaluate(() => localStorage.getItem('phone-info')));
    assert.deepEqual(info[catPhone.ip], { name: 'Pixel 9', model: 'Pixel 9 Pro', wallpaper: '' });
    // Leaving the closed page cancels the finished job on the core.
    assert.deepEqual(calls.at(-1), { action: 'cancel', id: CAT_ID });
  });
});

test('an invitation of another scheme is refused on the page', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const calls = await scriptAccountless(page);
    await openInvitationForm(page, demo);
    await page.locator('#pair-cat-invite').fill('pelmora://lan?v=1&ip=10.213.47.3');
    await page.locator('#pair-cat-submit').click();
    await page.locator('#pair-cat-code-status.error').waitFor();
    assert.equal(await page.locator('#pair-cat-code-status').innerText(), 'Paste the full invitation code.');
    await shoot(page, 'pair-invite-error-desktop');
    await page.locator('#pair-cat-invite').press('End');
    await page.locator('#pair-cat-invite').press('x');
    assert.equal(await page.locator('#pair-cat-code-status').innerText(), '');
    assert.equal(calls.length, 0);
  });
});

test('a start answered after Cancel is cancelled on the core at once', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    let release;
    const hold = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/duvurad/invite', async (route) => {
      if (JSON.parse(route.request().postData()).action === 'start') await hold;
      await route.continue();
    });
    await openInvitationForm(page, demo);
    await page.locator('#pair-cat-invite').fill(coreInvitation);
    await page.locator('#pair-cat-submit').click();
    await page.locator('#pair-cat-spinner-tile').waitFor();
    assert.equal(await page.locator('#connection-heading').innerText(), 'Connecting');
    assert.equal(await page.locator('#pair-cat-status').innerText(), 'Contacting the Android device…');
    await page.locator('#add-device-back').click();
    await page.locator('#pair-cat-form').waitFor();
    assert.equal(await page.locator('#pair-cat-invite').inputValue(), '');
    const isAction = (action) => (r) => r.url().includes('/api/duvurad/invite') && r.postData().includes('"' + action + '"');
    const started = page.waitForResponse((r) => isAction('start')(r.request()));
    const cancelled = page.waitForRequest(isAction('cancel'));
    release();
    const { id } = await (await started).json();
    const cancel = await cancelled;
    assert.deepEqual(JSON.parse(cancel.postData()), { action: 'cancel', id });
    assert.equal((await cancel.response()).status(), 204);
    assert.deepEqual(await demo.call('/api/duvurad/invite', { action: 'status', id }), { id: '', state: 'expired' });
  });
});

test('the waiting pane tells each way a pairing ends, and Try again goes back', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const cases = [
      ['expired', 'The invitation is invalid, expired or canceled. Create a new one on Android.'],
      ['mismatch', 'Device verification failed. Check that the invitation came from the intended Android device.'],
      ['failed', 'Pairing could not be completed. Try again.'],
      ['unheard-of', 'Pairing could not be completed. Try again.'],
    ];
    for (const [state, text] of cases) {
      await page.unrouteAll();
      await scriptAccountless(page, { states: [state] });
      await openInvitationForm(page, demo);
      await page.locator('#pair-cat-invite').fill(catInvitation);
      await page.locator('#pair-cat-submit').click();
      await page.locator('#pair-cat-error-tile').waitFor();
      assert.equal(await page.locator('#pair-cat-status').innerText(), text, state);
      assert.equal(await page.locator('#connection-heading').innerText(), 'Pairing incomplete');
      assert.equal(await page.locator('#pair-back-label').innerText(), 'Back');
      if (state === 'expired') await shoot(page, 'pair-cat-expired-desktop');
      await page.locator('#pair-cat-retry').click();
      await page.locator('#pair-cat-form').waitFor();
    }
    // A start the core refuses as unusable reads as expired; any other failure as failed.
    for (const [status, text] of [[400, cases[0][1]], [502, cases[2][1]]]) {
      await page.unrouteAll();
      await scriptAccountless(page, { start: { status, contentType: 'text/plain', body: 'invalid invitation\n' } });
      await page.locator('#pair-cat-invite').fill(catInvitation);
      await page.locator('#pair-cat-submit').click();
      await page.locator('#pair-cat-error-tile').waitFor();
      assert.equal(await page.locator('#pair-cat-status').innerText(), text, String(status));
      await page.locator('#add-device-back').click();
    }
  });
});

test('a scanned accountless invitation starts pairing by QR; one that stays connecting expires', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const calls = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/duvurad/invite')) calls.push(JSON.parse(r.postData()));
    });
    await page.clock.install();
    await openMethod(page, demo, 'pair-cat');
    const started = page.waitForResponse((r) => r.url().includes('/api/duvurad/invite'));
    await chooseImage(page, await qrImage('cat-invite', coreInvitation));
    const { id } = await (await started).json();
    assert.deepEqual(calls[0], { action: 'start', invitation: coreInvitation, via: 'qr' });
    await page.locator('#pair-cat-spinner-tile').waitFor();
    await shoot(page, 'pair-cat-connecting-desktop');
    // The page's clock runs on; this core's links never come up, so it stays connecting.
    await page.clock.runFor(184000);
    assert.equal(await page.locator('#pair-cat-spinner-tile').isVisible(), true);
    // Each poll waits for its answer before the next is timed, so the clock goes on a
    // second at a time until the deadline's poll has run.
    for (let i = 0; i < 50 && !(await page.locator('#pair-cat-error-tile').isVisible()); i++) {
      await page.clock.runFor(1000);
      await sleep(20);
    }
    assert.equal(await page.locator('#pair-cat-status').innerText(), 'The invitation is invalid, expired or canceled. Create a new one on Android.');
    assert.deepEqual(calls.at(-1), { action: 'cancel', id });
    assert.ok(calls.slice(1, -1).every((c) => c.action === 'status' && c.id === id));
    // Try again returns to the scan pane it came from.
    await page.locator('#pair-cat-retry').click();
    await page.locator('#pair-scan-page').waitFor();
  });
});

// ---------------------------------------------------------------- account pane

// The core's news as a script: each stream connection and refresh answers with the
// current snapshot; `set` changes it for the next ones.
async function scriptTailnet(page, state) {
  let revision = 1e9;
  let snapshot = null;
  const set = (next) => {
    revision += 1;
    snapshot = JSON.stringify({ phones: [], revision, state: next, version: '0.0.0-demo' });
  };
  set(state);
  await page.route('**/api/events*', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: ' + snapshot + '\n\n' }));
  await page.route('**/api/devices/refresh', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: snapshot }));
  return set;
}

test('the account pane counts the wait for the tailnet from ten seconds on', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    await scriptTailnet(page, { state: 'starting' });
    await page.clock.install();
    await openMethod(page, demo, 'pair-account');
    const detail = page.locator('#tail-detail');
    assert.equal(await page.locator('#connection-heading').innerText(), 'Tailscale account');
    assert.equal(await page.locator('#tail-status').innerText(), 'Connecting');
    assert.equal(await detail.innerText(), 'Connecting to Tailscale…');
    await page.clock.runFor(9000);
    assert.equal(await detail.innerText(), 'Connecting to Tailscale…');
    await page.clock.runFor(1000);
    assert.equal(await detail.innerText(), 'Waiting for 10s. Check this device’s internet connection.');
    await page.clock.runFor(1000);
    assert.equal(await detail.innerText(), 'Waiting for 11s. Check this device’s internet connection.');
    await shoot(page, 'pair-account-starting-desktop');
  });
});

test('signing in waits for authorization and a running tailnet closes the page', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page, context }) => {
    const login = demo.origin + '/test-login/abc';
    await context.route('**/test-login/**', (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'login' }));
    const set = await scriptTailnet(page, { state: 'needs_login', url: login });
    await openMethod(page, demo, 'pair-account');
    await page.locator('#open-login').waitFor();
    assert.equal(await page.locator('#tail-heading').innerText(), 'Sign in to Tailscale');
    assert.equal(await page.locator('#tail-status').innerText(), 'Not signed in');
    await shoot(page, 'pair-account-signin-desktop');
    const popup = page.waitForEvent('popup');
    await page.locator('#open-login').click();
    assert.equal((await popup).url(), login);
    assert.equal(await page.locator('#tail-heading').innerText(), 'Waiting for authorization');
    assert.equal(await page.locator('#tail-status').innerText(), 'Waiting for authorization');
    assert.equal(await page.locator('#tail-detail').innerText(), 'Waiting for authorization in your browser. Return to Pelmora when it finishes.');
    await page.bringToFront();
    await shoot(page, 'pair-account-waiting-desktop');
    set({ state: 'running' });
    await page.locator('#add-device-page').waitFor({ state: 'hidden' });
  });
});

test('signed out where the core cannot start a sign-in, the pane says what to do instead', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    const told = 'Pelmora may not sign this computer in to Tailscale: run sudo tailscale up.';
    const set = await scriptTailnet(page, { state: 'needs_login', message: told });
    await openMethod(page, demo, 'pair-account');
    await page.locator('#tail-detail', { hasText: told }).waitFor();
    assert.equal(await page.locator('#tail-status').innerText(), 'Not signed in');
    assert.equal(await page.locator('#open-login').isVisible(), false);
    // With a login address the usual sign-in comes back.
    set({ state: 'needs_login', url: demo.origin + '/test-login/x', message: told });
    await page.locator('#open-login').waitFor();
    assert.equal(await page.locator('#tail-detail').innerText(),
      'Sign in to the same Tailscale account on both devices and turn on remote control on Android.');
  });
});

test('Try again on a failed tailnet restarts it and a failed restart shows the failure again', async (t) => {
  await withShell(t, { noLan: true }, async ({ demo, page }) => {
    await scriptTailnet(page, { state: 'error', message: 'no route to coordination server' });
    let answer;
    const restarted = new Promise((resolve) => { answer = resolve; });
    await page.route('**/api/restart', async (route) => {
      await restarted;
      await route.fulfill({ status: 500, contentType: 'text/plain', body: 'restart failed\n' });
    });
    await openMethod(page, demo, 'pair-account');
    await page.locator('#error-retry').waitFor();
    assert.equal(await page.locator('#tail-heading').innerText(), 'Tailscale could not start');
    assert.equal(await page.locator('#tail-detail').innerText(), 'no route to coordination server');
    await shoot(page, 'pair-account-error-desktop');
    await page.locator('#error-retry').click();
    assert.equal(await page.locator('#tail-heading').innerText(), 'Connecting');
    answer();
    await page.locator('#error-retry').waitFor();
    assert.equal(await page.locator('#tail-heading').innerText(), 'Tailscale could not start');
  });
});

// ---------------------------------------------------------------- every pane, as seen

test('every pane in both languages at both sizes, kept as screenshots', async (t) => {
  const sizes = [['desktop', { width: 1280, height: 800 }], ['narrow', narrow]];
  for (const [lang, locale] of [['en', 'en-US'], ['zh', 'zh-CN']]) {
    for (const [size, viewport] of sizes) {
      await withShell(t, { noLan: true, locale, viewport }, async ({ demo, page }) => {
        const shot = (pane) => shoot(page, 'pane-' + pane + '-' + lang + '-' + size);
        const fakePin = '9c1e'.repeat(16);
        await page.route('**/api/lan/verify', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ pin: fakePin }) }));
        await scriptAccountless(page, { states: ['waiting'] });
        await page.goto(demo.shell);
        await page.locator('#add-device').click();
        await page.locator('#pair-choice').waitFor();
        await shot('choice');
        await page.locator('#pair-nearby').click();
        await shot('scan');
        await page.locator('#pair-enter-code').click();
        await page.locator('#pair-discovery-box, #pair-device-row, #pair-target-bar').first().waitFor();
        await page.locator('#pair-code').fill('123456');
        await shot('code');
        if (demo.lan) {
          await page.locator('#pair-device-list .row').first().waitFor();
          await page.locator('#pair-device-list .row').nth(1).click();
          await page.locator('#pair-code-submit').click();
          await page.locator('#pair-verify-page').waitFor();
          assert.equal(await page.locator('#pair-verification-code').innerText(), '9C1E-9C1E-9C1E');
          await shot('verify');
        }
        await page.locator('#add-device-back').click();
        if (demo.lan) await page.locator('#add-device-back').click();
        await page.locator('#pair-cat').click();
        await shot('scan-accountless');
        await page.locator('#pair-enter-code').click();
        await page.locator('#pair-cat-invite').fill(catInvitation);
        assert.equal(await page.locator('#pair-cat-submit').isEnabled(), true);
        await shot('invite');
        await page.locator('#pair-cat-submit').click();
        await page.locator('#pair-cat-wait-pill').waitFor();
        await shot('accountless-waiting');
        await page.locator('#add-device-back').click();
        await page.locator('#add-device-back').click();
        await page.locator('#pair-account').click();
        await page.locator('#tail-heading:not(:empty)').waitFor();
        await shot('account');
      });
    }
  }
});
