// The shell in a real browser against the real core with simulated phones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDemo, launchBrowser, openPage, shoot, narrow } from './fixture.mjs';

let browser = null;
let skip = '';

before(async () => {
  const launched = await launchBrowser();
  if (launched.skip) {
    skip = launched.skip;
    console.log('# browser tests skipped: ' + skip);
  }
  browser = launched.browser || null;
});

after(async () => {
  if (browser) await browser.close();
});

// Runs a body with a fresh demo core and a fresh page; both are ended afterwards.
async function withShell(t, options, body) {
  if (skip) {
    t.skip(skip);
    return;
  }
  const demo = await startDemo();
  const view = await openPage(browser, options);
  try {
    await view.guard(t.name, () => body({ demo, ...view }));
  } finally {
    await view.close();
    await demo.stop();
  }
}

const visibleText = (page, selector) => page.locator(selector).innerText();

async function rowsOf(page, list) {
  return page.locator('#' + list + ' .row-title').allInnerTexts();
}

test('the key leaves the address bar and a reload keeps working', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await page.goto(demo.shell);
    assert.equal(page.url(), demo.origin + '/');
    await page.locator('#discovered-list .phone-row').first().waitFor();
    await page.reload();
    assert.equal(page.url(), demo.origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('#discovered-list .phone-row').length === 3);
    assert.deepEqual(await rowsOf(page, 'discovered-list'), ['galaxy-s24', 'pixel-8', 'tablet']);
    assert.equal(await page.title(), 'Pelmora');
  });
});

test('the empty stage appears only once the pins have loaded', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    // A core with no phones at all: its snapshots carry an empty list.
    const empty = JSON.stringify({ phones: [], revision: 1e9, state: { state: 'running' }, version: '0.0.0-demo' });
    await page.route('**/api/events*', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: ' + empty + '\n\n' }));
    await page.route('**/api/devices/refresh', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: empty }));
    let releasePins;
    const pinsHeld = new Promise((resolve) => { releasePins = resolve; });
    await page.route('**/api/pins', async (route) => {
      await pinsHeld;
      await route.continue();
    });
    await page.goto(demo.shell);
    await page.waitForFunction(() => document.getElementById('devices-refresh-status').textContent === '');
    assert.equal(await page.locator('#empty-stage').isVisible(), false);
    releasePins();
    await page.locator('#empty-stage').waitFor();
    assert.equal(await visibleText(page, '#empty-stage .empty-title'), 'No devices yet');
    assert.equal(await page.locator('#phones-card').isVisible(), false);
    assert.equal(await page.locator('#devices-heading').isVisible(), false);
    assert.match(await page.locator('#add-device').getAttribute('class'), /btn-primary/);
    await shoot(page, 'home-empty-desktop');
  });
});

test('a first connection asks for trust, then loads the phone page, which says hello and gets its token', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const pixel = demo.phones.find((p) => p.name === 'pelmora-pixel-8');
    await page.goto(demo.shell);
    await shoot(page, 'home-discovered-desktop');
    await page.locator('#discovered-list .phone-row', { hasText: 'pixel-8' }).click();
    await page.locator('#pin-alert').waitFor();
    assert.equal(await visibleText(page, '#pin-alert-title'), "Verify pixel-8's verification code");
    assert.equal(await visibleText(page, '#pin-new'), pixel.verification);
    assert.equal(await page.locator('#pin-old-row').isVisible(), false);
    assert.equal(await visibleText(page, '#pin-trust'), 'I verified it — trust and connect');
    assert.equal(await visibleText(page, '#pin-cancel'), 'Cancel and go back');
    assert.equal(await page.locator('#remote').isVisible(), false);
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), 'about:blank');
    await shoot(page, 'security-first-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'security-first-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.locator('#pin-trust').click();
    await page.locator('#remote').waitFor();
    const frame = page.frameLocator('#phone-frame');
    // The phone page compares the pin it was sent with its own key.
    await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    await page.locator('#dial').waitFor({ state: 'hidden' });
    const src = await page.locator('#phone-frame').getAttribute('src');
    assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/_pm_auth/);
    // The phone page made a pairing token of its own and handed it over.
    await frame.locator('#messages li', { hasText: 'token' }).first().waitFor();
    let token = '';
    for (let i = 0; i < 50 && !token; i++) {
      token = (await demo.call('/api/token?ip=' + pixel.ip)).token;
      if (!token) await page.waitForTimeout(100);
    }
    assert.match(token, /^[0-9a-f]{64}$/);
    await frame.locator('#devices li').first().waitFor();
    // Labels with model; the open phone is named by what its page reported.
    assert.deepEqual(await frame.locator('#devices li').allInnerTexts(), ['pelmora-pixel-8 (Pixel 8)', 'galaxy-s24', 'tablet']);
    await shoot(page, 'device-view-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'device-view-narrow');

    // The phone page's own way back to the list.
    await frame.locator('#phones-button').click();
    await page.locator('#device-home').waitFor();
    assert.equal(await page.locator('#remote').isVisible(), false);
    await page.locator('#hero-card').waitFor();
    assert.equal(await visibleText(page, '#hero-title'), 'pelmora-pixel-8');
    assert.equal(await visibleText(page, '#hero-go'), 'Connect');
    assert.equal(await page.locator('#phones').getAttribute('class'), 'phones solo');
    assert.deepEqual(await rowsOf(page, 'discovered-list'), ['galaxy-s24', 'tablet']);
    await shoot(page, 'home-one-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'home-one-desktop');
  });
});

test('three trusted phones with one offline are rows under "2 of 3 online"', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await demo.trust(demo.phones[0]);
    await demo.trust(demo.phones[1]);
    await demo.call('/api/pin/reset', { ip: '100.101.102.99', newPin: 'ab'.repeat(32) });
    await page.goto(demo.shell);
    await page.waitForFunction(() => document.getElementById('home-summary').textContent === '2 of 3 online');
    assert.equal(await page.locator('#hero-card').isVisible(), false);
    const rows = page.locator('#phone-list .phone-row');
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.nth(2).isDisabled(), true);
    assert.equal(await rows.nth(2).locator('.row-status').innerText(), 'Offline');
    assert.deepEqual(await rowsOf(page, 'discovered-list'), ['tablet']);
    await shoot(page, 'home-three-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'home-three-narrow');
  });
});

test('a changed key shows the mismatch sheet; trusting the new code connects', async (t) => {
  let confirmText = '';
  await withShell(t, { onDialog: (d) => { confirmText = d.message(); d.accept(); } }, async ({ demo, page }) => {
    const pixel = demo.phones[0];
    const oldPin = 'ab'.repeat(32);
    await demo.call('/api/pin/reset', { ip: pixel.ip, newPin: oldPin });
    await page.goto(demo.shell);
    await page.locator('#hero-go').click();
    await page.locator('#pin-alert').waitFor();
    assert.equal(await page.locator('#remote').isVisible(), false);
    assert.equal(await visibleText(page, '#pin-alert-title'), "pixel-8's verification code changed");
    assert.equal(await visibleText(page, '#pin-old'), 'ABAB-ABAB-ABAB');
    assert.equal(await visibleText(page, '#pin-new'), pixel.verification);
    assert.equal(await visibleText(page, '#pin-cancel'), 'Keep blocked and go back');
    assert.match(await page.locator('#pin-trust').getAttribute('class'), /btn-danger/);
    await shoot(page, 'security-mismatch-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'security-mismatch-narrow');
    await page.locator('#pin-trust').click();
    await page.locator('#remote').waitFor();
    assert.match(confirmText, new RegExp('verification code ' + pixel.verification + '\\?'));
    await page.frameLocator('#phone-frame').locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    const pins = (await demo.call('/api/pins')).pins;
    assert.notEqual(pins.find((p) => p.ip === pixel.ip).pin, oldPin);
  });
});

test('a cut event stream clears the tailnet routes and reopens', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const gate = () => {
      let open;
      const promise = new Promise((resolve) => { open = resolve; });
      return { promise, open };
    };
    const cut = gate();
    const reopen = gate();
    let opened = 0;
    await page.route('**/api/events*', async (route) => {
      opened += 1;
      if (opened === 1) {
        // The first stream delivers one snapshot and then ends, as a broken one does.
        await cut.promise;
        const snapshot = await demo.call('/api/state');
        await route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: ' + JSON.stringify(snapshot) + '\n\n' });
      } else {
        await reopen.promise;
        await route.continue();
      }
    });
    await page.goto(demo.shell);
    const status = page.locator('#discovered-list .phone-row', { hasText: 'pixel-8' }).locator('.row-status');
    await status.filter({ hasText: 'Online · Via Tailscale · direct' }).waitFor();
    await page.waitForFunction(() => document.getElementById('devices-refresh-status').textContent === '');
    cut.open();
    await status.filter({ hasText: /^Online$/ }).waitFor();
    // The page asks for a new stream on its own after the break.
    while (opened < 2) await page.waitForTimeout(100);
    reopen.open();
    await status.filter({ hasText: 'Online · Via Tailscale · direct' }).waitFor();
  });
});

test('the language switches to Chinese and back', async (t) => {
  const told = [];
  const init = () => {
    window.__told = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: (text) => window.__told.push(JSON.parse(text)) };
  };
  await withShell(t, { init }, async ({ demo, page }) => {
    await demo.call('/api/pin/reset', { ip: demo.phones[0].ip, newPin: 'cd'.repeat(32) });
    await page.goto(demo.shell);
    await page.locator('#hero-card').waitFor();
    await page.locator('#open-prefs').click();
    await page.locator('#open-language').click();
    await page.locator('#pref-lang [data-v="zh-CN"]').click();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await page.title(), 'Pelmora');
    assert.equal(await visibleText(page, '#prefs-title'), '语言');
    await shoot(page, 'settings-language-zh-desktop');
    await page.locator('#close-prefs').click();
    assert.equal(await visibleText(page, '#devices-heading'), '我的设备');
    assert.equal(await visibleText(page, '#hero-go'), '连接');
    assert.equal(await page.locator('#refresh-devices').getAttribute('aria-label'), '刷新设备');
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-lang')), 'zh-CN');
    await shoot(page, 'home-one-zh-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'home-one-zh-narrow');
    // Inside the host the phone page loads once the host's tunnel is ready.
    await page.locator('#hero-go').click();
    const tunnel = await page.waitForFunction(() => window.__told.find((m) => m.type === 'tunnel' && m.port > 0));
    const port = (await tunnel.jsonValue()).port;
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), 'about:blank');
    await page.evaluate((p) => window.pmTunnelReady(p + 1), port);
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), 'about:blank');
    await page.evaluate((p) => window.pmTunnelReady(p), port);
    await page.locator('#pin-alert').waitFor();
    assert.equal(await visibleText(page, '#pin-alert-title'), 'pixel-8 的验证码已更改');
    const closing = await page.evaluate(() => window.__told.slice(-2));
    assert.deepEqual(closing, [{ type: 'tunnel', port: 0 }, { type: 'plain' }]);
    await shoot(page, 'security-mismatch-zh-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'security-mismatch-zh-desktop');
    await page.keyboard.press('Escape');
    await page.locator('#pin-alert').waitFor({ state: 'hidden' });

    await page.reload();
    assert.equal(await visibleText(page, '#devices-heading'), '我的设备');
    await page.locator('#open-prefs').click();
    await page.locator('#open-language').click();
    await page.locator('#pref-lang [data-v=""]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-lang')), null);
    assert.equal(await visibleText(page, '#prefs-title'), 'Language');
    told.push(...(await page.evaluate(() => window.__told)));
    const languages = told.filter((m) => m.type === 'language');
    assert.deepEqual(languages.at(-1), { type: 'language', lang: 'en', pref: '' });
    assert.deepEqual(told[0], { type: 'plain' });
  });
});

test('the device view in Chinese, with the phone page asking for the language', async (t) => {
  await withShell(t, { locale: 'zh-TW' }, async ({ demo, page }) => {
    await demo.trust(demo.phones[1]);
    await page.goto(demo.shell);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.locator('#hero-go').click();
    const frame = page.frameLocator('#phone-frame');
    await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    await frame.locator('#messages li', { hasText: 'language' }).first().waitFor();
    await shoot(page, 'device-view-zh-desktop');
    // The dialing overlay of a phone that cannot be reached, in Chinese.
    await page.evaluate(() => window.pmShowPhones());
    await page.route('**/api/connect', (route) => route.fulfill({ status: 502, body: 'device proxy is unavailable\n' }));
    await page.locator('#hero-go').click();
    await page.locator('#dial-title', { hasText: '正在连接' }).waitFor();
    await shoot(page, 'dial-zh-narrow-pending');
  });
});

test('failed attempts go 1, 2, 3 and then to the failed overlay with its checklist', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await demo.trust(demo.phones[0]);
    const attempts = [];
    await page.route('**/api/connect', async (route) => {
      attempts.push(JSON.parse(route.request().postData()));
      // A proxy address on port 80 is no loopback proxy of the core.
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url: 'http://127.0.0.1:80/_pm_auth?code=x', endpoint: '' }) });
    });
    await page.goto(demo.shell);
    await page.locator('#hero-go').click();
    await page.locator('#dial-title', { hasText: 'Connecting to pixel-8' }).waitFor();
    await page.locator('#dial-title', { hasText: "Can't reach pixel-8 yet" }).waitFor({ timeout: 10000 });
    assert.deepEqual(attempts.map((a) => a.retry), [false, true, true]);
    assert.equal(await visibleText(page, '#dial-detail'), 'Retrying automatically · Attempt 3');
    assert.equal(await page.locator('#dial-why-tail').isVisible(), true);
    assert.equal(await page.locator('#dial-why-lan').isVisible(), false);
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), 'about:blank');
    await shoot(page, 'dial-failed-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'dial-failed-narrow');
    await page.locator('#dial-detail', { hasText: 'Attempt 4' }).waitFor({ timeout: 10000 });
    await page.locator('#dial-back').click();
    await page.locator('#device-home').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'hero-go');
  });
});
