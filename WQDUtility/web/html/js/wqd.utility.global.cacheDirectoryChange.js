// Moving the metadata cache folder (menu Tools).
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function warn(g, key) {
    g.showMessageDialog({ title: L('file-cache-change-dialog-title'), icon: 'warnning', informative: L(key),
      rightButton: { label: L('message-dialog-close') } });
  }

  function execCacheDirectoryChange(g) {
    var dlg = g.showLoadingMessageDialog({
      title: L('file-cache-change-dialog-title'), height: 200, autoCloseLeft: false,
      informative: L('file-cache-change-message'),
      configure: function (el) {
        el.find('.module-loading-relative').hide();
        var row = $('<div class="cache-path-row"></div>').appendTo(el.find('.message-box-text'));
        $('<span></span>').text(L('file-cache-change-input-label')).appendTo(row);
        $('<input type="text" class="cache-path">').css('width', '300px').appendTo(row);
        $('<div class="cache-state"></div>').appendTo(el.find('.message-box-text'));
        $('<a class="cache-browse"></a>').appendTo(row).jexButton({ title: L('file-cache-change-referenced') }).on('click', function () {
          g.wqdUtilityGlobalCallNew(function (chooser) {
            chooser.setCallback('dialogClosed', function (paths) {
              chooser.deleteCallback();
              if (paths && paths.length === 1) el.find('.cache-path').val(String(paths[0]));
            });
            chooser.sendSignal('showFileDialog', { fileMode: 'directory' });
          }, 'fileDialog');
        });
      },
      leftButton: { label: L('message-dialog-yes'), callback: function () { start($(this).closest('.ui-dialog-content')); } },
      rightButton: { label: L('message-dialog-no') }
    });
    // The field starts with the folder in use.
    g.wqdUtilityGlobalCallSync(function (current) {
      var field = dlg.find('.cache-path');
      if (current && field.val() === '') field.val(String(current));
    }, 'getCurrentCachePath');
    // No change while a cartridge is loaded in any drive; the dialog says why.
    g.getDriveInfosNew(function (drives) {
      var loaded = drives.some(function (d) { return d.mountStatus !== undefined && d.mountStatus !== null; });
      dlg.find('.dialog-button-left').jexButton('enable', !loaded);
      // Nothing to choose for a change that cannot be made.
      dlg.find('.cache-browse').jexButton('enable', !loaded);
      dlg.find('.cache-path').prop('readonly', loaded);
      dlg.find('.cache-state').text(loaded ? L('file-cache-change-cartridge-injected') : '');
      g.fitDialog(dlg);
    });

    function start(el) {
      var spinner = el.find('.module-loading-relative').show();
      g.wqdUtilityGlobalCallNew(function (op) {
        op.setCallback('onReceivedNotify', function (n) {
          if (n.notifySpace !== undefined) {
            g.showMessageDialog({ title: L('file-cache-change-dialog-title'), icon: 'warnning',
              informative: L('file-cache-change-warning-c-capacity') + $('<span></span>').text(String(n.notifySpace)).html(),
              leftButton: { label: L('message-dialog-yes'), callback: function () { op.sendSignal('operationBridgeSlot', { 'continue': true }); } },
              rightButton: { label: L('message-dialog-no'), callback: function () { op.sendSignal('operationBridgeSlot', { 'continue': false }); } } });
          }
          if (n.result === undefined) return;
          op.deleteCallback();
          spinner.hide();
          var code = Number(n.result);
          var close = function () { if (el.hasClass('ui-dialog-content')) el.dialog('close'); };
          if (code === 0) close();
          else if (code === 0x0E000002) warn(g, 'file-cache-change-warning-a-notlocal');
          else if (code === 0x0E000003) warn(g, 'file-cache-change-warning-b-filesystem');
          else if (code === 0x0E000004) { close(); warn(g, 'file-cache-change-error-a-nonwritable'); }
          else if (code !== 0x0E000006) { close(); warn(g, 'file-cache-change-error-b-anyerror'); }
        });
      }, 'doChangeCachePath', String(el.find('.cache-path').val()));
    }
  }

  root.wqdRegisterOperation(function (g) {
    g.execCacheDirectoryChange = function () { execCacheDirectoryChange(g); };
  });
})(window);
