// The program's own controls: buttons, check boxes, combo box, drop-down
// list, the menu bar, the context menu and tables.
(function ($, root) {
  'use strict';

  $.fn.jexButton = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var el = this.first();
      if (opt === 'title') {
        if (args.length) { el.children('span').text(args[0]); return this; }
        return el.children('span').text();
      }
      if (opt === 'enable') {
        if (args.length) { this.toggleClass('footer-button-disabled', !args[0]); return this; }
        // true means DISABLED: the screens rely on it.
        return el.hasClass('footer-button-disabled');
      }
      return this;
    }
    opt = opt || {};
    return this.each(function () {
      var a = $(this).addClass('footer-button').attr('href', '#');
      a.empty();
      var label = $('<span></span>').text(opt.title === undefined ? '' : opt.title).appendTo(a);
      if (opt.adjust) label.css('line-height', opt.adjust);
      if (opt['float']) a.css('float', opt['float']);
      a.on('click', function (e) {
        e.preventDefault();
        if (a.hasClass('footer-button-disabled')) e.stopImmediatePropagation();
      });
    });
  };

  $.fn.jexCheckBox = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var mark = this.first().children('span.checkbox');
      if (opt === 'title') {
        var t = this.first().children('span.checkbox-title');
        if (args.length) { t.text(args[0]); return this; }
        return t.text();
      }
      if (opt === 'enable') {
        if (args.length) { this.first().children('span').toggleClass('disabled', !args[0]); return this; }
        return mark.hasClass('disabled');
      }
      if (opt === 'selected') {
        if (args.length) { mark.toggleClass('checkBoxSelected', !!args[0]); return this; }
        return mark.hasClass('checkBoxSelected');
      }
      return this;
    }
    opt = opt || {};
    return this.each(function () {
      var el = $(this).addClass('jexCheckBox').empty();
      var mark = $('<span class="checkbox"></span>').appendTo(el);
      $('<span class="checkbox-title"></span>').text(opt.title || '').appendTo(el);
      mark.on('click', function (e) {
        if (mark.hasClass('disabled')) { e.stopImmediatePropagation(); return; }
        mark.toggleClass('checkBoxSelected');
      });
      el.on('click', function (e) { if (e.target !== mark[0]) e.stopImmediatePropagation(); });
    });
  };

  // Menu bar: top items with access keys, drop lists, keyboard moves.
  $.fn.wqdUtilityMenu = function (opt) {
    var bar = this.first().addClass('jexMenu-bar').empty();
    var items = [];
    function close(item) { item.find('.jexMenu-drop').hide(); item.removeClass('jexMenu-open'); }
    function open(item) {
      bar.children('.jexMenu-bar-item').each(function () { if (this !== item[0]) close($(this)); });
      item.addClass('jexMenu-open').find('.jexMenu-drop').show();
    }
    function entries(item) { return item.find('.jexMenu-entry'); }
    function highlight(item, idx) {
      var list = entries(item).removeClass('jexMenu-bar-hover');
      if (idx >= 0) $(list[idx]).addClass('jexMenu-bar-hover');
    }
    function current(item) { return entries(item).index(item.find('.jexMenu-bar-hover')); }
    function clickEntry(item, entry) {
      var cb = entry.data('callback');
      item.blur();
      close(item);
      if (cb) cb.call(entry[0]);
    }
    (opt.menuItems || []).forEach(function (m) {
      var item = $('<div class="jexMenu-bar-item" tabindex="0"></div>').appendTo(bar);
      var label = $('<span class="jexMenu-label"></span>').text(m.menuLabel).appendTo(item);
      label.append(document.createTextNode('(')).append($('<u></u>').text(m.key.toUpperCase())).append(document.createTextNode(')'));
      item.attr('data-key', m.key);
      var drop = $('<div class="jexMenu-drop"></div>').hide().appendTo(item);
      (m.dropMenu || []).forEach(function (d) {
        var e = $('<div class="jexMenu-entry"></div>').text(d.menuLabel + (d.key ? '(' + d.key.toUpperCase() + ')' : '')).appendTo(drop);
        e.data('callback', d.callback).attr('data-key', d.key || '');
        e.on('mouseenter', function () { highlight(item, entries(item).index(e)); });
        e.on('mousedown', function (ev) { ev.preventDefault(); });
        e.on('click', function (ev) { ev.stopPropagation(); clickEntry(item, e); });
      });
      item.on('focus', function () { open(item); highlight(item, -1); });
      item.on('blur', function () { close(item); });
      item.on('mousedown', function (ev) {
        if (item.hasClass('jexMenu-open') && document.activeElement === item[0] && $(ev.target).closest('.jexMenu-drop').length === 0) {
          ev.preventDefault();
          item.blur();
        }
      });
      item.on('mouseenter', function () {
        var opened = bar.children('.jexMenu-open');
        if (opened.length && opened[0] !== item[0]) item.focus();
      });
      item.on('keydown', function (ev) {
        var n = entries(item).length, i = current(item), idx = items.indexOf(item[0]);
        switch (ev.which) {
          case 38: highlight(item, i <= 0 ? n - 1 : i - 1); break;
          case 40: highlight(item, i < 0 || i >= n - 1 ? 0 : i + 1); break;
          case 37: $(items[(idx - 1 + items.length) % items.length]).focus(); break;
          case 39: $(items[(idx + 1) % items.length]).focus(); break;
          case 13: case 32:
            if (i >= 0) clickEntry(item, $(entries(item)[i])); else item.blur();
            break;
          case 27: item.blur(); break;
          default: {
            var ch = String.fromCharCode(ev.which).toLowerCase();
            var hit = entries(item).filter(function () { return $(this).attr('data-key') === ch; });
            if (hit.length) clickEntry(item, hit.first()); else return;
          }
        }
        ev.preventDefault();
      });
      items.push(item[0]);
    });
    $(document).off('keydown.jexMenu').on('keydown.jexMenu', function (ev) {
      if (!ev.altKey) return;
      var ch = String.fromCharCode(ev.which).toLowerCase();
      var hit = bar.children('.jexMenu-bar-item').filter(function () { return $(this).attr('data-key') === ch; });
      if (hit.length) { ev.preventDefault(); hit.first().focus(); }
    });
    return this;
  };

  // One shared context menu: texts at a position; choosing one hides it and
  // calls back with the chosen entry and its index; a click elsewhere hides it.
  $.fn.jexContextMenu = function (opt) {
    opt = $.extend({ listWidth: '150px', listBoxMaxHeight: '200px', list: [], dropDownListBoxParent: 'body' }, opt);
    var box = $('#qzv-context-menu-box');
    if (!box.length) box = $('<div id="qzv-context-menu-box" class="qzv-context-menu"></div>');
    box.appendTo($(opt.dropDownListBoxParent).first()).empty().css({
      position: 'fixed', left: opt.left, top: opt.top, width: opt.listWidth, maxHeight: opt.listBoxMaxHeight,
      overflowY: 'auto', zIndex: 3000
    });
    function hide() { box.hide(); $(document).off('mousedown.jexContextMenu'); }
    (opt.list || []).forEach(function (text, i) {
      $('<div class="qzv-context-menu-item"></div>').text(text).appendTo(box).on('click', function (e) {
        e.stopPropagation();
        hide();
        if (opt.selectedCallback) opt.selectedCallback(this, i);
      });
    });
    box.show();
    $(document).off('mousedown.jexContextMenu').on('mousedown.jexContextMenu', function (e) {
      if (!$(e.target).closest(box).length) hide();
    });
    return this;
  };

  // A table that keeps every row and builds them as the user scrolls. The
  // striped filler rows live in a table of their own after it, so they are
  // never sorted, selected or counted as rows.
  $.fn.jexTable = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    var table = this.first();
    var st = table.data('jexTable');
    if (typeof opt === 'string') {
      if (!st) return undefined;
      return st[opt].apply(st, args);
    }
    st = new JexTable(table, opt || {});
    table.data('jexTable', st);
    return this;
  };

  function JexTable(table, opt) {
    var self = this;
    this.table = table;
    this.opt = $.extend({ maxDisplayRows: 25, dummyRowCount: 0, dataMappingFunction: {}, disableSortList: {} }, opt);
    this.rows = [];
    this.built = 0;
    this.sort = null;
    this.selectable = this.opt.enableSelectable !== false;
    table.addClass('jex-table').qzvSortTable();
    this.head = table.children('thead');
    this.body = table.children('tbody.qzv-sortable-table-body').empty();
    this.head.find('th').each(function (i) {
      var th = $(this);
      th.on('click', function () {
        var s = self.opt.disableSortList[i];
        if (!s || !s.sorter) return;
        var desc = th.hasClass('headerSortUp');
        self.head.find('th').removeClass('headerSortUp headerSortDown');
        th.addClass(desc ? 'headerSortDown' : 'headerSortUp');
        self.sort = { key: self.opt.dataLabels[i], desc: desc };
        self.resort_();
      });
    });
    if (!this.selectable) table.qzvSelectable('selectable', false);
    this.body.on('click', 'tr.jex-table-row', function () { self.click_($(this)); });
    this.filler = $();
    if (this.opt.dummyRowCount) {
      this.filler = $('<table class="jex-table-filler"><tbody></tbody></table>').insertAfter(table);
      for (var i = 0; i < this.opt.dummyRowCount; i++) {
        $('<tr class="jex-table-dummy"></tr>').addClass(i % 2 ? 'even' : 'odd').append('<td></td>').appendTo(this.filler.children('tbody'));
      }
    }
    this.pane = table.parent().qzvScrollBar();
    this.pane.on('qzvScrollReachBottom', function () { self.buildMore_(self.opt.dummyRowCount || self.opt.maxDisplayRows); });
    if (this.opt.data) this.addData(this.opt.data);
    else this.fill_();
  }
  JexTable.prototype = {
    click_: function (tr) {
      if (!this.selectable) return;
      var was = tr.hasClass('row-selected');
      if (!this.opt.enableMultiSelect) this.body.children('.row-selected').not(tr).removeClass('row-selected');
      tr.toggleClass('row-selected', !was || !this.opt.temporaryDeselectable);
      if (tr.hasClass('row-selected')) { if (this.opt.selectedCallback) this.opt.selectedCallback(tr); }
      else if (this.opt.unselectedCallback) this.opt.unselectedCallback(tr);
    },
    buildMore_: function (count) {
      var end = Math.min(this.rows.length, this.built + count);
      if (end > this.built) {
        var made = this.table.qzvSortTable('insertNewRowsAfter', this.body.children('tr.jex-table-row').last(),
          { dataLabels: this.opt.dataLabels || [], data: this.rows.slice(this.built, end), dataMappingFunction: this.opt.dataMappingFunction });
        var first = this.built;
        made.each(function (k) { $(this).addClass('jex-table-row').data('rowIndex', first + k); });
        this.built = end;
      }
      this.stripe_();
      this.fill_();
    },
    stripe_: function () {
      this.body.children('tr.jex-table-row').each(function (i) { $(this).toggleClass('odd', i % 2 === 0).toggleClass('even', i % 2 === 1); });
    },
    // Filler rows continue the stripes below the rows while the table is
    // short of a screen.
    fill_: function () {
      var n = this.rows.length, show = n < this.opt.maxDisplayRows;
      this.filler.find('tr.jex-table-dummy').each(function (i) { $(this).toggle(show && i >= n); });
      this.filler.toggle(show && n < this.opt.dummyRowCount);
    },
    rebuild_: function (count) {
      this.body.empty();
      this.built = 0;
      this.buildMore_(count);
      this.table.qzvSortTable('reload');
    },
    resort_: function () {
      var k = this.sort.key, d = this.sort.desc ? -1 : 1;
      this.rows.sort(function (a, b) { return a[k] < b[k] ? -d : (a[k] > b[k] ? d : 0); });
      this.pane.qzvScrollBar('scrollTo', 0, 0);
      this.rebuild_(this.opt.maxDisplayRows + 2);
    },
    addData: function (data) {
      this.rows = this.rows.concat(Array.isArray(data) ? data : [data]);
      if (this.sort) { this.resort_(); return; }
      if (this.built < this.opt.maxDisplayRows) this.buildMore_(this.opt.maxDisplayRows - this.built + 1);
      else this.fill_();
    },
    addDataWithSorting: function (o) { this.addData(o.data); },
    updateSortPolicy: function (o) { this.opt.disableSortList = o.disableSortList || {}; },
    updateRow: function (index, o) {
      var row = this.rows[index];
      if (!row) return;
      $.extend(row, o.data);
      if (index >= this.built) return;
      var tr = $(this.body.children('tr.jex-table-row')[index]);
      var labels = this.opt.dataLabels || [], map = this.opt.dataMappingFunction;
      Object.keys(o.data || {}).forEach(function (key) {
        var col = labels.indexOf(key);
        if (col < 0) return;
        var td = $(tr.children('td')[col]).empty();
        if (map[key]) map[key](td, row[key]);
        else td.text(row[key] === undefined || row[key] === null ? '' : String(row[key]));
      });
    },
    updateAllRows: function (o) {
      var self = this;
      this.rows.forEach(function (r, i) { self.updateRow(i, o); });
    },
    getData: function () { return this.rows.slice(); },
    removeData: function (o) {
      var idx = (o.removeDataIndexs || []).slice().sort(function (a, b) { return b - a; });
      var self = this;
      idx.forEach(function (i) {
        if (i < 0 || i >= self.rows.length) return;
        self.rows.splice(i, 1);
        if (i < self.built) { $(self.body.children('tr.jex-table-row')[i]).remove(); self.built--; }
      });
      this.body.children('tr.jex-table-row').each(function (k) { $(this).data('rowIndex', k); });
      if (this.built < this.opt.maxDisplayRows) this.buildMore_(this.opt.maxDisplayRows - this.built);
      else { this.stripe_(); this.fill_(); }
      this.table.qzvSortTable('reload');
    },
    allRemoveData: function () { this.rows = []; this.rebuild_(0); },
    setSelectable: function (on) { this.selectable = !!on; this.table.qzvSelectable('selectable', !!on); }
  };

  // ---- Lists --------------------------------------------------------------
  var ROW_HEIGHT = 18;
  function px(v) { return typeof v === 'number' ? v + 'px' : String(v); }

  // A focusable box showing one item and an arrow; its list opens while it
  // has the focus. Rows are 18 px, so a list lower than its maximum height
  // is exactly as high as its rows.
  $.fn.jexComboBox = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var st = this.first().data('jexComboBox');
      if (!st) return undefined;
      var r = st[opt].apply(st, args);
      return r === undefined ? this : r;
    }
    return this.each(function () { $(this).data('jexComboBox', new ComboBox($(this), opt || {})); });
  };
  function ComboBox(el, opt) {
    var self = this;
    this.el = el;
    this.opt = $.extend({ width: '150px', listBoxMaxHeight: '75px', list: [] }, opt);
    this.index = this.opt.list.length ? 0 : -1;
    el.addClass('jexComboBox').attr('tabindex', '0').empty().css('min-width', px(this.opt.width));
    this.shown = $('<span class="jexComboBox-shown"></span>').appendTo(el);
    $('<span class="jexComboBox-arrow"></span>').appendTo(el);
    this.listEl = $('<div class="jexComboBox-list"></div>').hide().appendTo(el);
    this.opt.list.forEach(function (text, i) {
      var row = $('<div class="jexComboBox-item"></div>').css({ height: ROW_HEIGHT + 'px', lineHeight: ROW_HEIGHT + 'px' }).appendTo(self.listEl);
      self.icon_(row);
      $('<span class="jexComboBox-text"></span>').text(String(text)).appendTo(row);
      row.on('mousedown', function (e) {
        e.preventDefault();
        self.listEl.children().removeClass('jexComboBox-selected');
        row.addClass('jexComboBox-selected');
      });
      row.on('mouseup', function () {
        if (!row.hasClass('jexComboBox-selected')) return;
        self.index = i;
        self.show_();
        el.blur();
        if (self.opt.selectedCallback) self.opt.selectedCallback(String(text), i);
      });
    });
    el.on('focus', function () {
      if (el.hasClass('disabled')) { el.blur(); return; }
      self.open_();
    });
    el.on('blur', function () { self.listEl.hide(); });
    this.show_();
  }
  ComboBox.prototype = {
    icon_: function (where) {
      if (this.opt.dropDownOptionsIcon) $('<img class="jexComboBox-icon" alt="">').attr('src', this.opt.dropDownOptionsIcon).appendTo(where);
    },
    show_: function () {
      this.shown.empty();
      if (this.index < 0) return;
      this.icon_(this.shown);
      $('<span class="jexComboBox-text"></span>').text(String(this.opt.list[this.index])).appendTo(this.shown);
    },
    open_: function () {
      var r = this.el[0].getBoundingClientRect();
      var max = parseInt(this.opt.listBoxMaxHeight, 10) || ROW_HEIGHT * 4;
      var rows = this.opt.list.length * ROW_HEIGHT;
      this.listEl.css({ position: 'fixed', left: r.left + 'px', top: r.bottom + 'px', minWidth: r.width + 'px',
        height: Math.min(rows, max) + 'px', overflowY: rows > max ? 'auto' : 'hidden' });
      this.listEl.children().removeClass('jexComboBox-selected');
      $(this.listEl.children()[this.index]).addClass('jexComboBox-selected');
      this.listEl.show();
    },
    getSelectedIndex: function () { return this.index; },
    getSelectedItemString: function () { return this.index < 0 ? '' : String(this.opt.list[this.index]); },
    enable: function () { this.el.removeClass('disabled').attr('tabindex', '0'); },
    disable: function () { this.el.addClass('disabled').removeAttr('tabindex'); this.el.blur(); this.listEl.hide(); }
  };

  // The drop-down list: a shown item with an arrow, and one floating list
  // shared by every drop-down of the page.
  var dropDownOwner = null;
  function dropDownBox(parent) {
    var box = $('#qzv-drop-down-list-box');
    if (box.length) return box;
    box = $('<div id="qzv-drop-down-list-box" class="qzv-drop-down-list-box"></div>').hide().appendTo($(parent).first().length ? $(parent).first() : 'body');
    var hide = function () { box.hide(); dropDownOwner = null; };
    $(document).on('clearClick', hide);
    $(document).on('mousedown', function (e) {
      if (!box.is(':visible')) return;
      if ($(e.target).closest(box).length) return;
      if (dropDownOwner && $(e.target).closest(dropDownOwner.el).length) return;
      hide();
    });
    return box;
  }
  $.fn.qzvDropDownList = function (opt) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof opt === 'string') {
      var st = this.first().data('qzvDropDownList');
      if (!st) return undefined;
      var r = st[opt].apply(st, args);
      return r === undefined ? this : r;
    }
    return this.each(function () { $(this).data('qzvDropDownList', new DropDownList($(this), opt || {})); });
  };
  function DropDownList(el, opt) {
    var self = this;
    this.el = el;
    this.opt = $.extend({ addInitElementToList: true, initElement: '-- Select --', isSelectable: true, width: '150px',
      listBoxMaxHeight: '200px', list: [], dropDownListBoxParent: '#dialog-parent' }, opt);
    el.addClass('qzv-drop-down-list').empty().css('min-width', px(this.opt.width));
    this.shown = $('<span class="qzv-drop-down-list-shown"></span>').appendTo(el);
    $('<span class="qzv-drop-down-list-arrow"></span>').appendTo(el);
    el.on('click', function (e) {
      e.stopPropagation();
      if (el.hasClass('disabled') || !self.opt.isSelectable) return;
      if (dropDownOwner === self && dropDownBox(self.opt.dropDownListBoxParent).is(':visible')) { $(document).trigger('clearClick'); return; }
      self.open_();
    });
    this.selectDefault();
  }
  DropDownList.prototype = {
    text_: function (item) {
      var t = item !== null && typeof item === 'object' && this.opt.displayLabel ? item[this.opt.displayLabel] : item;
      t = t === undefined || t === null ? '' : String(t);
      return this.opt.globalize && root.localize ? root.localize(t) : t;
    },
    show_: function () {
      this.shown.text(this.index < 0 ? this.opt.initElement : this.text_(this.opt.list[this.index]));
    },
    open_: function () {
      var self = this;
      var box = dropDownBox(this.opt.dropDownListBoxParent).empty();
      dropDownOwner = this;
      var choices = this.opt.list.map(function (item, i) { return [self.text_(item), i]; });
      if (this.opt.addInitElementToList) choices.unshift([this.opt.initElement, -1]);
      choices.forEach(function (c) {
        $('<div class="qzv-drop-down-list-item"></div>').text(c[0]).toggleClass('selected', c[1] === self.index)
          .appendTo(box).on('click', function (e) {
            e.stopPropagation();
            $(document).trigger('clearClick');
            self.index = c[1];
            self.show_();
            if (self.opt.selectedCallback) self.opt.selectedCallback(c[1] < 0 ? self.opt.initElement : self.opt.list[c[1]], c[1]);
          });
      });
      var r = this.el[0].getBoundingClientRect();
      box.css({ position: 'fixed', left: r.left + 'px', top: r.bottom + 'px', minWidth: r.width + 'px',
        maxHeight: px(this.opt.listBoxMaxHeight), overflowY: 'auto', zIndex: 3000 }).show();
    },
    enable: function () { this.el.removeClass('disabled'); },
    disable: function () {
      this.el.addClass('disabled');
      if (dropDownOwner === this) $(document).trigger('clearClick');
    },
    getSelectedIndex: function () { return this.index; },
    getSelectedFieldFromKey: function (key) { return this.getFieldFromIndexAndKey(this.index, key); },
    getSelectedElement: function () { return this.shown.text(); },
    getFieldFromIndexAndKey: function (i, key) {
      var item = this.opt.list[i];
      return item !== null && typeof item === 'object' ? item[key] : undefined;
    },
    getElementFromIndex: function (i) { return i >= 0 && i < this.opt.list.length ? this.text_(this.opt.list[i]) : undefined; },
    searchIndexFromKey: function (key, value) {
      for (var i = 0; i < this.opt.list.length; i++) {
        var item = this.opt.list[i];
        if (item !== null && typeof item === 'object' ? item[key] === value : item === key) return i;
      }
      return -1;
    },
    selectItemFromIndex: function (i) {
      this.index = i >= 0 && i < this.opt.list.length ? i : -1;
      this.show_();
    },
    selectDefault: function () {
      var o = this.opt, i = -1;
      if (typeof o.defaultSelectedIndex === 'number') i = o.defaultSelectedIndex;
      else if (o.defaultSelected !== undefined) i = o.list.indexOf(o.defaultSelected);
      this.selectItemFromIndex(i);
    },
    setDefaultIndex: function (i) { this.opt.defaultSelectedIndex = i; }
  };
})(jQuery, window);
