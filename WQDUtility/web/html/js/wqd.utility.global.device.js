// Device tab: the drive tree, the drive and cartridge views, label editing,
// eject and alarm logging.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;
  var TREE_ROWS = 40;
  // The tool takes a label of at most 126 bytes of UTF-16: 63 units, as the
  // input counts them.
  var LABEL_MAX_UNITS = 63;
  var REFUSED_LABEL = 0x00000101;

  function fwDisplay(v) {
    var s = v === undefined || v === null ? '' : String(v);
    return s.length >= 4 ? s.charAt(0) + '.' + s.slice(1) : '---';
  }

  function driveRowsFor(model) {
    var m = String(model || '');
    var newer = /^(QRS-K62|QRS-K740|QRS-K850|QLX-K960)/.test(m);
    var k62 = /^QRS-K62/.test(m);
    var rows = [['drive-info-modelName-title', 'modelName', 'text'], ['drive-info-serialNumber-title', 'serialNumber', 'text'],
      ['drive-info-fwCurrent-title', 'firmwareVersion', 'fw'], ['Operation Hours', 'resetableOperationTime', 'hours', 'drive-info-unit-hours']];
    if (!newer) {
      rows.push(['Laser Parameter', 'laser', 'hours'], ['Seek Counter', 'resetableSeekCount', 'times']);
    } else {
      var n = k62 ? 2 : 4;
      var lasers = ['laser', 'laser1', 'laser2', 'laser3'];
      var seeks = ['resetableSeekCount', 'resetableSeekCount1', 'resetableSeekCount2', 'resetableSeekCount3'];
      for (var i = 0; i < n; i++) rows.push(['Laser Parameter ' + i, lasers[i], 'hours']);
      for (var j = 0; j < n; j++) rows.push(['Seek Counter ' + j, seeks[j], 'times']);
    }
    rows.push(['Spindle Running Hours', 'resetableSpindleTime', 'hours', 'drive-info-unit-hours'],
      ['Inject Counter', 'injectCount', 'times'], ['Select Counter', 'resetableSelectCount', 'times'],
      ['Carry Counter', 'resetableCarryCount', 'times']);
    if (newer) {
      rows.push(['Disc Guide Counter', 'discGuideCounter', 'times'], ['Carry Motor (H) Counter', 'carryMotorHCounter', 'times']);
      if (!k62) rows.push(['Carry Motor (V) Counter', 'carryMotorVCounter', 'times'], ['Air Filter Parameter', 'airFilterParameter', 'afp']);
    }
    rows.push(['drive-info-code-title', null, 'alarm'], ['drive-info-details-title', null, 'detail']);
    return rows;
  }

  function DriveTreeController(g) {
    this.g = g;
    this.previousAlarms = [];
    this.ejecting = null;
    this.timer = null;
    this.editing = null;
  }
  var P = DriveTreeController.prototype;

  P.load = function (panel) {
    var self = this;
    this.panel = panel;
    $('#device-tree-pane').qzvScrollBar();
    this.rebuild();
    this.g.updateAllDrives();
    if (!this.timer) this.timer = root.setInterval(function () { self.g.updateAllDrives(); }, 30000);
  };
  P.stop = function () { if (this.timer) { root.clearInterval(this.timer); this.timer = null; } };

  P.logAlarms = function (list) {
    var g = this.g, prev = this.previousAlarms, conv = g.deviceInfoValueConverter;
    list.forEach(function (d) {
      var old = null;
      prev.forEach(function (p) { if (p.serialNumber === d.serialNumber) old = p; });
      var code = conv.getAlarmCodeString(d);
      if (code === '---') return;
      if (code !== '00-000') {
        if (!old || old.mainCode !== d.mainCode || old.subCode !== d.subCode) {
          var detail = conv.getAlarmDetailString(d, 'en');
          g.writeLog('3', d.serialNumber + ' Alarm ' + code + ':' + (detail === '---' ? '' : detail));
        }
      } else if (old && (old.mainCode !== d.mainCode || old.subCode !== d.subCode)) {
        g.writeLog('1', d.serialNumber + ' Alarm ' + code);
      }
    });
    this.previousAlarms = list.map(function (d) { return { serialNumber: d.serialNumber, mainCode: d.mainCode, subCode: d.subCode }; });
  };

  P.rebuild = function () {
    var self = this, g = this.g;
    var input = $('#device-tree .label-editor');
    var editState = null;
    if (input.length) {
      editState = { serial: input.data('serial'), text: input.val(), start: input[0].selectionStart, end: input[0].selectionEnd };
    }
    g.getDriveInfosNew(function (list) {
      var body = $('#device-tree > tbody');
      if (!body.length) return;
      var prev = g.selectedDevice;
      body.empty();
      self.logAlarms(list);
      list.forEach(function (d) {
        self.addRow(body, 'drive', d);
        if (d.mountStatus !== undefined && d.mountStatus !== null) self.addRow(body, 'media', d);
      });
      for (var i = body.children().length; i < TREE_ROWS; i++) self.addRow(body, 'dummy', null);
      $('#device-tree-pane').qzvScrollBar('refresh');
      var rows = body.children('tr');
      var target = null;
      if (prev) {
        rows.each(function () {
          var r = $(this), info = r.data('deviceInfo');
          if (!target && info && info.serialNumber === prev.serialNumber && r.data('treeElmKind') === prev.treeElmKind) target = r;
        });
        if (!target && prev.treeElmKind === 'media') {
          rows.each(function () {
            var r = $(this), info = r.data('deviceInfo');
            if (!target && info && info.serialNumber === prev.serialNumber && r.data('treeElmKind') === 'drive') target = r;
          });
        }
      }
      self.select(target || rows.first());
      if (editState) {
        body.children('tr').each(function () {
          var r = $(this);
          if (r.data('treeElmKind') === 'media' && r.data('deviceInfo').serialNumber === editState.serial) self.openEditor(r, editState);
        });
      }
      $('#device-view').attr('data-rows', String(list.length));
    });
  };

  P.addRow = function (body, kind, info) {
    var self = this;
    var tr = $('<tr class="device-tree-row"></tr>').addClass('tree-' + kind).appendTo(body);
    tr.data('treeElmKind', kind).data('deviceInfo', info).attr('data-kind', kind);
    var td = $('<td></td>').appendTo(tr);
    if (info && info.unavailable) tr.addClass('tree-unavailable');
    if (kind === 'drive') {
      $('<img class="tree-icon" alt="">').attr('src', 'icon_drive_S.png').appendTo(td);
      $('<span class="tree-text"></span>').text(info.modelName + ':' + info.serialNumber).appendTo(td);
      if (info.unavailable) $('<span class="tree-text tree-unavailable-text"></span>').text(' ' + L('device-tree-unavailable')).appendTo(td);
      tr.attr('data-serial', info.serialNumber);
    } else if (kind === 'media') {
      $('<img class="tree-line" alt="">').attr('src', 'tree-line.png').appendTo(td);
      $('<img class="tree-icon" alt="">').attr('src', 'icon_media_S.png').appendTo(td);
      var label = $('<span class="tree-text media-label"></span>').text(info.volumeLabel || '').appendTo(td);
      var eject = $('<img class="tree-eject" alt="">').attr('src', 'eject.png').appendTo(td);
      tr.attr('data-serial', info.serialNumber);
      label.on('dblclick', function () { self.tryEdit(tr); });
      eject.on('click', function (e) { e.stopPropagation(); self.eject(info); });
    }
    tr.on('click', function () { self.select(tr); });
  };

  P.select = function (tr) {
    var g = this.g;
    $('#device-tree tr').removeClass('row-selected');
    var kind = tr.data('treeElmKind');
    if (kind === 'dummy' || !tr.length) {
      g.selectedDevice = null;
      this.showDrive();
      return;
    }
    tr.addClass('row-selected');
    g.selectedDevice = $.extend({}, tr.data('deviceInfo'), { treeElmKind: kind });
    if (kind === 'media') this.showMedia(); else this.showDrive();
    // Without the daemon nothing can be read or done: the rows are the last
    // known ones.
    if (g.selectedDevice.unavailable) {
      $('<div class="device-unavailable"></div>').text(g.programErrorText(0x00020001)).prependTo('#device-detail');
    }
  };

  P.tryEdit = function (tr) {
    var self = this, g = this.g, info = tr.data('deviceInfo');
    if (Number(info.writeProtectReasonFlags) !== 0 || info.unavailable) return;
    g.labelEditingDeviceManager.contains(info.serialNumber, function (busy) {
      if (!busy) self.openEditor(tr, null);
    });
  };

  P.openEditor = function (tr, state) {
    var self = this, g = this.g, info = tr.data('deviceInfo');
    var label = tr.find('.media-label');
    var input = $('<input type="text" class="label-editor">').attr('maxlength', LABEL_MAX_UNITS)
      .val(state ? state.text : (info.volumeLabel || ''))
      .data('serial', info.serialNumber).insertAfter(label.hide());
    input.focus();
    if (state) { try { input[0].setSelectionRange(state.start, state.end); } catch (e) { /* not a text field */ } }
    var done = false;
    function finish() {
      if (done) return;
      done = true;
      var text = input.val();
      input.remove();
      label.show();
      if (text === '' || text === (info.volumeLabel || '')) return;
      g.labelEditingDeviceManager.add(info.serialNumber, function () {
        tr.click();
        g.wqdUtilityGlobalCallNew(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (n.result === undefined) return;
            op.deleteCallback();
            if (Number(n.result) === 0) { label.text(text); info.volumeLabel = text; } else labelChangeFailed(g, info, Number(n.result));
            g.labelEditingDeviceManager.remove(info.serialNumber, function () { tr.click(); });
          });
        }, 'setLabel', String(info.serialNumber), text);
      });
    }
    input.on('keydown', function (e) { if (e.which === 13) finish(); });
    input.on('blur', finish);
  };

  // A failed label change is said in words with its code, and kept in the log.
  function labelChangeFailed(g, info, code) {
    g.writeLog('3', info.serialNumber + ' The volume label could not be changed. Error Code : 0x' + g.hex8(code));
    var text = L('label-change-error-msg') + (code === REFUSED_LABEL ? '<br>' + L('label-change-error-refused') : '');
    g.showResultDialog({ title: L('label-change-error-title'), icon: 'warnning', informative: text, result: code });
  }

  P.eject = function (info) {
    var self = this, g = this.g;
    if (this.ejecting) return;
    this.ejecting = true;
    g.writeLog('1', 'The eject button was pressed.');
    g.writeLog('I', info.serialNumber + ' will be ejected.');
    g.doEject(function (op) {
      op.setCallback('onReceivedNotify', function (n) {
        if (n.result === undefined) return;
        op.deleteCallback();
        if (Number(n.result) === 0) { self.ejecting = null; return; }
        var once = function () {
          g.deviceUpdateUnregistCallbackFunc(once);
          g.getDriveInfosNew(function (list) {
            list.forEach(function (d) {
              if (d.serialNumber === info.serialNumber && d.mountPath) {
                g.showMessageDialog({ title: L('eject-error-title'), informative: L('eject-error-msg'), icon: 'warnning',
                  rightButton: { label: L('message-dialog-ok') } });
              }
            });
            self.ejecting = null;
          });
        };
        g.deviceUpdateRegistCallbackFunc(once);
        g.updateAllDrives();
      });
    }, String(info.serialNumber), String(info.modelName), String(info.mediumSerialNumber));
  };

  function addViewRow(table, labelKey) {
    var tr = $('<tr></tr>').appendTo(table);
    var label = L(labelKey);
    $('<th></th>').text(label || labelKey).appendTo(tr);
    return $('<td></td>').appendTo(tr);
  }

  P.showDrive = function () {
    var self = this, g = this.g, dev = g.selectedDevice, cond = g.driveInfoConditioner, conv = g.deviceInfoValueConverter;
    var detail = $('#device-detail').empty();
    $('<h3 class="view-title"></h3>').text(L('drive-info-title')).appendTo(detail);
    var table = $('<table class="info-table drive-info-table"></table>').appendTo(detail);
    if (dev) {
      if (dev.mainCode === 0 && dev.subCode === 0) {
        if (dev.mountStatus === g.defines.KVXFS_MOUNT_STATUS_SYSTEM_GUARD()) { dev.mainCode = 0x22; dev.subCode = 0x001; }
        else if (dev.mountStatus === g.defines.KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE()) { dev.mainCode = 0x91; dev.subCode = 0x556; }
      }
      var latest = g.getFirmwareVersionFromModelName ? g.getFirmwareVersionFromModelName(dev.modelName) : undefined;
      var cur = Number(dev.firmwareVersion), lat = Number(latest);
      dev.isFWVerAscending = latest !== undefined && !isNaN(cur) && !isNaN(lat) && cur < lat;
      dev.isFWVerSame = latest !== undefined && cur === lat;
    }
    var rows = driveRowsFor(dev ? dev.modelName : undefined);
    if (!dev) rows = rows.filter(function (r) { return !/ [0-3]$|Disc Guide|Carry Motor|Air Filter/.test(r[0]); });
    rows.forEach(function (r) {
      var td = addViewRow(table, r[0]);
      td.attr('data-key', r[1] || r[2]);
      switch (r[2]) {
        case 'text': cond.updateParam(td, r[1]); break;
        case 'fw': {
          $('<span class="fw-version"></span>').text(dev ? fwDisplay(dev.firmwareVersion) : '---').appendTo(td);
          var warn = $('<img class="fw-warning" alt="">').attr('src', 'css/img/dialog/warnning.png').appendTo(td);
          if (!(dev && dev.isFWVerAscending)) warn.hide();
          var latestText = dev && g.getFirmwareVersionFromModelName ? fwDisplay(g.getFirmwareVersionFromModelName(dev.modelName)) : '---';
          var b = $('<a class="fw-update-button"></a>').appendTo(td).jexButton({ title: g.stringFormatter(L('drive-info-fwUpdateTo'), [latestText]) });
          b.jexButton('enable', !!(dev && (dev.isFWVerAscending || dev.isFWVerSame)));
          b.on('click', function () { if (g.execFirmwareUpdate) g.execFirmwareUpdate(); });
          break;
        }
        case 'hours': cond.updateParam(td, r[1], function (m, k) { return conv.getHoursAndLaserString(m, k); }, r[3] ? L(r[3]) : ''); break;
        case 'times': cond.updateParamWithUint(td, r[1], L('drive-info-unit-times')); break;
        case 'afp': {
          cond.updateParam($('<span></span>').appendTo(td), r[1], function (m, k) { return conv.getHoursAndLaserString(m, k); }, '');
          $('<a class="afp-reset-button"></a>').appendTo(td).jexButton({ title: L('afpreset-dialog-title') })
            .on('click', function () { self.resetAirFilter(); });
          break;
        }
        case 'alarm': cond.updateParam(td, null, function (m) { return conv.getAlarmCodeString(m); }); break;
        case 'detail': cond.updateParamHtml(td.addClass('alarm-detail'), null, function (m) { return conv.getAlarmDetailString(m, g.culture); }); break;
      }
    });
  };

  function hasCartridge(d) { return !!d && d.mountStatus !== undefined && d.mountStatus !== null; }

  // Air filter parameter reset: refused while a cartridge is loaded, asked
  // with a disclaimer, then the drive's alarm is cleared.
  P.resetAirFilter = function () {
    var g = this.g, drive = g.selectedDevice;
    if (!drive) return;
    var title = L('afpreset-dialog-title');
    function refuse() { g.showResultDialog({ title: title, icon: 'warnning', informative: L('afpreset-warning-cartridge-injected') }); }
    if (hasCartridge(drive)) { refuse(); return; }
    drive = $.extend({}, drive);
    function run() {
      g.showLoadingDoialog({ title: title, informative: L('afpreset-resetting-now') });
      g.doClearAlarm(function (op) {
        op.setCallback('onReceivedNotify', function (n) {
          if (n.result === undefined) return;
          op.deleteCallback();
          g.closeTopDialog();
          var code = Number(n.result);
          if (code === 0) g.showResultDialog({ title: title, informative: L('afpreset-result-completed') });
          else g.showResultDialog({ title: title, icon: 'warnning', informative: L('afpreset-result-incompleted'), result: code });
        });
      }, drive);
    }
    g.showMessageDialog({ title: title, width: 600, height: 230, autoClose: false, informative: L('afpreset-text'),
      configure: function (el) {
        var box = $('<div class="afp-disclaim"></div>').appendTo(el.find('.message-box-text'));
        ['agree', 'disagree'].forEach(function (n) {
          var row = $('<div class="afp-disclaim-row"></div>').appendTo(box);
          $('<input type="radio" name="afp-disclaim">').val(n).prop('checked', n === 'disagree').appendTo(row);
          $('<label></label>').text(L('afpreset-disclaim-radio-' + n)).appendTo(row);
        });
        var yes = el.find('a.dialog-button-left');
        var sync = function () { yes.jexButton('enable', box.find('input[value="agree"]').prop('checked')); };
        box.find('input[type="radio"]').qzvRadioButton({ changedCallback: function (input) {
          if (input.checked) g.writeLog('I', 'Air filter parameter reset of ' + drive.serialNumber + ': ' + input.value);
          sync();
        } });
        sync();
      },
      leftButton: { label: L('message-dialog-yes'), callback: function () {
        var el = $(this).closest('.ui-dialog-content'), yes = $(this);
        yes.jexButton('enable', false);
        // The cartridge may have been loaded while the dialog was open.
        g.getDriveInfosNew(function (list) {
          var now = list.filter(function (d) { return String(d.serialNumber) === String(drive.serialNumber); })[0];
          if (hasCartridge(now)) { yes.jexButton('enable', true); refuse(); return; }
          el.dialog('close');
          run();
        });
      } },
      rightButton: { label: L('message-dialog-no'), callback: function () { $(this).closest('.ui-dialog-content').dialog('close'); } } });
  };

  var OP_BUTTONS = [
    ['rollback-title', 'enableRollback', 'execRollback'],
    ['format-title', 'enableAllDelete', 'execFormat'],
    ['finalize-title', 'enableFinalize', 'execFinalize'],
    ['recoverFile-title', 'enableRecoveryFile', 'execRecoverFile'],
    ['volumeDuplicate-title', 'enableDuplicateMedia', 'execDuplicateVolume'],
    [null, 'enableCMWriteProtect', 'execCMWriteProtect']
  ];

  P.showMedia = function () {
    var g = this.g, dev = g.selectedDevice, cond = g.driveInfoConditioner, conv = g.deviceInfoValueConverter;
    var detail = $('#device-detail').empty();
    var buttons = $('<div class="media-buttons"></div>').appendTo(detail);
    var right = $('<div class="media-info"></div>').appendTo(detail);
    $('<h3 class="view-title"></h3>').text(L('media-info-title')).appendTo(right);
    cond.updateParamHtml($('<div class="mount-detail"></div>').appendTo(right), null, function (m) { return conv.getMountDetailString(m); });
    var table = $('<table class="info-table media-info-table"></table>').appendTo(right);
    var mounted = function (m, k) { return conv.enableValueWhenMediaMounted(m, k); };
    var mountedBytes = function (m, k) { var v = mounted(m, k); return v === undefined || v === null ? v : root.byteCountText(v); };
    cond.updateParam(addViewRow(table, 'media-info-mediaSerialNumber-title'), 'mediumSerialNumber');
    cond.updateParam(addViewRow(table, 'media-info-mediumType-title'), null, function (m) { return conv.getMediumTypeString(m); });
    cond.updateParam(addViewRow(table, 'media-info-volumeType-title'), null, function (m) { return conv.getVolumeTypeString(m); });
    cond.updateParam(addViewRow(table, 'media-info-mountStatus').addClass('mount-status'), null, function (m) { return conv.getMountStatusString(m); });
    cond.updateParam(addViewRow(table, 'media-info-writeProtectReasonFlags-title').addClass('write-operations'), null, function (m) { return conv.getWriteOperationsString(m); });
    cond.updateParam(addViewRow(table, 'media-info-mediaCapacity-title').addClass('capacity'), 'mediaCapacity', mountedBytes, L('media-info-unit-bytes'));
    cond.updateParam(addViewRow(table, 'media-info-freeSpace-title').addClass('free-space'), 'freeSpace', mountedBytes, L('media-info-unit-bytes'));
    cond.updateParam(addViewRow(table, 'media-info-numberOfDirectories-title'), 'numberOfDirectories', mounted, '');
    cond.updateParam(addViewRow(table, 'media-info-numberOfFiles-title'), 'numberOfFiles', mounted, '');
    var re = g.isREMedia(dev.mediumType);
    if (re === true) {
      cond.updateParam(addViewRow(table, 'media-info-rewriteCount-title'), 'rewriteCount', mounted, L('drive-info-unit-times'));
      cond.updateParam(addViewRow(table, 'media-info-formatCount-title'), 'formatCount', mounted, L('drive-info-unit-times'));
    } else {
      cond.updateParam(addViewRow(table, 'media-info-writeResources-title'), null, function (m) { return conv.getWriteResourceString(m); });
    }
    var made = OP_BUTTONS.map(function (b) {
      var title = b[0] ? L(b[0]) : L(dev.disableOrEnableCMWrite === false ? 'cmWriteProtect-releaseProtect' : 'cmWriteProtect-protect');
      var a = $('<a class="op-button"></a>').attr('data-op', b[2]).appendTo(buttons).jexButton({ title: title });
      a.jexButton('enable', false);
      return [a, b];
    });
    g.labelEditingDeviceManager.contains(dev.serialNumber, function (busy) {
      if (busy || dev.unavailable) return;
      made.forEach(function (m) {
        cond.updateButton(m[0], m[1][1], function () { if (g[m[1][2]]) g[m[1][2]](); });
      });
    });
  };

  var controller = null;
  root.wqdRegisterOperation(function (g) {
    $(document).on('jexTabLoaded', '#ui-tabs-1', function () {
      var panel = $(this);
      if (!controller) {
        controller = new DriveTreeController(g);
        root.driveTreeController = controller;
        g.deviceUpdateRegistCallback(controller, 'rebuild');
        panel.on('jexUpdateMenu', function () { g.updateAllDrives(); });
        panel.on('jexTabDeactive', function () { controller.stop(); });
      }
      controller.load(panel);
    });
  });
  root.wqdDeviceHelpers = { fwDisplay: fwDisplay, driveRowsFor: driveRowsFor };
})(window);
