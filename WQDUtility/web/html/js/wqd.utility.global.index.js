// Start-up: web channel, page-wide object, language, tabs and menu bar.
(function (root) {
  'use strict';
  var $ = root.jQuery;
  var L = root.localize;

  function fitPanels() {
    var top = $('#jex-menu-bar').outerHeight(true) + $('#jex-tabs > ul').outerHeight(true);
    $('#jex-tabs > .ui-tabs-panel').css('height', Math.max(100, $(root).height() - top - 12) + 'px');
  }

  function indexMain(g) {
    var lang = 'en';
    try { lang = root.chooseCulture(root.navigator.language); } catch (e) { lang = 'en'; }
    root.Globalize.culture(lang);
    g.culture = lang;
    $('html').attr('lang', lang);
    $('#tab-device').text(L('main-window-device'));
    $('#tab-log').text(L('main-window-log'));
    $('#tab-setting').text(L('main-window-setting'));
    $('#jex-tabs').tabs({
      active: 0,
      beforeLoad: function (ev, ui) {
        ui.jqXHR.fail(function () {
          ui.panel.text("Couldn't load this tab. We'll try to fix this as soon as possible.");
        });
      },
      load: function (ev, ui) {
        fitPanels();
        ui.panel.trigger('jexTabLoaded');
      },
      beforeActivate: function (ev, ui) {
        ui.oldPanel.trigger('jexTabDeactive');
      },
      activate: function (ev, ui) { g.activeTab = ui.newPanel; }
    });
    $(root).on('resize', fitPanels);
    $('#jex-menu-bar').wqdUtilityMenu({
      menuItems: [
        { menuLabel: L('main-window-view'), key: 'v', dropMenu: [
          { menuLabel: L('main-window-update'), key: 'r', callback: function () {
            var panel = g.activeTab || $('#jex-tabs > .ui-tabs-panel[aria-hidden="false"]');
            $(panel).trigger('jexUpdateMenu');
          } },
          { menuLabel: L('main-window-close'), key: 'c', callback: function () { g.wqdUtilityGlobalCall('windowClose'); } }
        ] },
        { menuLabel: L('main-window-tools'), key: 't', dropMenu: [
          { menuLabel: L('main-window-systemcheck'), callback: function () { if (g.execSystemCheck) g.execSystemCheck(); } },
          { menuLabel: L('main-window-config-cachedir'), callback: function () { if (g.execCacheDirectoryChange) g.execCacheDirectoryChange(); } }
        ] },
        { menuLabel: L('main-window-help'), key: 'h', dropMenu: [
          { menuLabel: L('main-window-help'), key: 'h', callback: function () { g.showHelp(); } },
          { menuLabel: L('main-window-about'), key: 'a', callback: function () {
            g.showMessageDialog({ title: L('about-box-title'), icon: 'app', width: 650,
              informative: 'Lumivault Software<br>Version 5.5.3<br>Copyright Qorv Corporation. All rights reserved.' });
          } }
        ] }
      ]
    });
    $('body').addClass('jex-no-select').css('cursor', 'default');
    fitPanels();
    $('body').attr('data-ready', 'true');
  }

  $(function () {
    if (typeof root.qt === 'undefined' || !root.qt.webChannelTransport) return;
    new root.QWebChannel(root.qt.webChannelTransport, function (channel) {
      var bridge = channel.objects.wqdBridgeObjCpp;
      root.wqdBridgeObj = bridge;
      bridge.driveInfoManager(function (model) {
        root.driveInfoManager = model;
        var g = new root.WqdUtilityGlobalFunction(bridge, model);
        root.wqdUtilityGlobal = g;
        root.wqdRunRegistrations(g);
        root.wqdLoadMessageBox(function () { indexMain(g); });
      });
    });
  });
})(window);
