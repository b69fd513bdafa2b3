// Turns the numbers and codes of a drive information map into page texts.
// Loaded before wqd.utility.global.js; also loaded by the node checks.
(function (root) {
  'use strict';

  // A missing key gives an empty text, never the key itself.
  function localize(key, culture) {
    var G = root.Globalize;
    var text = G ? (culture ? G.localize(key, culture) : G.localize(key)) : undefined;
    return typeof text === 'string' ? text : '';
  }

  function stringFormatter(format, values) {
    var out = String(format);
    var list = Array.isArray(values) ? values : Array.prototype.slice.call(arguments, 1);
    var pos = 0;
    for (var i = 0; i < list.length; i++) {
      var at = out.indexOf('%s', pos);
      if (at < 0) break;
      var v = String(list[i]);
      out = out.slice(0, at) + v + out.slice(at + 2);
      pos = at + v.length;
    }
    return out;
  }

  // A count of bytes as decimal digits in groups of three, with the page
  // language's group separator. Counts may pass 2^53: the digits are
  // grouped as text. Anything that is no plain count stays as it is.
  function byteCountText(value) {
    var digits = String(value);
    if (!/^\d+$/.test(digits)) return digits;
    var sep = ',';
    var G = root.Globalize;
    var nf = G && G.culture ? G.culture().numberFormat : null;
    if (nf && typeof nf[','] === 'string') sep = nf[','];
    return digits.replace(/\B(?=(\d{3})+$)/g, sep);
  }

  function WqdUtilityDefines() {
    var self = this;
    var c = {
      KVXFS_MOUNT_STATUS_NO_ERROR: 0x00000000,
      KVXFS_MOUNT_STATUS_DRIVER_ERROR: 0x80000001,
      KVXFS_MOUNT_STATUS_DEVICE_ERROR: 0x80000002,
      KVXFS_MOUNT_STATUS_SYSTEM_GUARD: 0x80000003,
      KVXFS_MOUNT_STATUS_BLANK_MEDIA: 0x80000010,
      KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA: 0x80000020,
      KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA: 0x80000030,
      KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME: 0x80000100,
      KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME: 0x80000200,
      KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION: 0x80000300,
      KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE: 0x80000400,
      KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME: 0x80000500,
      KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE: 0x80000600,
      KVXFS_MOUNT_STATUS_UNSUPPORTED_FILES: 0x80010000,
      KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE_VERSION: 0x80020000,
      KVXFS_MOUNT_STATUS_INCONSISTED_FILES_UNRECOVERABLE: 0x80030000,
      KVXFS_MOUNT_STATUS_INCONSISTED_FILES: 0x80040000,
      KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS: 0x00000001,
      KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE: 0x00000002,
      KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS: 0x00000100,
      KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA: 0x00000200,
      KVXFS_WRITE_PROTECT_MEDIA_SETTINGS: 0x00000400,
      KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA: 0x00000800,
      KVXFS_WRITE_PROTECT_FINALIZED_MEDIA: 0x00001000,
      KVXFS_WRITE_PROTECT_CM_SETTINGS: 0x00002000,
      KVXFS_WRITE_PROTECT_CM_CONDITIONS: 0x00004000,
      KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME: 0x00020000,
      KVXFS_WRITE_PROTECT_USER_SETTINGS: 0x00040000,
      KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION: 0x00080000,
      KVXFS_WRITE_PROTECT_TEMPORAL_LOCK: 0x00100000,
      KVXFS_MEDIUM_TYPE_BD_SL_R: 0xE1, KVXFS_MEDIUM_TYPE_BD_SL_RE: 0xE2,
      KVXFS_MEDIUM_TYPE_BD_DL_R: 0xE3, KVXFS_MEDIUM_TYPE_BD_DL_RE: 0xE4,
      KVXFS_MEDIUM_TYPE_BD_TL_R: 0xE5, KVXFS_MEDIUM_TYPE_BD_TL_RE: 0xE6,
      KVXFS_MEDIUM_TYPE_BD_QL_R: 0xE7,
      KVXFS_MEDIUM_TYPE_KW_SL_RE: 0x53,
      KVXFS_MEDIUM_TYPE_KW_QL_R: 0xD2,
      KVXFS_MEDIUM_TYPE_AD_TL_R: 0xF1,
      KVXFS_MEDIUM_TYPE_AD2_TL_R: 0xF2,
      WR_EMPTY: 0, WR_FEW: 1, WR_FULL: 2,
      DEFAULT_VOL_TYPE_PARITY_ON: 0, DEFAULT_VOL_TYPE_PARITY_OFF: 1,
      DEFAULT_VOL_TYPE_PARITY_ON_STR: 'PARITY ON (Max: 60000 files)',
      DEFAULT_VOL_TYPE_PARITY_OFF_STR: 'PARITY OFF (Max: 240000 files)',
      DEFAULT_VOL_TYPE_PARITY_ON_STR1: 'PARITY ON (Max: 60000 files)',
      DEFAULT_VOL_TYPE_PARITY_OFF_STR1: 'PARITY OFF (Max: 240000 files)',
      DEFAULT_VOL_TYPE_PARITY_ON_STR2: 'PARITY ON (Max: 480000 files)',
      DEFAULT_VOL_TYPE_PARITY_OFF_STR2: 'PARITY OFF (Max: 480000 files)',
      DEFAULT_VOL_TYPE_PARITY_ON_STR3: 'PARITY ON (Max: 800000 files)',
      DEFAULT_VOL_TYPE_PARITY_OFF_STR3: 'PARITY OFF (Max: 800000 files)'
    };
    Object.keys(c).forEach(function (name) {
      var value = c[name];
      self[name] = function () { return value; };
    });
    this.defaultVolTypeNumToStr = function (n) {
      if (n === 0) return c.DEFAULT_VOL_TYPE_PARITY_ON_STR;
      if (n === 1) return c.DEFAULT_VOL_TYPE_PARITY_OFF_STR;
      return undefined;
    };
    this.defaultVolTypeNumToStrEx = function (n, generation) {
      var g = (generation === 2 || generation === 3) ? generation : 1;
      if (n === 0) return c['DEFAULT_VOL_TYPE_PARITY_ON_STR' + g];
      if (n === 1) return c['DEFAULT_VOL_TYPE_PARITY_OFF_STR' + g];
      return undefined;
    };
    this.defaultVolTypeStrToNum = function (s) {
      if (s === c.DEFAULT_VOL_TYPE_PARITY_ON_STR) return 0;
      if (s === c.DEFAULT_VOL_TYPE_PARITY_OFF_STR) return 1;
      return undefined;
    };
  }

  var defines = new WqdUtilityDefines();
  var INVALID = '---';

  function mediaGeneration(type) {
    if (type === 0xF1 || type === 0xE5) return 2;
    if (type === 0xF2) return 3;
    return 1;
  }

  // true for rewritable media, false for write-once, undefined otherwise.
  function isREMedia(type) {
    if ([0xE2, 0x53, 0xE4, 0xE6].indexOf(type) >= 0) return true;
    if ([0xE1, 0xE3, 0xE7, 0xD2, 0xF1, 0xE5, 0xF2].indexOf(type) >= 0) return false;
    return undefined;
  }

  function hex(n, width) {
    var s = (Number(n) >>> 0).toString(16).toUpperCase();
    while (s.length < width) s = '0' + s;
    return s.slice(-width);
  }

  function isNum(v) { return typeof v === 'number' && !isNaN(v); }

  function isUnmounting(map) {
    return map && map.mountStatus === defines.KVXFS_MOUNT_STATUS_NO_ERROR() &&
      (map.mountPath === undefined || map.mountPath === null || map.mountPath === '');
  }

  // [main code list or null for any, sub code list or null for any, key]
  var ALARM_ROWS = [
    [[0x21], [0x001], 'alarm-code-cartridge-insert-cycle'],
    [[0x6D], [0x000], 'alarm-code-cartridge-insert-cycle'],
    [[0x51], [0x021], 'alarm-code-cartridge-insert-unsupported-disc'],
    [[0x51], [0x500, 0x020], 'alarm-code-cartridge-insert-unreadable-disc'],
    [[0x50], [0x010, 0x011], 'alarm-code-cartridge-insert-unreadable-disc'],
    [[0x54], [0x008], 'alarm-code-cartridge-insert-unreadable-disc'],
    [[0x54], [0x009], 'alarm-code-cartridge-insert-correspond-disc'],
    [[0x54], [0x000, 0x001, 0x002, 0x003], 'alarm-code-cartridge-insert-unsupportedFormat-disc'],
    [[0x54], [0x006], 'alarm-code-cartridge-insert-unsupportedFormat-memory'],
    [[0x54], [0x004, 0x005, 0x007], 'alarm-code-cartridge-insert-inccessible-memory'],
    [[0x95], [0x517, 0x518], 'alarm-code-cartridge-insert-inccessible-memory'],
    [[0x54], [0x200, 0x201], 'alarm-code-operation-detectedError-discArea'],
    [[0x53], [0x502], 'alarm-code-operation-detectedError-discArea'],
    [[0x22], [0x001], 'alarm-code-operation-simultaneousAccess'],
    [[0x95], [0x50D, 0x51D], 'alarm-code-sensor-drive-abnormal-temperature'],
    [[0x37, 0x47], [0x901, 0xA01, 0xB01, 0xC01], 'alarm-code-sensor-drive-abnormal-temperature'],
    [[0x95], [0x50E], 'alarm-code-sensor-drive-risen-temperature'],
    [[0x37], [0x900, 0xA00, 0xB00, 0xC00], 'alarm-code-sensor-drive-risen-temperature'],
    [[0x95], [0x50F, 0x51F, 0x52F], 'alarm-code-sensor-drive-risen-temperature-callservice'],
    [[0x3E], [0x500], 'alarm-code-sensor-drive-notSetHorizontally-setting'],
    [[0x3E], [0x501], 'alarm-code-sensor-drive-notSetHorizontally-setting-offOn'],
    [[0x20], [0x117], 'alarm-code-20-117'],
    [[0x20], null, 'alarm-code-sensor-drive-detected-machanicalControl'],
    [[0x52, 0x72], [0x00B, 0x08B, 0x10B, 0x18B], 'alarm-code-sensor-drive-inaccessible-disc'],
    [[0x6F, 0x8F], [0xE00, 0xE80, 0xF00, 0xF80], 'alarm-code-sensor-drive-unbleWrite-disc'],
    [[0x6F, 0x8F], [0xE03, 0xE83, 0xF03, 0xF83], 'alarm-code-sensor-drive-inccessible-disc'],
    [[0x3F], [0x511], 'alarm-code-air-filter-replace'],
    [[0x6D], [0x001], 'alarm-code-operation-disk-crack'],
    [[0x21], [0x100], 'alarm-code-cartridge-disk-crack'],
    [[0x54], [0x300], 'alarm-code-physical-format-restored'],
    [[0x95], [0x52A], 'alarm-code-serial-number-mismatch-detected'],
    [[0x91], [0x552], 'alarm-code-mount-error-occurred'],
    [[0x91], [0x553], 'alarm-code-read-error-occurred'],
    [[0x91], [0x554], 'alarm-code-write-error-occurred'],
    [[0x6D], [0x002], 'alarm-code-6D-002'],
    [[0x21], [0x101], 'alarm-code-6D-002'],
    [[0x21], [0x102], 'alarm-code-21-102'],
    [[0x02, 0x12], [0x605, 0x685, 0x705, 0x785], 'alarm-code-02-605'],
    [[0x91], [0x556], 'alarm-code-91-556']
  ];

  function alarmKey(main, sub) {
    for (var i = 0; i < ALARM_ROWS.length; i++) {
      var r = ALARM_ROWS[i];
      if (r[0].indexOf(main) >= 0 && (r[1] === null || r[1].indexOf(sub) >= 0)) return r[2];
    }
    return null;
  }

  var MOUNT_ROWS = [
    ['KVXFS_MOUNT_STATUS_NO_ERROR', 'mount-status-noError', 'mount-status-detail-noError'],
    ['KVXFS_MOUNT_STATUS_DRIVER_ERROR', 'mount-status-driver-error', 'mount-status-detail-driver-error'],
    ['KVXFS_MOUNT_STATUS_DEVICE_ERROR', 'mount-status-drive-error', 'mount-status-detail-drive-error'],
    ['KVXFS_MOUNT_STATUS_SYSTEM_GUARD', 'mount-status-system-guard', 'mount-status-detail-system-guard'],
    ['KVXFS_MOUNT_STATUS_BLANK_MEDIA', 'mount-status-unformat', 'mount-status-detail-unformat'],
    ['KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA', 'mount-status-media-unsupport', 'mount-status-detail-media-unsupport'],
    ['KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA', 'mount-status-media-error', 'mount-status-detail-media-error'],
    ['KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME', 'mount-status-volume-unsupport', 'mount-status-detail-volume-unsupport'],
    ['KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME', 'mount-status-volume-error', 'mount-status-detail-volume-error'],
    ['KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE_VERSION', 'mount-status-volume-inconsistency', 'mount-status-detail-volume-inconsistency'],
    ['KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE', 'mount-status-volume-inconsistency', 'mount-status-detail-volume-inconsistency'],
    ['KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE', 'mount-status-volume-inconsistency', 'mount-status-detail-volume-inconsistency'],
    ['KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME', 'mount-status-volume-inconsistency', 'mount-status-detail-volume-inconsistency-unrecoverable']
  ];

  function mountRow(status) {
    if (!isNum(status)) return null;
    for (var i = 0; i < MOUNT_ROWS.length; i++) {
      if (defines[MOUNT_ROWS[i][0]]() === (status >>> 0)) return MOUNT_ROWS[i];
    }
    return null;
  }

  // Reason bits in the order that decides.
  var PROTECT_ROWS = [
    ['KVXFS_WRITE_PROTECT_CM_CONDITIONS', 'writeOperation-cartridgeMemory-broken', 'writeOperation-detail-cartridgeMemory-broken'],
    ['KVXFS_WRITE_PROTECT_MEDIA_SETTINGS', 'writeOperation-cartridgeSetting-protect', 'writeOperation-detail-cartridgeSetting-protect'],
    ['KVXFS_WRITE_PROTECT_CM_SETTINGS', 'writeOperation-cartridgeMemory-protect', 'writeOperation-detail-cartridgeMemory-protect'],
    ['KVXFS_WRITE_PROTECT_UNRECORDABLE_DRIVE', 'writeOperation-drive-unsupported', 'writeOperation-detail-drive-unsupported'],
    ['KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS', 'writeOperation-drive-error', 'writeOperation-detail-drive-error'],
    ['KVXFS_WRITE_PROTECT_FINALIZED_MEDIA', 'writeOperation-finalize-completed', 'writeOperation-detail-finalize-completed'],
    ['KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA', 'writeOperation-media-unsupported', 'writeOperation-detail-media-unsupported'],
    ['KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS', 'writeOperation-media-defect', 'writeOperation-detail-media-defect'],
    ['KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME', 'writeOperation-rollback', 'writeOperation-detail-rollback'],
    ['KVXFS_WRITE_PROTECT_USER_SETTINGS', 'writeOperation-userSetting', 'writeOperation-detail-userSetting'],
    ['KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA', 'writeOperation-media-worm-out', 'writeOperation-detail-media-worm-out'],
    ['KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION', 'writeOperation-driver-restrict', 'writeOperation-detail-driver-restrict'],
    ['KVXFS_WRITE_PROTECT_TEMPORAL_LOCK', 'writeOperation-driver-restrict-temporary', 'writeOperation-detail-driver-restrict-temporary']
  ];

  function protectRow(flags) {
    if (!isNum(flags)) return null;
    for (var i = 0; i < PROTECT_ROWS.length; i++) {
      if ((flags & defines[PROTECT_ROWS[i][0]]()) !== 0) return PROTECT_ROWS[i];
    }
    return null;
  }

  var GEN1_R_MODELS = ['QRS-K740U', 'QRS-K740F', 'QRS-K850U', 'QRS-K850F', 'QLX-K960F'];

  function DeviceInfoValueConverter() {}
  DeviceInfoValueConverter.prototype = {
    getAlarmCodeString: function (m) {
      if (!m || !isNum(m.mainCode) || !isNum(m.subCode)) return INVALID;
      return hex(m.mainCode, 2) + '-' + hex(m.subCode, 3);
    },
    // HTML: a table text, possibly with line breaks.
    getAlarmDetailString: function (m, culture) {
      if (!m || !isNum(m.mainCode) || !isNum(m.subCode)) return INVALID;
      var main = m.mainCode & 0xFF, sub = m.subCode & 0xFFF;
      if (main === 0x91 && sub === 0x558) {
        return localize('system-check-result-fibrechannel-K850F_max_length', culture).replace(/\n/g, '<br>');
      }
      if (main === 0 && sub === 0) {
        var ok = localize('alarm-code-test-ok-alarm', culture);
        return m.isFWVerAscending === true ? ok + '<br>' + localize('alarm-code-firmware-update', culture) : ok;
      }
      var key = alarmKey(main, sub);
      return key ? localize(key, culture) : INVALID;
    },
    getMountStatusString: function (m) {
      if (isUnmounting(m)) return localize('mount-status-unmounting');
      var row = m ? mountRow(m.mountStatus) : null;
      return row ? localize(row[1]) : INVALID;
    },
    // HTML: status detail and write-protect detail joined by a line break.
    getMountDetailString: function (m) {
      if (!m || isUnmounting(m)) return INVALID;
      var row = mountRow(m.mountStatus);
      var status = row ? localize(row[2]) : '';
      var p = protectRow(m.writeProtectReasonFlags);
      var reason = '';
      if (p) {
        var key = p[2];
        if (p[0] === 'KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA' && m.freeSpace === '0') key = 'writeOperation-detail-media-insufficient';
        reason = localize(key);
      }
      if (status && reason) return status + '<br>' + reason;
      return status || reason || INVALID;
    },
    getWriteOperationsString: function (m) {
      if (!m || isUnmounting(m)) return INVALID;
      var p = protectRow(m.writeProtectReasonFlags);
      return localize(p ? p[1] : 'writeOperation-enabled');
    },
    // The program gives each drive its medium's name, from the table the
    // volume's operation log also takes it from.
    getMediumTypeString: function (m) {
      var name = m ? m.mediumTypeName : undefined;
      return typeof name === 'string' && name !== '' ? name : INVALID;
    },
    getVolumeTypeString: function (m) {
      if (!m) return INVALID;
      return defines.defaultVolTypeNumToStrEx(m.volumeType, mediaGeneration(m.mediumType)) || INVALID;
    },
    getWriteResourceString: function (m) {
      if (!m || isUnmounting(m)) return INVALID;
      if (GEN1_R_MODELS.indexOf(m.modelName) >= 0 && [0xE1, 0xE3, 0xE7, 0xD2].indexOf(m.mediumType) >= 0 &&
          isNum(m.writeProtectReasonFlags) && (m.writeProtectReasonFlags & defines.KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA()) !== 0) {
        return INVALID;
      }
      var keys = ['media-info-writeResources-empty', 'media-info-writeResources-few', 'media-info-writeResources-full'];
      return (m.writeResources === 0 || m.writeResources === 1 || m.writeResources === 2) ? localize(keys[m.writeResources]) : INVALID;
    },
    getHoursAndLaserString: function (m, key) {
      if (!m || key === undefined || key === null) return INVALID;
      var v = m[key];
      if (v === undefined || v === null || v === '' || isNaN(Number(v))) return INVALID;
      return String(Math.trunc(Number(v) / 60));
    },
    enableValueWhenMediaMounted: function (m, key) {
      if (!m || isUnmounting(m)) return INVALID;
      return m[key];
    }
  };

  function DriveInfoConditioner(getSelected, $) {
    this.getSelected = getSelected;
    this.$ = $;
  }
  DriveInfoConditioner.prototype = {
    invalid: function () { return INVALID; },
    valueOf_: function (key, callback) {
      var sel = this.getSelected();
      var v = callback ? callback(sel, key) : (sel ? sel[key] : undefined);
      return (v === undefined || v === null || v === INVALID) ? null : v;
    },
    // Values from drives and cartridges go in as text.
    updateParam: function (element, key, callback, unit) {
      var v = this.valueOf_(key, callback);
      this.$(element).text(v === null ? INVALID : String(v) + ' ' + (unit || ''));
    },
    // Only for the string tables' own fragments (line breaks).
    updateParamHtml: function (element, key, callback) {
      var v = this.valueOf_(key, callback);
      this.$(element).html(v === null ? INVALID : String(v));
    },
    updateParamWithCallback: function (element, callback, key) { this.updateParam(element, key, callback); },
    updateParamWithUint: function (element, key, unit) { this.updateParam(element, key, undefined, unit); },
    updateButton: function (button, key, handler) {
      var sel = this.getSelected();
      var b = this.$(button);
      b.off('click.wqd').on('click.wqd', handler);
      if (b.jexButton) b.jexButton('enable', !!(sel && sel[key] === true));
    }
  };

  var api = {
    localize: localize,
    stringFormatter: stringFormatter,
    byteCountText: byteCountText,
    WqdUtilityDefines: WqdUtilityDefines,
    DeviceInfoValueConverter: DeviceInfoValueConverter,
    DriveInfoConditioner: DriveInfoConditioner,
    isREMedia: isREMedia,
    mediaGeneration: mediaGeneration,
    isUnmounting: isUnmounting
  };
  Object.keys(api).forEach(function (k) { root[k] = api[k]; });
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
