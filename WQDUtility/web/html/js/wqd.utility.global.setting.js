// Settings tab and the user settings object shared with other screens.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function UserSettings(g) { this.g = g; }
  UserSettings.prototype.run_ = function (method, args, done) {
    var merged = {};
    this.g.wqdUtilityGlobalCallNew.apply(this.g, [function (op) {
      op.setCallback('onReceivedNotify', function (n) {
        Object.keys(n).forEach(function (k) { if (k !== 'result') merged[k] = n[k]; });
        if (n.result !== undefined) { op.deleteCallback(); done(Number(n.result), merged); }
      });
    }, method].concat(args));
  };
  UserSettings.prototype.getDefaultUserSetting = function (cb) {
    this.run_('getUserSettingDefault', [], function (code, map) { cb(map); });
  };
  UserSettings.prototype.getUserSetting = function (cb) {
    var self = this;
    this.run_('getUserSetting', [], function (code, map) {
      if (code === 0) cb(map); else self.getDefaultUserSetting(cb);
    });
  };
  UserSettings.prototype.setUserSetting = function (map, cb) {
    var g = this.g;
    this.run_('setUserSetting', [map], function (code) {
      if (code === 0) { if (cb) cb(); return; }
      var key = code === 0x0A000001 ? 'setting-result-notChanged' : (code === 0x0A000002 ? 'setting-result-error' : '');
      g.showResultDialog({ title: L('setting-title'), icon: 'warnning', informative: key ? L(key) : '', result: code });
    });
  };

  // View state from a settings map, and back.
  function toView(map) {
    return {
      recInhibit: map.recInhibit === true,
      verifyOnWrite: map.verifyOnWrite !== false,
      defaultVolType: map.defaultVolType === 1 ? 1 : 0,
      dfltFsFlshPlcy: map.dfltFsFlshPlcy === 1 ? 1 : 0
    };
  }
  function sameSettings(a, b) {
    return ['recInhibit', 'verifyOnWrite', 'defaultVolType', 'dfltFsFlshPlcy'].every(function (k) { return a[k] === b[k]; });
  }

  function loadSettingTab(g) {
    var stored = null;
    var view = $('#setting-view');
    view.find('[data-l10n]').each(function () { $(this).text(L($(this).attr('data-l10n'))); });
    view.find('[data-l10n-html]').each(function () { $(this).html(L($(this).attr('data-l10n-html'))); });
    var sel = $('#setting-defVolType').qzvDropDownList({ list: [0, 1].map(function (i) { return g.defines.defaultVolTypeNumToStr(i); }),
      width: '200px', addInitElementToList: false, defaultSelectedIndex: 0, dropDownListBoxParent: '#drop-down-list-box-parent',
      selectedCallback: function () { check(); } });
    $('<span class="setting-gen-label">Lumivault 1:</span>').insertBefore(sel);
    var boxes = { recInhibit: $('#setting-recInhi'), verifyOnWrite: $('#setting-verify'), dfltFsFlshPlcy: $('#setting-fsFlashPolcy') };
    boxes.recInhibit.jexCheckBox({ title: L('setting-recInhi-title') });
    boxes.verifyOnWrite.jexCheckBox({ title: L('setting-verify-title') });
    boxes.dfltFsFlshPlcy.jexCheckBox({ title: L('setting-fsFlashPolcy-title') });
    var apply = $('#setting-apply-button').jexButton({ title: L('setting-apply') }).css('width', '380px');
    var restore = $('#setting-default-button').jexButton({ title: L('setting-setDefalut') }).css('width', '380px');
    function current() {
      return {
        recInhibit: boxes.recInhibit.jexCheckBox('selected'),
        verifyOnWrite: boxes.verifyOnWrite.jexCheckBox('selected'),
        defaultVolType: sel.qzvDropDownList('getSelectedIndex') === 1 ? 1 : 0,
        dfltFsFlshPlcy: boxes.dfltFsFlshPlcy.jexCheckBox('selected') ? 1 : 0
      };
    }
    function show(v) {
      boxes.recInhibit.jexCheckBox('selected', v.recInhibit);
      boxes.verifyOnWrite.jexCheckBox('selected', v.verifyOnWrite);
      boxes.dfltFsFlshPlcy.jexCheckBox('selected', v.dfltFsFlshPlcy === 1);
      sel.qzvDropDownList('selectItemFromIndex', v.defaultVolType === 1 ? 1 : 0);
      check();
    }
    function check() { apply.jexButton('enable', !!stored && !sameSettings(current(), stored)); }
    function doApply(map) {
      g.userSettings.setUserSetting(map, function () {
        stored = map;
        check();
        g.showMessageDialog({ title: L('setting-title'), informative: L('setting-success-msg'), rightButton: { label: L('message-dialog-close') } });
      });
    }
    view.find('span.checkbox').on('click', function () { root.setTimeout(check, 0); });
    apply.on('click', function () { doApply(current()); });
    restore.on('click', function () {
      g.showMessageDialog({ title: L('setting-title'), informative: L('setting-confirm-msg'),
        leftButton: { label: L('message-dialog-yes'), callback: function () {
          g.userSettings.getDefaultUserSetting(function (map) { var v = toView(map); show(v); doApply(v); });
        } },
        rightButton: { label: L('message-dialog-no') } });
    });
    // Until the stored settings are shown, a change would be overwritten by
    // them when they come: nothing can be changed before.
    function editable(on) {
      Object.keys(boxes).forEach(function (k) { boxes[k].jexCheckBox('enable', on); });
      sel.qzvDropDownList(on ? 'enable' : 'disable');
      restore.jexButton('enable', on);
    }
    apply.jexButton('enable', false);
    editable(false);
    g.userSettings.getUserSetting(function (map) { stored = toView(map); show(stored); editable(true); });
  }

  root.wqdRegisterOperation(function (g) {
    g.userSettings = new UserSettings(g);
    g.userSettings.getUserSetting(function (map) { g.userSettings.defaultVolumeType = toView(map).defaultVolType; });
    $(document).on('jexTabLoaded', '#ui-tabs-3', function () { loadSettingTab(g); });
    $(document).on('jexTabDeactive', '#ui-tabs-3', function () { $(document).trigger('clearClick'); });
  });
  root.wqdSettingHelpers = { toView: toView, sameSettings: sameSettings };
})(window);
