// The program started in each of the eight languages of its pages (its
// locale from LC_MESSAGES/LANG): the page follows it, every text comes from
// that language's table and no key shows in place of a text.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { Rig, LOCALES } = require('./harness');

const CULTURES = {
  'de_DE.UTF-8': 'de', 'en_US.UTF-8': 'en', 'es_ES.UTF-8': 'es', 'fr_FR.UTF-8': 'fr', 'ja_JP.UTF-8': 'ja',
  'ko_KR.UTF-8': 'ko', 'zh_CN.UTF-8': 'zh-CN', 'zh_TW.UTF-8': 'zh-TW'
};
const ENGLISH_TABS = ['Device', 'Log', 'Setting'];

const rig = new Rig('locale');
before(async () => {
  if (rig.skipReason()) return;
  await rig.start({
    drives: [{ product: 'QRS-K850U', serial: `GL${process.pid % 100000}1`, mount: true },
      { product: 'QRS-K740U', serial: `GL${process.pid % 100000}2`, mount: true }]
  });
});
after(() => rig.stop());

// Visible texts of the page that look like a string table's key
// ("media-info-title") rather than a text.
function keysShown() {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('script,style') || !el.getClientRects().length) continue;
    if (/^[a-z][A-Za-z0-9]*(-[A-Za-z0-9]+)+$/.test(text)) out.push(text);
  }
  for (const el of document.querySelectorAll('[title],[value]')) {
    for (const attr of ['title', 'value']) {
      const v = (el.getAttribute(attr) || '').trim();
      if (/^[a-z][A-Za-z0-9]*(-[A-Za-z0-9]+)+$/.test(v)) out.push(v);
    }
  }
  return out;
}

for (const locale of LOCALES) {
  test(`the page in ${locale}`, async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    await rig.restartProgram({ locale });
    const page = rig.page;
    assert.strictEqual(await page.evaluate(() => wqdUtilityGlobal.culture), CULTURES[locale]);
    const tabs = await page.$$eval('#jex-tabs > ul a', (as) => as.map((a) => a.textContent));
    assert.strictEqual(tabs.length, 3);
    if (locale !== 'en_US.UTF-8') assert.notDeepStrictEqual(tabs, ENGLISH_TABS, locale);
    await rig.until(() => $('#device-tree tr.tree-media').length === 2, undefined, 120000);
    await page.click('#device-tree tr.tree-drive >> nth=0');
    await page.waitForSelector('.drive-info-table');
    assert.deepStrictEqual(await page.evaluate(keysShown), [], locale + ': drive view');
    await rig.shot(`${CULTURES[locale]}-drive`);
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.waitForSelector('.media-info-table');
    assert.deepStrictEqual(await page.evaluate(keysShown), [], locale + ': cartridge view');
    await rig.shot(CULTURES[locale]);
    // The menus and a dialog of the language as well.
    await page.focus('.jexMenu-bar-item >> nth=0');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('a');
    await page.waitForSelector('.ui-dialog .message-box-text');
    assert.deepStrictEqual(await page.evaluate(keysShown), [], locale + ': about');
    await page.click('.ui-dialog .footer-button');
    await rig.until(() => $('.ui-dialog-content').length === 0);
    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    assert.deepStrictEqual(await page.evaluate(keysShown), [], locale + ': log tab');
    await page.click('#tab-setting');
    await page.waitForSelector('#setting-view', { state: 'visible' });
    assert.deepStrictEqual(await page.evaluate(keysShown), [], locale + ': setting tab');
    await rig.shot(`${CULTURES[locale]}-setting`);
  });
}
