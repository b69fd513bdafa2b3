// Language choice, path functions, the task queue and the bridge wrapper.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { WEB } = require('./load');

const ctx = { console };
ctx.window = ctx;
vm.createContext(ctx);
for (const f of ['wqd.utility.texts.js', 'wqd.utility.global.js']) {
  vm.runInContext(fs.readFileSync(path.join(WEB, 'html/js', f), 'utf8'), ctx);
}

test('language choice', () => {
  const cases = [['ja-JP', 'ja'], ['en-US', 'en'], ['zh-HK', 'zh-TW'], ['zh-MO', 'zh-TW'], ['zh-SG', 'zh-CN'], ['zh', 'zh-CN'],
    ['zh-TW', 'zh-TW'], ['zh-CN', 'zh-CN'], ['zh-XY', 'en'], ['pt-BR', 'en'], ['fr-CA', 'fr'], ['de', 'de'], [undefined, 'en']];
  for (const [lang, want] of cases) assert.strictEqual(ctx.chooseCulture(lang), want, String(lang));
});

test('path functions', () => {
  assert.strictEqual(ctx.isSameVolume('/mnt/a', '/mnt/a/x'), true);
  assert.strictEqual(ctx.isSameVolume('/mnt/a', '/mnt/ab/x'), false);
  assert.strictEqual(ctx.isSameVolume('/mnt/a', '/mnt/a'), true);
  assert.strictEqual(ctx.isSameVolume('/mnt/a/', '/mnt/a'), false);
  assert.strictEqual(ctx.isSameVolume(undefined, '/mnt/a'), false);
  assert.strictEqual(ctx.convertRelativePathFromAbsolutePath('/mnt/a', '/mnt/a/b/c'), '/b/c');
  assert.strictEqual(ctx.convertRelativePathFromAbsolutePath('/mnt/abc', '/mnt'), '');
});

test('task queue: one at a time, in order; a clear waits for the running task', () => {
  const q = new ctx.WqdUtilityTaskQueue();
  const seen = [];
  let release;
  q.addQueue((queue, done) => { seen.push('a'); release = done; });
  q.addQueue((queue, done) => { seen.push('b'); done(); });
  assert.deepStrictEqual(seen, ['a']);
  let cleared = false;
  q.allClear(() => { cleared = true; });
  assert.strictEqual(q.isCancel(), true);
  release();
  assert.deepStrictEqual(seen, ['a']);
  assert.strictEqual(cleared, true);
  assert.strictEqual(q.isCancel(), false);
  q.addQueue((queue, done) => { seen.push('c'); done(); });
  assert.deepStrictEqual(seen, ['a', 'c']);
  let idle = false;
  q.allClear(() => { idle = true; });
  assert.strictEqual(idle, true);
});

test('bridge wrapper: connect before start; a chooser object only connects', () => {
  const order = [];
  const signal = { connect: () => order.push('connect'), disconnect: () => order.push('disconnect') };
  const op = new ctx.SubBridgeObject({ onReceivedNotify: signal, operationRun: () => order.push('run'), operationBridgeSlot: (m) => order.push(m.function) });
  op.setCallback('onReceivedNotify', () => {});
  op.sendSignal('operationBridgeSlot', { function: 'CONTINUE' });
  op.deleteCallback();
  assert.deepStrictEqual(order, ['connect', 'run', 'CONTINUE', 'disconnect']);
  const chooser = [];
  new ctx.SubBridgeObject({ onReceivedNotify: { connect: () => chooser.push('connect') } }).setCallback('onReceivedNotify', () => {});
  assert.deepStrictEqual(chooser, ['connect']);
});
