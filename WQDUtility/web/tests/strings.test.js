// Every key in every language, with the same placeholders and markup.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { CULTURES, readTable, pageContext } = require('./load');

const en = readTable('en');
const KEYS = Object.keys(en);

function shape(text) {
  return {
    placeholders: (text.match(/%s/g) || []).length,
    breaks: (text.match(/<br\s*\/?>/g) || []).length,
    paragraphs: (text.match(/<\/?p>/g) || []).length,
    newlines: (text.match(/\n/g) || []).length > 0
  };
}

test('the English table holds every key the pages use', () => {
  assert.strictEqual(KEYS.length, 472);
  for (const k of ['log-talbe-type', 'setting-setDefalut', 'rollback-result-unSupportMeida', 'writeOperation-media-worm-out',
    'alarm-code-cartridge-insert-inccessible-memory', 'alarm-code-sensor-drive-unbleWrite-disc', 'salvage-readOnly-failed-msg']) {
    assert.ok(en[k], k);
  }
  assert.strictEqual(en['specific-task-error'], 'Error Code : ');
  assert.strictEqual(en['drive-info-fwUpdateTo'], 'Update to %s');
});

for (const c of CULTURES) {
  test(`table ${c}: every key, non-empty, same placeholders, breaks and line-feed style`, () => {
    const t = readTable(c);
    assert.deepStrictEqual(Object.keys(t).sort(), [...KEYS].sort());
    for (const k of KEYS) {
      assert.strictEqual(typeof t[k], 'string', `${c} ${k}`);
      assert.ok(t[k].trim().length > 0, `${c} ${k} is empty`);
      const a = shape(en[k]), b = shape(t[k]);
      assert.strictEqual(b.placeholders, a.placeholders, `${c} ${k}: placeholders`);
      assert.strictEqual(b.newlines, a.newlines, `${c} ${k}: line feeds`);
      assert.strictEqual(b.breaks > 0, a.breaks > 0, `${c} ${k}: line breaks`);
      assert.ok(!/<(script|img|iframe|a)\b/i.test(t[k]), `${c} ${k}: markup beyond line breaks`);
    }
  });
}

test('Globalize selects a table by culture; a missing key gives an empty text', () => {
  const ctx = pageContext();
  ctx.Globalize.culture('ja');
  assert.strictEqual(ctx.localize('main-window-device'), readTable('ja')['main-window-device']);
  assert.strictEqual(ctx.localize('main-window-device', 'en'), 'Device');
  ctx.Globalize.culture('en');
  assert.strictEqual(ctx.localize('no-such-key'), '');
  assert.strictEqual(ctx.stringFormatter(ctx.localize('system-check-result-problem'), [3]), 'Confirm the following 3 points.');
});
