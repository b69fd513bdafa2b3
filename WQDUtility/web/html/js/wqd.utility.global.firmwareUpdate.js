// Firmware update screen and the list of the latest firmware versions.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  var RESULTS = [
    [[0], 'firmwareUpdate-result-success', null],
    [[0x00010001, 0x00010002], 'firmwareUpdate-result-internalError', 'error'],
    [[0x00110100, 0x00110200, 0x00110901, 0x00110902, 0x00110904, 0x00110905, 0x00210008, 0x00210009, 0x0021000A],
      'firmwareUpdate-result-inaccessibleMedia', 'warnning'],
    [[0x00140200, 0x00210001, 0x00210003, 0x0021000B, 0x0021000C, 0x0021000D, 0x00220001], 'firmwareUpdate-result-abnormalDrive', 'warnning'],
    [[0x00220002], 'firmwareUpdate-result-unSupportDrive', 'warnning'],
    [[0x00220004], 'firmwareUpdate-result-injectedMedia', 'warnning'],
    [[0x09000001], 'firmwareUpdate-result-incompleted', null]
  ];

  function execFirmwareUpdate(g) {
    var dev = g.selectedDevice;
    if (!dev) return;
    g.showMessageDialog({
      title: L('firmwareUpdate-title'), informative: L('firmwareUpdate-confirm-msg'),
      leftButton: { label: L('message-dialog-yes'), callback: function () {
        if (dev.mountStatus !== undefined && dev.mountStatus !== null) {
          g.showMessageDialog({ title: L('firmwareUpdate-title'), icon: 'warnning', informative: L('firmwareUpdate-result-injectedMedia'),
            rightButton: { label: L('message-dialog-close') } });
          return;
        }
        g.doFirmwareUpdate(function (op) {
          op.setCallback('onReceivedNotify', function (n) {
            if (n.nortifyProgress !== undefined) g.setProgress(n.nortifyProgress);
            if (n.notifyReseted === false) $('.message-box-progress').closest('.message-box').find('.message-box-text').html(L('firmwareUpdate-waitReboot-msg'));
            if (n.result !== undefined) {
              op.deleteCallback();
              g.closeTopDialog();
              g.showResultFromTable('firmwareUpdate-title', RESULTS, Number(n.result));
            }
          });
        });
        g.showProgressDialog({ title: L('firmwareUpdate-title'), informative: L('firmwareUpdate-progress-msg') });
      } },
      rightButton: { label: L('message-dialog-no') }
    });
  }

  root.wqdRegisterOperation(function (g) {
    g.execFirmwareUpdate = function () { execFirmwareUpdate(g); };
    g.getFirmwareVersionFromModelName = function (model) {
      var list = g.fwVersions;
      if (!Array.isArray(list)) return undefined;
      for (var i = 0; i < list.length; i++) if (list[i].modelName === model) return list[i].versionNumber;
      return undefined;
    };
    if (g.fwVersions === undefined) {
      g.getFirmwareVersions(function (op) {
        op.setCallback('onReceivedNotify', function (n) {
          if (n.updatedVersions !== undefined) g.fwVersions = n.updatedVersions || [];
          if (n.result !== undefined) op.deleteCallback();
        });
      });
    }
  });
})(window);
