// The shell in a real browser against the real core with simulated phones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDemo, suiteBrowser, openPage, shoot, narrow } from './fixture.mjs';

const suite = suiteBrowser();

// Runs a body with a fresh demo core and a fresh page; both are ended afterwards.
async function withShell(t, options, body) {
  if (suite.skip) {
    t.skip(suite.skip);
    return;
  }
  const demo = await startDemo();
  const view = await openPage(suite.browser, options);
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
    // Online and untrusted: discovered; the offline tablet is not offered.
    const expected = demo.lan ? ['galaxy-s24', 'pixel-8'] : ['pixel-8'];
    await page.waitForFunction((n) => document.querySelectorAll('#discovered-list .phone-row').length === n, expected.length);
    assert.deepEqual(await rowsOf(page, 'discovered-list'), expected);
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
    const pixel = demo.phone('pelmora-pixel-8');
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
    await frame.locator('#devices li', { hasText: 'pelmora-pixel-8 (Pixel 8)' }).waitFor();
    assert.ok((await frame.locator('#devices li').allInnerTexts()).includes('tablet'));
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
    assert.deepEqual(await rowsOf(page, 'discovered-list'), demo.lan ? ['galaxy-s24'] : []);
    await shoot(page, 'home-one-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'home-one-desktop');
  });
});

test('three trusted phones with one offline are rows under the online count', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
    // The offline tablet cannot show its key; its pin is made up.
    await demo.call('/api/pin/reset', { ip: demo.phone('pelmora-tablet').ip, newPin: 'ab'.repeat(32) });
    if (demo.lan) await demo.trust(demo.phone('pelmora-galaxy-s24'));
    else await demo.call('/api/pin/reset', { ip: '100.101.102.99', newPin: 'cd'.repeat(32) });
    const summary = demo.lan ? '2 of 3 online' : '1 of 3 online';
    await page.goto(demo.shell);
    await page.waitForFunction((text) => document.getElementById('home-summary').textContent === text, summary);
    assert.equal(await page.locator('#hero-card').isVisible(), false);
    const rows = page.locator('#phone-list .phone-row');
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.nth(2).isDisabled(), true);
    assert.equal(await rows.nth(2).locator('.row-status').innerText(), 'Offline');
    assert.equal(await page.locator('#discovered-phones').isVisible(), false);
    await shoot(page, 'home-three-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'home-three-narrow');
  });
});

test('a changed key shows the mismatch sheet; trusting the new code connects', async (t) => {
  let confirmText = '';
  await withShell(t, { onDialog: (d) => { confirmText = d.message(); d.accept(); } }, async ({ demo, page }) => {
    const pixel = demo.phone('pelmora-pixel-8');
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
    await demo.call('/api/pin/reset', { ip: demo.phone('pelmora-pixel-8').ip, newPin: 'cd'.repeat(32) });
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
    await demo.trust(demo.phone('pelmora-pixel-8'));
    await page.goto(demo.shell);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.locator('#hero-go').click();
    const frame = page.frameLocator('#phone-frame');
    await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    await frame.locator('#messages li', { hasText: 'language' }).first().waitFor();
    await shoot(page, 'device-view-zh-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'device-view-zh-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    // The dialing overlay of a phone that cannot be reached, in Chinese.
    await page.evaluate(() => window.pmShowPhones());
    await page.route('**/api/connect', (route) => route.fulfill({ status: 502, body: 'device proxy is unavailable\n' }));
    await page.locator('#hero-go').click();
    await page.locator('#dial-title', { hasText: '正在连接' }).waitFor();
    await shoot(page, 'dial-zh-desktop');
  });
});

test('failed attempts go 1, 2, 3 and then to the failed overlay with its checklist', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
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

test('the phone page switches the language and the phone; the shell follows', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const pixel = demo.phone('pelmora-pixel-8');
    await demo.trust(pixel);
    if (demo.lan) await demo.trust(demo.phone('pelmora-galaxy-s24'));
    await page.goto(demo.shell);
    if (demo.lan) await page.locator('#phone-list .phone-row', { hasText: 'pixel-8' }).click();
    else await page.locator('#hero-go').click();
    let frame = page.frameLocator('#phone-frame');
    await frame.locator('#phone-name', { hasText: 'pelmora-pixel-8' }).waitFor();
    await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    await frame.locator('#language', { hasText: 'system' }).waitFor();
    await frame.locator('#language-button').click();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-lang')), 'zh-CN');

    // A switch to the offline tablet is ignored. The phone page's next message reaches a
    // listener of the test only after the shell has handled the switch.
    const src = await page.locator('#phone-frame').getAttribute('src');
    await page.evaluate(() => {
      window.__fromPhone = [];
      window.addEventListener('message', (e) => window.__fromPhone.push(e.data && e.data.pm && e.data.pm.type));
    });
    await frame.locator('#devices .switch', { hasText: 'tablet' }).click();
    await frame.locator('#devices-button').click();
    await page.waitForFunction(() => window.__fromPhone.includes('devices'));
    assert.deepEqual(await page.evaluate(() => window.__fromPhone.filter((type) => type !== 'ack')), ['switch', 'devices']);
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), src);
    assert.equal(await page.locator('#dial').isVisible(), false);

    if (demo.lan) {
      const galaxy = demo.phone('pelmora-galaxy-s24');
      await frame.locator('#devices .switch', { hasText: 'galaxy-s24' }).first().click();
      frame = page.frameLocator('#phone-frame');
      await frame.locator('#phone-name', { hasText: 'pelmora-galaxy-s24' }).waitFor();
      await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('last-phone')), galaxy.ip);
    }
    await frame.locator('#language-button').click();
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await frame.locator('#phones-button').click();
    await page.locator('#device-home').waitFor();
    if (demo.lan) {
      await page.locator('#home-summary', { hasText: '2 devices online' }).waitFor();
      assert.equal(await page.locator('#phone-list .phone-row').first().locator('.tag').innerText(), 'Last used');
    } else {
      assert.equal(await visibleText(page, '#hero-title'), 'pelmora-pixel-8');
    }
  });
});

test('the shell listens only to the phone frame, and opens only its two own pages', async (t) => {
  await withShell(t, {}, async ({ demo, page, context }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
    await page.goto(demo.shell);
    await page.locator('#hero-go').click();
    await page.frameLocator('#phone-frame').locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    // Outside pages are answered here, so that nothing leaves the machine.
    const asked = [];
    await context.route(/^https:/, (route) => {
      asked.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>outside</p>' });
    });
    // The shell's own window is not the frame: its "phones" request is not the phone's.
    await page.evaluate(() => window.postMessage({ pm: { type: 'phones' } }, '*'));
    const inner = await (await page.locator('#phone-frame').elementHandle()).contentFrame();
    await inner.evaluate(() => window.parent.postMessage({ pm: { type: 'open', url: 'https://example.invalid/' } }, '*'));
    await inner.evaluate(() => window.parent.postMessage({ pm: { type: 'open', url: 'https://pelmora.app/' } }, '*'));
    const outside = await context.waitForEvent('page');
    await outside.waitForURL('https://pelmora.app/');
    assert.deepEqual(asked, ['https://pelmora.app/']);
    assert.equal(context.pages().length, 2);
    assert.equal(await page.locator('#remote').isVisible(), true);
    await inner.evaluate(() => window.parent.postMessage({ pm: { type: 'phones' } }, '*'));
    await page.locator('#device-home').waitFor();
  });
});

test('stream events: a new pin closes the add-device page, a key change without codes is a line, junk is ignored', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    const snapshot = await demo.call('/api/state');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let opened = 0;
    await page.route('**/api/events*', async (route) => {
      opened += 1;
      if (opened > 1) return route.continue();
      await held;
      const events = [
        JSON.stringify(snapshot),
        'not json',
        JSON.stringify({ type: 'phone_pin', ip: '100.101.102.77', pin: 'aa'.repeat(32) }),
        JSON.stringify({ type: 'pin_mismatch', ip: '100.101.102.11', name: 'pelmora-pixel-8', oldPin: '', newPin: '' }),
      ];
      await route.fulfill({ status: 200, contentType: 'text/event-stream', body: events.map((e) => 'data: ' + e + '\n\n').join('') });
    });
    await page.goto(demo.shell);
    await page.locator('#add-device').click();
    await page.locator('#add-device-page').waitFor();
    release();
    await page.locator('#device-home').waitFor();
    await page.locator('#phones-error', { hasText: "This Android device's verification code changed; connection blocked and nothing was sent." }).waitFor();
    assert.equal(await page.locator('#pin-alert').isVisible(), false);
    // The new pin makes a trusted phone the core does not list: offline, by its address.
    await page.locator('#hero-title', { hasText: '100.101.102.77' }).waitFor();
  });
});

test('Escape and pmBack close the topmost thing, and only that', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
    await page.goto(demo.shell);
    await page.locator('#hero-card').waitFor();
    await page.evaluate(() => {
      window.__prevented = [];
      window.addEventListener('keydown', (e) => window.__prevented.push(e.defaultPrevented));
    });
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.__prevented), [false]);
    assert.equal(await page.evaluate(() => window.pmBack()), false);

    await page.locator('#add-device').click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'connection-heading');
    await page.locator('#pair-nearby').click();
    await page.locator('#pair-scan-page').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#pair-choice').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#device-home').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-device');
    assert.deepEqual(await page.evaluate(() => window.__prevented.slice(1)), [true, true]);

    await page.locator('#open-prefs').click();
    await page.locator('#open-about').click();
    await page.locator('#open-licenses').click();
    assert.equal(await page.evaluate(() => window.pmBack()), true);
    assert.equal(await visibleText(page, '#prefs-title'), 'About');
    await page.keyboard.press('Escape');
    assert.equal(await visibleText(page, '#prefs-title'), 'Settings');
    assert.equal(await page.evaluate(() => document.getElementById('controller-page').inert), true);
    await page.keyboard.press('Escape');
    await page.locator('#prefs').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.getElementById('controller-page').inert), false);

    await page.locator('#hero-go').click();
    await page.frameLocator('#phone-frame').locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    assert.equal(await page.evaluate(() => window.pmBack()), true);
    await page.locator('#device-home').waitFor();
    assert.equal(await page.locator('#phone-frame').getAttribute('src'), 'about:blank');
    assert.equal(await page.evaluate(() => window.pmBack()), false);
  });
});

// Relative luminance contrast of two CSS colours, alpha blended over the second.
function contrast(fg, bg) {
  const parse = (c) => c.match(/[\d.]+/g).map(Number);
  const [br, bgG, bb] = parse(bg);
  const [fr, fgG, fb, fa = 1] = parse(fg);
  const mix = [fr * fa + br * (1 - fa), fgG * fa + bgG * (1 - fa), fb * fa + bb * (1 - fa)];
  const lum = ([r, g, b]) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const a = lum(mix);
  const b = lum([br, bgG, bb]);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

test('keyboard use, focus rings, the sheet trapping focus, and text contrast', async (t) => {
  await withShell(t, {}, async ({ demo, page }) => {
    // The pixel's pin is not its key, so opening it ends at the security check.
    const pixel = demo.phone('pelmora-pixel-8');
    await demo.call('/api/pin/reset', { ip: pixel.ip, newPin: 'ef'.repeat(32) });
    await demo.call('/api/pin/reset', { ip: demo.phone('pelmora-tablet').ip, newPin: 'ab'.repeat(32) });
    await demo.call('/api/pin/reset', { ip: '100.101.102.99', newPin: 'cd'.repeat(32) });
    await page.goto(demo.shell);
    await page.waitForFunction(() => document.querySelectorAll('#phone-list .phone-row').length === 3);
    // Every control of the home in tab order, each with a visible ring.
    const order = [];
    const expected = ['refresh-devices', 'open-prefs', pixel.ip].concat(demo.lan ? [demo.phone('pelmora-galaxy-s24').ip] : [], ['add-device']);
    for (let i = 0; i < expected.length; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return { id: el.id || el.dataset.ip || '', ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
      }));
    }
    assert.deepEqual(order.map((o) => o.id), expected);
    assert.ok(order.every((o) => o.ring), JSON.stringify(order));
    assert.equal(await page.locator('#refresh-devices').getAttribute('aria-label'), 'Refresh devices');

    // Contrast of the main texts against what they sit on.
    const pairs = await page.evaluate(() => {
      const backdrop = (el) => {
        for (let n = el; n; n = n.parentElement) {
          const bg = getComputedStyle(n).backgroundColor;
          if (bg && !bg.endsWith(', 0)') && bg !== 'transparent') return bg;
        }
        return 'rgb(255, 255, 255)';
      };
      const sel = ['.topbar-name', '#devices-heading', '#home-summary', '#phone-list .row-title', '#phone-list .row-status', '#add-device span', '#discovered-heading'];
      return sel.map((s) => {
        const el = document.querySelector(s);
        return { s, fg: getComputedStyle(el).color, bg: backdrop(el) };
      });
    });
    for (const p of pairs) assert.ok(contrast(p.fg, p.bg) >= 4.5, p.s + ' ' + p.fg + ' on ' + p.bg + ': ' + contrast(p.fg, p.bg).toFixed(2));

    // A refresh in flight marks the button busy; with reduced motion its icon stands still.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/devices/refresh', async (route) => { await held; await route.continue(); });
    await page.locator('#refresh-devices').click();
    assert.equal(await page.locator('#refresh-devices').getAttribute('aria-busy'), 'true');
    assert.equal(await visibleText(page, '#devices-refresh-status'), 'Refreshing…');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#refresh-devices .icon-refresh')).animationName), 'none');
    release();
    await page.locator('#devices-refresh-status', { hasText: 'Updated' }).waitFor();
    assert.equal(await page.locator('#refresh-devices').getAttribute('aria-busy'), 'false');

    // Enter on a row opens it; the mismatch sheet takes the focus and keeps it.
    await page.locator('#phone-list .phone-row', { hasText: 'pixel-8' }).focus();
    await page.keyboard.press('Enter');
    await page.locator('#pin-alert').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pin-cancel');
    const seen = new Set();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      seen.add(await page.evaluate(() => document.activeElement.closest('#pin-alert') ? document.activeElement.id : 'outside'));
    }
    assert.deepEqual([...seen].sort(), ['pin-cancel', 'pin-close', 'pin-trust']);
    const sheetPairs = await page.evaluate(() => ['#pin-alert-title', '#pin-alert-desc', '#pin-new', '#pin-check-hint'].map((s) => ({ s, fg: getComputedStyle(document.querySelector(s)).color })));
    for (const p of sheetPairs) assert.ok(contrast(p.fg, 'rgb(255, 255, 255)') >= 4.5, p.s + ' ' + p.fg);
    await page.keyboard.press('Escape');
    await page.locator('#pin-alert').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), pixel.ip);
  });
});
