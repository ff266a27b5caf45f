// A new user's first session, from the shell's first page to signing out, against one
// demo core: every step checks what the user sees.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startDemo, suiteBrowser, openPage, shoot } from './fixture.mjs';
import { startReleaseSite } from './release_site.mjs';

const suite = suiteBrowser();

const text = (page, selector) => page.locator(selector).innerText();

test('a new user sees the phones, opens one, switches, pairs another, changes the language, checks for updates and signs out', async (t) => {
  if (suite.skip) {
    t.skip(suite.skip);
    return;
  }
  // The release site has nothing newer until the user goes to look.
  const site = await startReleaseSite();
  const demo = await startDemo(site.args);
  let asked = '';
  const view = await openPage(suite.browser, { onDialog: (d) => { asked = d.message(); d.accept(); } });
  const { page } = view;
  try {
    await view.guard(t.name, async () => {
      // The first page: the user's phones, none trusted yet, the offline tablet left out.
      await page.goto(demo.shell);
      assert.equal(page.url(), demo.origin + '/');
      await page.locator('#discovered-list .phone-row', { hasText: 'pixel-8' }).waitFor();
      assert.equal(await text(page, '#devices-heading'), 'My devices');
      const offered = await page.locator('#discovered-list .row-title').allInnerTexts();
      assert.ok(offered.includes('pixel-8'));
      assert.ok(!offered.includes('tablet'));
      await shoot(page, 'journey-1-home');

      // Connecting asks the user to compare the code the phone shows, then opens its page.
      const pixel = demo.phone('pelmora-pixel-8');
      await page.locator('#discovered-list .phone-row', { hasText: 'pixel-8' }).click();
      await page.locator('#pin-alert').waitFor();
      assert.equal(await text(page, '#pin-new'), pixel.verification);
      await page.locator('#pin-trust').click();
      await page.locator('#remote').waitFor();
      let frame = page.frameLocator('#phone-frame');
      await frame.locator('#phone-name', { hasText: 'pelmora-pixel-8' }).waitFor();
      await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
      await page.locator('#dial').waitFor({ state: 'hidden' });
      await shoot(page, 'journey-2-phone-page');

      // From the phone's page to another phone: the shell asks to trust it first.
      if (demo.lan) {
        const galaxy = demo.phone('pelmora-galaxy-s24');
        await frame.locator('#devices .switch', { hasText: 'galaxy-s24' }).first().click();
        await page.locator('#pin-alert').waitFor();
        assert.equal(await text(page, '#pin-new'), galaxy.verification);
        await page.locator('#pin-trust').click();
        frame = page.frameLocator('#phone-frame');
        await frame.locator('#phone-name', { hasText: 'pelmora-galaxy-s24' }).waitFor();
        await frame.locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
      }
      await frame.locator('#phones-button').click();
      await page.locator('#device-home').waitFor();

      // Pairing the phone that has only an invitation to give.
      const away = demo.phone('pelmora-pixel-9');
      const invitation = away.pair.slice(away.pair.indexOf('pelmora://'));
      await page.locator('#add-device').click();
      await page.locator('#pair-cat').click();
      await page.locator('#pair-enter-code').click();
      await page.locator('#pair-cat-invite').fill(invitation);
      await page.locator('#pair-cat-submit').click();
      await page.locator('#add-device-page').waitFor({ state: 'hidden' });
      await page.locator('#phone-list .phone-row', { hasText: 'pixel-9' }).waitFor();
      await shoot(page, 'journey-3-paired');

      // The language, from the settings.
      await page.locator('#open-prefs').click();
      await page.locator('#prefs').waitFor();
      await page.locator('#open-language').click();
      await page.locator('#pref-lang [data-v="zh-CN"]').click();
      await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
      assert.equal(await text(page, '#prefs-title'), '语言');
      await page.locator('#close-prefs').click();
      assert.equal(await text(page, '#devices-heading'), '我的设备');
      await shoot(page, 'journey-4-home-zh');
      await page.locator('#open-prefs').click();
      await page.locator('#open-language').click();
      await page.locator('#pref-lang [data-v="en"]').click();
      await page.waitForFunction(() => document.documentElement.lang === 'en');
      await page.locator('#prefs-back').click();
      await page.locator('#prefs-root').waitFor();

      // Checking for updates: first no release at all, then one that was published since.
      await page.locator('#open-about').click();
      await page.locator('#check-update').click();
      await page.locator('#update-status', { hasText: 'No stable release yet' }).waitFor();
      assert.equal(await page.locator('#update-dialog').isVisible(), false);
      site.publish({ version: '2.5.0', size: 4096 });
      await page.locator('#check-update').click();
      await page.locator('#update-dialog[open]').waitFor();
      assert.equal(await text(page, '#update-title'), 'Pelmora 2.5.0 is available');
      await shoot(page, 'journey-5-update');
      await page.locator('#update-later').click();
      assert.equal(await text(page, '#update-status'), 'Version 2.5.0 available');

      // Signing out asks first, then the core wipes its state and the page forgets its own.
      await page.locator('#prefs-back').click();
      await page.locator('#prefs-root').waitFor();
      await page.locator('#sign-out').click();
      await page.locator('#prefs').waitFor({ state: 'hidden' });
      assert.match(asked, /^Sign out of Tailscale\?/);
      for (let i = 0; existsSync(demo.stateDir); i++) {
        assert.ok(i < 200, 'the core did not wipe its state directory');
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(await page.evaluate(() => localStorage.getItem('last-phone')), null);
    });
  } finally {
    await view.close();
    await demo.stop();
    await site.stop();
  }
});
