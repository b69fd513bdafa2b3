// The conversions of drive and cartridge facts into page texts.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { pageContext } = require('./load');

const ctx = pageContext();
ctx.Globalize.culture('en');
const conv = new ctx.DeviceInfoValueConverter();
const L = (k) => ctx.localize(k, 'en');
const defs = new ctx.WqdUtilityDefines();

test('alarm codes: hex digits, first matching row, special rows', () => {
  const cases = [
    [0x21, 0x001, '21-001', 'alarm-code-cartridge-insert-cycle'],
    [0x54, 0x004, '54-004', 'alarm-code-cartridge-insert-inccessible-memory'],
    [0x54, 0x009, '54-009', 'alarm-code-cartridge-insert-correspond-disc'],
    [0x20, 0x117, '20-117', 'alarm-code-20-117'],
    [0x20, 0x333, '20-333', 'alarm-code-sensor-drive-detected-machanicalControl'],
    [0x72, 0x18B, '72-18B', 'alarm-code-sensor-drive-inaccessible-disc'],
    [0x8F, 0xF83, '8F-F83', 'alarm-code-sensor-drive-inccessible-disc'],
    [0x12, 0x785, '12-785', 'alarm-code-02-605'],
    [0x21, 0x101, '21-101', 'alarm-code-6D-002'],
    [0x99, 0x999, '99-999', null]
  ];
  for (const [main, sub, code, key] of cases) {
    const m = { mainCode: main, subCode: sub };
    assert.strictEqual(conv.getAlarmCodeString(m), code);
    assert.strictEqual(conv.getAlarmDetailString(m, 'en'), key ? L(key) : '---', code);
  }
  assert.strictEqual(conv.getAlarmCodeString({ mainCode: 0x21 }), '---');
  assert.strictEqual(conv.getAlarmCodeString({ mainCode: 0x121, subCode: 0x1001 }), '21-001');
  assert.strictEqual(conv.getAlarmDetailString({ mainCode: 0, subCode: 0 }, 'en'), L('alarm-code-test-ok-alarm'));
  assert.strictEqual(conv.getAlarmDetailString({ mainCode: 0, subCode: 0, isFWVerAscending: true }, 'en'),
    L('alarm-code-test-ok-alarm') + '<br>' + L('alarm-code-firmware-update'));
  const fc = conv.getAlarmDetailString({ mainCode: 0x91, subCode: 0x558 }, 'en');
  assert.ok(!fc.includes('\n') && fc.includes('<br>'));
});

test('mount status and detail, unmounting, file-level statuses', () => {
  const ok = { mountStatus: 0, mountPath: '/mnt/a', writeProtectReasonFlags: 0 };
  assert.strictEqual(conv.getMountStatusString(ok), 'Mounting normally');
  assert.strictEqual(conv.getMountDetailString(ok), L('mount-status-detail-noError'));
  const unmounting = { mountStatus: 0, writeProtectReasonFlags: 0, mediaCapacity: '5' };
  assert.strictEqual(conv.getMountStatusString(unmounting), 'Unmounting');
  assert.strictEqual(conv.getMountDetailString(unmounting), '---');
  assert.strictEqual(conv.enableValueWhenMediaMounted(unmounting, 'mediaCapacity'), '---');
  assert.strictEqual(conv.getWriteOperationsString(unmounting), '---');
  const files = { mountStatus: 0x80040000, mountPath: '/m', writeProtectReasonFlags: 0 };
  assert.strictEqual(conv.getMountStatusString(files), '---');
  assert.strictEqual(conv.getMountDetailString(files), '---');
  files.writeProtectReasonFlags = defs.KVXFS_WRITE_PROTECT_USER_SETTINGS();
  assert.strictEqual(conv.getMountDetailString(files), L('writeOperation-detail-userSetting'));
  assert.strictEqual(conv.getMountDetailString({ mountStatus: 0x80000500, mountPath: '/m' }), L('mount-status-detail-volume-inconsistency-unrecoverable'));
  assert.strictEqual(conv.getMountDetailString({ mountStatus: 0x80000600, mountPath: '/m' }), L('mount-status-detail-volume-inconsistency'));
});

test('write-protect reasons: order of bits and the worn-out detail', () => {
  const m = (flags, free) => ({ mountStatus: 0x80000010, mountPath: '/m', writeProtectReasonFlags: flags, freeSpace: free });
  assert.strictEqual(conv.getWriteOperationsString(m(0x1000 | 0x2000)), L('writeOperation-cartridgeMemory-protect'));
  assert.strictEqual(conv.getWriteOperationsString(m(0)), L('writeOperation-enabled'));
  assert.strictEqual(conv.getMountDetailString(m(0x800, '0')), L('mount-status-detail-unformat') + '<br>' + L('writeOperation-detail-media-insufficient'));
  assert.strictEqual(conv.getMountDetailString(m(0x800, '12')), L('mount-status-detail-unformat') + '<br>' + L('writeOperation-detail-media-worm-out'));
});

test('medium names, generations, volume types and rewritable media', () => {
  // The name is the one the program gives with the drive's information.
  assert.strictEqual(conv.getMediumTypeString({ mediumType: 0xE5, mediumTypeName: 'Lumivault 2 Write-Once 3300GB' }),
    'Lumivault 2 Write-Once 3300GB');
  assert.strictEqual(conv.getMediumTypeString({ mediumType: 0x99 }), '---');
  assert.strictEqual(conv.getVolumeTypeString({ mediumType: 0x99, volumeType: 1 }), 'PARITY OFF (Max: 240000 files)');
  assert.strictEqual(conv.getVolumeTypeString({ mediumType: 0xF2, volumeType: 0 }), 'PARITY ON (Max: 800000 files)');
  assert.strictEqual(conv.getVolumeTypeString({ mediumType: 0xF1, volumeType: 7 }), '---');
  assert.strictEqual(defs.defaultVolTypeStrToNum('PARITY OFF (Max: 240000 files)'), 1);
  assert.strictEqual(ctx.isREMedia(0xE6), true);
  assert.strictEqual(ctx.isREMedia(0xF2), false);
  assert.strictEqual(ctx.isREMedia(0x99), undefined);
});

test('hours, write resources and the formatter', () => {
  assert.strictEqual(conv.getHoursAndLaserString({ h: 119 }, 'h'), '1');
  assert.strictEqual(conv.getHoursAndLaserString({ h: 'x' }, 'h'), '---');
  assert.strictEqual(conv.getHoursAndLaserString({ h: 60 }), '---');
  const wr = { mountStatus: 0, mountPath: '/m', writeResources: 1, modelName: 'QRS-K850U', mediumType: 0xE1, writeProtectReasonFlags: 0 };
  assert.strictEqual(conv.getWriteResourceString(wr), 'Few');
  wr.writeProtectReasonFlags = 0x200;
  assert.strictEqual(conv.getWriteResourceString(wr), '---');
  wr.modelName = 'QRS-K62X';
  assert.strictEqual(conv.getWriteResourceString(wr), 'Few');
  assert.strictEqual(ctx.stringFormatter('a %s b %s', ['1']), 'a 1 b %s');
  assert.strictEqual(ctx.stringFormatter('a %s', ['1', '2']), 'a 1');
  assert.strictEqual(ctx.stringFormatter('%s%s', ['%s', 'x']), '%sx');
});

test('byte counts: groups of three digits with the language\'s separator, also past 2^53', () => {
  const cases = [
    ['en', 458752, '458,752'], ['en', '300000000000', '300,000,000,000'], ['en', '999', '999'], ['en', 0, '0'],
    ['en', '18446744073709551615', '18,446,744,073,709,551,615'], ['de', 458752, '458.752'],
    ['en', '---', '---'], ['en', '', '']
  ];
  for (const [culture, value, text] of cases) {
    ctx.Globalize.culture(culture);
    assert.strictEqual(ctx.byteCountText(value), text, `${culture} ${value}`);
  }
  ctx.Globalize.culture('en');
});
