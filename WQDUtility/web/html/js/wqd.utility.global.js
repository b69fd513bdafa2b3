// The page-wide object: bridge wrapper, operation starters, dialogs, path
// helpers, the serial task queue and the label-editing list.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  // Wraps one object returned by the bridge.
  function SubBridgeObject(obj) {
    this.obj = obj;
    this.signalName = null;
    this.handler = null;
  }
  SubBridgeObject.prototype.setCallback = function (signalName, handler) {
    this.signalName = signalName;
    this.handler = handler;
    if (this.obj && this.obj[signalName]) this.obj[signalName].connect(handler);
    // Connect first, then start: no notice is lost.
    if (this.obj && typeof this.obj.operationRun === 'function') this.obj.operationRun();
  };
  SubBridgeObject.prototype.sendSignal = function (methodName) {
    var args = Array.prototype.slice.call(arguments, 1);
    var fn = this.obj && this.obj[methodName];
    if (typeof fn === 'function') fn.apply(this.obj, args);
  };
  SubBridgeObject.prototype.deleteCallback = function () {
    if (this.obj && this.signalName && this.obj[this.signalName] && this.handler) {
      this.obj[this.signalName].disconnect(this.handler);
    }
    this.handler = null;
  };

  function WqdUtilityTaskQueue() {
    this.tasks = [];
    this.running = false;
    this.clearRequest = null;
  }
  WqdUtilityTaskQueue.prototype.addQueue = function (task) {
    this.tasks.push(task);
    if (!this.running) this.next_();
  };
  WqdUtilityTaskQueue.prototype.isCancel = function () { return this.clearRequest !== null; };
  WqdUtilityTaskQueue.prototype.allClear = function (finished) {
    if (!this.running) {
      this.tasks = [];
      if (finished) finished();
      return;
    }
    this.clearRequest = finished || function () {};
  };
  WqdUtilityTaskQueue.prototype.next_ = function () {
    var self = this;
    var task = this.tasks.shift();
    if (!task) { this.running = false; return; }
    this.running = true;
    var called = false;
    task(this, function done() {
      if (called) return;
      called = true;
      if (self.clearRequest) {
        var fin = self.clearRequest;
        self.tasks = [];
        self.clearRequest = null;
        fin();
      }
      self.next_();
    });
  };

  function LabelEditingDeviceManager() {
    var queue = new WqdUtilityTaskQueue();
    var serials = [];
    this.add = function (serial, finished) {
      queue.addQueue(function (q, done) {
        if (serials.indexOf(serial) < 0) serials.push(serial);
        done();
        if (finished) finished();
      });
    };
    this.remove = function (serial, finished) {
      queue.addQueue(function (q, done) {
        var i = serials.indexOf(serial);
        if (i >= 0) serials.splice(i, 1);
        done();
        if (finished) finished();
      });
    };
    this.contains = function (serial, result) {
      queue.addQueue(function (q, done) {
        var has = serials.indexOf(serial) >= 0;
        done();
        result(has);
      });
    };
  }

  function isSameVolume(mountPath, path) {
    if (mountPath === undefined || path === undefined || mountPath === null || path === null) return false;
    var m = String(mountPath).split('/');
    var p = String(path).split('/');
    if (m.length > p.length) return false;
    for (var i = 0; i < m.length; i++) if (m[i] !== p[i]) return false;
    return true;
  }

  function convertRelativePathFromAbsolutePath(mountPath, path) {
    if (String(mountPath).length > String(path).length) return '';
    return String(path).slice(String(mountPath).length);
  }

  // The web view's language decides the table; anything unknown is English.
  function chooseCulture(lang) {
    try {
      var s = String(lang);
      var two = s.slice(0, 2);
      if (['ja', 'ko', 'zh', 'de', 'es', 'fr'].indexOf(two) < 0) return 'en';
      if (two !== 'zh') return two;
      var five = s.slice(0, 5);
      if (five === 'zh-HK' || five === 'zh-MO') return 'zh-TW';
      if (five === 'zh-SG' || s === 'zh') return 'zh-CN';
      return (five === 'zh-CN' || five === 'zh-TW') ? five : 'en';
    } catch (e) {
      return 'en';
    }
  }

  function hex8(n) {
    var s = (Number(n) >>> 0).toString(16).toUpperCase();
    while (s.length < 8) s = '0' + s;
    return s;
  }

  // The program's own results, when no tool answered: said in words beside
  // the code.
  var PROGRAM_ERRORS = { 0x00020001: 'program-error-daemonUnreachable', 0x00020002: 'program-error-commandRefused',
    0x00020003: 'program-error-noResult', 0x00020004: 'program-error-connectionLost' };
  function programErrorText(code) {
    var key = PROGRAM_ERRORS[Number(code) >>> 0];
    return key ? L(key) : '';
  }

  function WqdUtilityGlobalFunction(bridge, driveModel) {
    var self = this;
    this.bridge = bridge;
    this.driveModel = driveModel;
    this.selectedDevice = undefined;
    this.activeTab = undefined;
    this.defines = new root.WqdUtilityDefines();
    this.deviceInfoValueConverter = new root.DeviceInfoValueConverter();
    this.driveInfoConditioner = new root.DriveInfoConditioner(function () { return self.selectedDevice; }, $);
    this.stringFormatter = root.stringFormatter;
    this.isREMedia = root.isREMedia;
    this.labelEditingDeviceManager = new LabelEditingDeviceManager();
    this.fwVersions = undefined;
    this.isSameVolume = isSameVolume;
    this.convertRelativePathFromAbsolutePath = convertRelativePathFromAbsolutePath;
    this.programErrorText = programErrorText;
    this.hex8 = hex8;
  }

  var P = WqdUtilityGlobalFunction.prototype;

  P.serial_ = function () { return this.selectedDevice ? String(this.selectedDevice.serialNumber) : ''; };

  P.wqdUtilityGlobalCallNew = function (fn, methodName) {
    var args = Array.prototype.slice.call(arguments, 2);
    var method = this.bridge[methodName];
    if (typeof method !== 'function') { root.console.log('Error Function not found'); return; }
    method.apply(this.bridge, args.concat([function (obj) { fn(new SubBridgeObject(obj)); }]));
  };
  P.wqdUtilityGlobalCallSync = function (fn, methodName) {
    var args = Array.prototype.slice.call(arguments, 2);
    var method = this.bridge[methodName];
    if (typeof method !== 'function') { root.console.log('Error Function not found'); return; }
    method.apply(this.bridge, args.concat([function (r) { fn(r); }]));
  };
  P.wqdUtilityGlobalCall = function (methodName) {
    var args = Array.prototype.slice.call(arguments, 1);
    var method = this.bridge[methodName];
    if (typeof method !== 'function') { root.console.log('Error Function not found'); return; }
    method.apply(this.bridge, args);
  };

  P.doFormat = function (fn, isBacktrack, defaultVolumeType) { this.wqdUtilityGlobalCallNew(fn, 'doFormat', this.serial_(), !!isBacktrack, defaultVolumeType); };
  P.doRollback = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doRollback', this.serial_()); };
  P.doRecoverFile = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doRecoverFile', this.serial_()); };
  P.doRecoverFileDuringRollback = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doRecoverFileDuringRollback', this.serial_()); };
  P.doFinalize = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doFinalize', this.serial_()); };
  P.doVolumeDuplicate = function (fn, srcPath, isDupAttr, dstPath, dupKind, bNoLock, bNeedProtect, bRestrictDiscSpanning) {
    this.wqdUtilityGlobalCallNew(fn, 'doVolumeDuplicate', this.serial_(), srcPath, isDupAttr, dstPath, dupKind, bNoLock, bNeedProtect, bRestrictDiscSpanning);
  };
  P.doSalvage = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doSalvage', this.serial_()); };
  P.doFirmwareUpdate = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'doFirmwareUpdate', this.serial_()); };
  P.doClearAlarm = function (fn, drive) {
    this.wqdUtilityGlobalCallNew(fn, 'doClearAlarm', drive ? String(drive.serialNumber) : this.serial_());
  };
  P.getFirmwareVersions = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'getFirmwareVersions'); };
  P.getUserSetting = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'getUserSetting'); };
  P.getUserSettingDefault = function (fn) { this.wqdUtilityGlobalCallNew(fn, 'getUserSettingDefault'); };
  P.setUserSetting = function (fn, settings) { this.wqdUtilityGlobalCallNew(fn, 'setUserSetting', settings); };
  P.doEject = function (fn, serialNumber, modelName, mediumSerialNumber) {
    this.wqdUtilityGlobalCallNew(fn, 'doEject', serialNumber, modelName, mediumSerialNumber);
  };
  P.writeLog = function (level, text) { this.wqdUtilityGlobalCall('writeLog', String(level), String(text)); };
  P.showHelp = function () {
    var g = this;
    // 1: the viewer was started; 0: no document; -1: no viewer could start.
    this.wqdUtilityGlobalCallSync(function (shown) {
      var key = shown === 0 || shown === false ? 'main-window-help-notFound' : shown < 0 ? 'main-window-help-viewerFailed' : '';
      if (key) g.showMessageDialog({ title: L('main-window-help'), icon: 'warnning', informative: L(key) });
    }, 'showHelp');
  };
  P.getFileSize = function (fn, path) { this.wqdUtilityGlobalCallSync(fn, 'getFileSize', path); };
  P.getVolumeSize = function (fn, path) { this.wqdUtilityGlobalCallSync(fn, 'getVolumeSize', path); };
  P.checkWritePermission = function (fn, path) { this.wqdUtilityGlobalCallSync(fn, 'checkWritePermission', path); };

  P.updateAllDrives = function () { this.driveModel.updateAllDrives(); };
  P.getDriveInfosNew = function (fn) { this.driveModel.getDriveInfos(function (list) { fn(list || []); }); };
  P.deviceUpdateRegistCallback = function (receiver, fnName) {
    this.driveModel.onUpdateDevices.connect(function () { receiver[fnName](); });
  };
  P.deviceUpdateRegistCallbackFunc = function (fn) { this.driveModel.onUpdateDevices.connect(fn); };
  P.deviceUpdateUnregistCallbackFunc = function (fn) { this.driveModel.onUpdateDevices.disconnect(fn); };

  // ---- Standard dialogs -------------------------------------------------
  var ICONS = { error: 'error.png', warnning: 'warnning.png', question: 'question.png', app: 'app.png' };

  // The body of every dialog, "message-box.html", read once at start-up.
  var messageBoxBody = '';
  root.wqdLoadMessageBox = function (done) {
    $.ajax({ url: 'message-box.html', dataType: 'text' })
      .done(function (text) { messageBoxBody = text; })
      .fail(function () { root.console.log('message-box.html could not be loaded'); })
      .always(function () { done(); });
  };
  function newMessageBox() {
    var el = $($.parseHTML(messageBoxBody || '<div class="message-box"></div>', root.document)).filter('.message-box').first();
    if (!el.length) el = $('<div class="message-box"></div>');
    ['upper', 'center', 'bottom'].forEach(function (part) {
      if (!el.children('.message-box-' + part).length) el.append($('<div></div>').addClass('message-box-' + part));
    });
    var upper = el.children('.message-box-upper');
    if (!upper.children('.message-box-text').length) upper.append('<div class="message-box-text"></div>');
    return el;
  }

  // A body taller than the given height grows the dialog: its text never
  // runs under the buttons nor needs a scroll bar.
  function fitDialog(el) {
    if (!el || !el.length || !el.hasClass('ui-dialog-content') || !el.is(':visible')) return;
    var top = el[0].getBoundingClientRect().top - el[0].scrollTop;
    var lowest = 0;
    el.children('.message-box-upper, .message-box-center').each(function () {
      var r = this.getBoundingClientRect();
      if (r.height) lowest = Math.max(lowest, r.bottom - top);
    });
    var bottom = el.children('.message-box-bottom');
    // 16 px between the body and the buttons, and below them.
    var need = Math.ceil(lowest + 16 + (bottom.children().length ? bottom.outerHeight() + 16 : 0));
    var over = need - el[0].clientHeight;
    if (over > 0) el.dialog('option', 'height', el.closest('.ui-dialog').outerHeight() + over);
  }

  function buildDialog(g, opt, kind) {
    opt = opt || {};
    var width = opt.width || 500;
    var loading = kind === 'loading' || kind === 'loadingCenter';
    var height = opt.height || (loading ? 180 : 150);
    var el = newMessageBox();
    var upper = el.children('.message-box-upper');
    var center = el.children('.message-box-center');
    var bottom = el.children('.message-box-bottom');
    var msg = upper.children('.message-box-text').css('width', (width * 9 / 10 - 45) + 'px');
    if (kind === 'loading') $('<div class="module-loading-relative"></div>').insertBefore(msg);
    if (opt.icon && opt.icon !== 'none') {
      $('<img class="message-box-icon" alt="">').attr('src', 'css/img/dialog/' + (ICONS[opt.icon] || 'information.png')).prependTo(upper);
    }
    // Messages are the string tables' own fragments.
    if (opt.informative !== undefined) msg.html(String(opt.informative));
    if (kind === 'loadingCenter') $('<div class="module-loading"></div>').appendTo(center);
    if (kind === 'progress') $('<div class="message-box-progress"></div>').css('margin-top', '30px').progressbar({ value: 0 }).appendTo(upper);
    if (opt.result) {
      var own = programErrorText(opt.result);
      if (own) msg.append(msg.html() ? '<br>' : '').append(document.createTextNode(own));
      msg.append('<br>').append(document.createTextNode('(' + L('specific-task-error') + '0x' + hex8(opt.result) + ')'));
    }
    var autoClose = opt.autoClose !== false;
    function addButton(b, isLeft) {
      var a = $('<a></a>').appendTo(bottom).jexButton({ title: b.label });
      a.addClass(isLeft ? 'dialog-button-left' : 'dialog-button-right');
      a.on('click', function () {
        var closeIt = isLeft && kind === 'loading' ? (autoClose && opt.autoCloseLeft !== false) : autoClose;
        if (closeIt && el.hasClass('ui-dialog-content')) el.dialog('close');
        if (b.callback) b.callback.call(this);
      });
    }
    if (kind === 'message' || kind === 'loading' || kind === 'result') {
      if (opt.leftButton) addButton(opt.leftButton, true);
      if (opt.rightButton) addButton(opt.rightButton, false);
      else addButton({ label: kind === 'result' ? L('message-dialog-close') : L('message-dialog-ok') }, false);
    }
    el.dialog({
      modal: true, resizable: false, closeText: '', closeOnEscape: kind === 'escape',
      width: width, height: height, title: opt.title || '',
      appendTo: '#dialog-parent',
      close: function () { el.dialog('destroy'); el.remove(); }
    });
    if (opt.configure) opt.configure(el);
    fitDialog(el);
    // Text drawn in a font that arrives later may be taller.
    if (root.document && root.document.fonts && root.document.fonts.ready) root.document.fonts.ready.then(function () { fitDialog(el); });
    return el;
  }

  P.showMessageDialog = function (opt) { return buildDialog(this, opt, 'message'); };
  P.showResultDialog = function (opt) {
    var o = $.extend({}, opt);
    if (o.icon !== 'error' && o.icon !== 'warnning') o.icon = 'information';
    buildDialog(this, o, 'result');
  };
  P.showLoadingMessageDialog = function (opt) { return buildDialog(this, opt, 'loading'); };
  P.showLoadingDoialog = function (opt) { return buildDialog(this, opt, 'loadingCenter'); };
  P.showLoadingDoialog_loadRecoverOnClose = P.showLoadingDoialog;
  P.showLoadingDoialog_closeOnEscape = function (opt) {
    var el = buildDialog(this, opt, 'loadingCenter');
    el.dialog('option', 'closeOnEscape', true);
    return el;
  };
  P.showProgressDialog = function (opt) { return buildDialog(this, opt, 'progress'); };
  P.fitDialog = fitDialog;
  // The window was asked to close while a dialog is open: said once.
  P.showCloseRefused = function () {
    if ($('.ui-dialog-content.close-refused').length) return;
    buildDialog(this, { title: L('main-window-close'), icon: 'warnning', informative: L('main-window-close-refused') }, 'message')
      .addClass('close-refused');
  };
  // Closes the dialog opened last.
  P.closeTopDialog = function () {
    var tops = $('.ui-dialog-content:visible');
    if (tops.length) $(tops[tops.length - 1]).dialog('close');
  };
  P.setProgress = function (percent) {
    $('.message-box-progress').progressbar('value', Number(percent) || 0);
  };

  // Result dialogs from a table: [[codes], key, icon].
  P.showResultFromTable = function (title, table, code) {
    var key = '', icon = 'warnning';
    for (var i = 0; i < table.length; i++) {
      if (table[i][0].indexOf(code) >= 0) { key = table[i][1]; icon = table[i][2]; break; }
    }
    this.showResultDialog({ title: L(title), informative: key ? L(key) : '', icon: icon, result: code });
  };

  // Operation scripts register their exec functions, run in load order
  // once the page-wide object exists.
  var registrations = [];
  root.wqdRegisterOperation = function (fn) { registrations.push(fn); };
  root.wqdRunRegistrations = function (g) { registrations.forEach(function (fn) { fn(g); }); };

  var api = {
    SubBridgeObject: SubBridgeObject,
    WqdUtilityTaskQueue: WqdUtilityTaskQueue,
    WqdUtilityGlobalFunction: WqdUtilityGlobalFunction,
    chooseCulture: chooseCulture,
    isSameVolume: isSameVolume,
    convertRelativePathFromAbsolutePath: convertRelativePathFromAbsolutePath
  };
  Object.keys(api).forEach(function (k) { root[k] = api[k]; });
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
