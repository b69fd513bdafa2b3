// The Log, Setting and Device screens in English and Japanese: no visible
// text is cut by its box (wider than it, or a one-line cell taller).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { Rig } = require('./harness');

const rig = new Rig('layout');
before(async () => {
  if (rig.skipReason()) return;
  await rig.start({ drives: [{ product: 'QRS-K850U', serial: `GY${process.pid % 100000}1`, mount: true }] });
});
after(() => rig.stop());

// Visible elements holding text whose content is wider than their box, or
// one-line cells (select, log type and time) pushed onto a second line.
function overflowing(root) {
  const out = [];
  for (const el of document.querySelectorAll(root + ' *')) {
    if (!el.getClientRects().length || getComputedStyle(el).display === 'inline') continue;
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.nodeValue.trim()) || el.tagName === 'SELECT';
    if (!own && !el.matches('.log-table td')) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName}.${el.className} wide: ${el.textContent.trim().slice(0, 40)}`);
  }
  // The type and time cells keep one line (a long message may wrap its own).
  for (const td of document.querySelectorAll(root + ' .log-table tbody tr.jex-table-row td:nth-child(-n+2)')) {
    const tops = new Set();
    const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    const icon = td.querySelector('img');
    if (icon && tops.size === 1 && icon.getBoundingClientRect().bottom <= [...tops][0]) tops.add(-1);
    if (tops.size > 1) out.push(`cell on two lines: ${td.textContent.trim()}`);
  }
  return out;
}

for (const locale of ['en_US.UTF-8', 'ja_JP.UTF-8']) {
  test(`no text cut on the Log, Setting and Device screens in ${locale}`, async (t) => {
    const why = rig.skipReason();
    if (why) { console.log('skipped: ' + why); t.skip(why); return; }
    await rig.restartProgram({ locale });
    const page = rig.page;
    const lang = locale.slice(0, 2);
    await rig.until(() => $('#device-tree tr.tree-media').length === 1, undefined, 120000);
    await page.click('#device-tree tr.tree-media >> nth=0');
    await page.waitForSelector('.media-info-table');
    assert.deepStrictEqual(await page.evaluate(overflowing, '#device-tree'), [], `${locale}: device`);
    await rig.shot(`${lang}-device`);
    await page.click('#tab-log');
    await page.waitForSelector('#log-view', { state: 'visible' });
    await rig.until(() => $('#log-table tr.jex-table-row').length > 0 && $('#log-date-select option').length > 0);
    assert.deepStrictEqual(await page.evaluate(overflowing, '#log-view'), [], `${locale}: log`);
    const messages = await page.$$eval('#log-table tr.jex-table-row td:nth-child(3)', (tds) => tds.map((td) => td.textContent));
    assert.ok(messages.every((m) => !/^\(\)|\.cpp:\d+/.test(m)), messages.join('\n'));
    await rig.shot(`${lang}-log`);
    await page.click('#tab-setting');
    await page.waitForSelector('#setting-view', { state: 'visible' });
    assert.deepStrictEqual(await page.evaluate(overflowing, '#setting-view'), [], `${locale}: setting`);
    await rig.shot(`${lang}-setting`);
  });
}
