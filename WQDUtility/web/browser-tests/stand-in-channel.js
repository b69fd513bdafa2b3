// Stand-in of the program's web channel for the browser tests: the bridge
// object, the drive list model and operation objects, driven by the test
// through window.__standIn. Served in place of the program's qwebchannel.js.
(function () {
  'use strict';
  var cfg = window.__standInConfig || {};
  var calls = [];
  var ops = [];

  function Signal() { this.handlers = []; }
  Signal.prototype.connect = function (h) { this.handlers.push(h); };
  Signal.prototype.disconnect = function (h) {
    var i = this.handlers.indexOf(h);
    if (i >= 0) this.handlers.splice(i, 1);
  };
  Signal.prototype.emit = function () {
    var args = arguments;
    this.handlers.slice().forEach(function (h) { h.apply(null, args); });
  };
  function later(fn) { setTimeout(fn, 0); }

  function Operation(name, args) {
    var self = this;
    this.name = name;
    this.args = args;
    this.answers = [];
    this.running = false;
    this.held = [];
    this.onReceivedNotify = new Signal();
    this.operationRun = function () {
      self.running = true;
      var script = ((cfg.ops || {})[name] || []).concat(self.held);
      self.held = [];
      script.forEach(function (n) { later(function () { self.onReceivedNotify.emit(n); }); });
    };
    // The program's operations notify only once they run: a notice the test
    // sends before the page has connected and started the operation waits.
    this.notify = function (n) {
      if (self.running) self.onReceivedNotify.emit(n);
      else self.held.push(n);
    };
    this.operationBridgeSlot = function (map) {
      self.answers.push(map);
      var next = ((cfg.answers || {})[name] || {})[map['function']];
      (next || []).forEach(function (n) { later(function () { self.onReceivedNotify.emit(n); }); });
    };
  }

  var model = {
    onUpdateDevices: new Signal(),
    updateAllDrives: function () { calls.push(['updateAllDrives']); later(function () { model.onUpdateDevices.emit(); }); },
    getDriveInfos: function (cb) { var list = JSON.parse(JSON.stringify(cfg.drives || [])); later(function () { cb(list); }); }
  };

  var bridge = {
    driveInfoManager: function (cb) { later(function () { cb(model); }); },
    writeLog: function (level, text) { calls.push(['writeLog', level, text]); },
    showHelp: function () { calls.push(['showHelp']); },
    windowClose: function () { calls.push(['windowClose']); }
  };
  ['doFormat', 'doRollback', 'doRecoverFile', 'doRecoverFileDuringRollback', 'doFinalize', 'doVolumeDuplicate',
    'doMediaCheck', 'doSalvage', 'doFirmwareUpdate', 'doClearAlarm', 'getFirmwareVersions', 'doCMWriteProtect',
    'doEject', 'setLabel', 'doLogDateGather', 'doLogMessageGather', 'doLogExport', 'getLogExportDestination',
    'getUserSetting', 'getUserSettingDefault', 'setUserSetting', 'isDriveLogVersion', 'getDriveLog', 'logFileGC',
    'doSystemCheck', 'doChangeCachePath'].forEach(function (name) {
    bridge[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      var cb = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      calls.push([name].concat(args));
      var op = new Operation(name, args);
      ops.push(op);
      if (cb) later(function () { cb(op); });
    };
  });

  // Sizes, free space and write permission from the test's configuration.
  bridge.getFileSize = function (p, cb) { calls.push(['getFileSize', p]); later(function () { cb((cfg.fileSizes || {})[p] || 0); }); };
  bridge.getVolumeSize = function (p, cb) { calls.push(['getVolumeSize', p]); later(function () { cb(cfg.freeSpace || 0); }); };
  bridge.checkWritePermission = function (p, cb) { calls.push(['checkWritePermission', p]); later(function () { cb(cfg.writable !== false); }); };

  bridge.isEmptyDirectory = function (p, cb) { calls.push(['isEmptyDirectory', p]); later(function () { cb((cfg.emptyDirs || []).indexOf(p) >= 0); }); };

  // The file chooser answers with the paths the test configured.
  bridge.fileDialog = function (cb) {
    var chooser = {
      dialogClosed: new Signal(),
      showFileDialog: function (options) {
        calls.push(['showFileDialog', options]);
        var list = cfg.chosenPaths || [];
        later(function () { chooser.dialogClosed.emit(list); });
      }
    };
    calls.push(['fileDialog']);
    later(function () { cb(chooser); });
  };

  window.__standIn = {
    calls: calls,
    ops: ops,
    config: cfg,
    setDrives: function (list) { cfg.drives = list; model.onUpdateDevices.emit(); },
    emit: function (name, notice) {
      for (var i = ops.length - 1; i >= 0; i--) {
        if (ops[i].name === name) { ops[i].notify(notice); return true; }
      }
      return false;
    },
    lastOp: function (name) {
      for (var i = ops.length - 1; i >= 0; i--) if (ops[i].name === name) return ops[i];
      return null;
    }
  };

  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) {
    var channel = { objects: { wqdBridgeObjCpp: bridge } };
    later(function () { ready(channel); });
  };
})();
