// The small control kit the screens build on: scroll panes, selectable rows
// and radio buttons.
(function ($) {
  'use strict';

  $.fn.qzvScrollBar = function (method) {
    var args = Array.prototype.slice.call(arguments, 1);
    return this.each(function () {
      var el = $(this);
      if (method === 'refresh' || method === undefined || typeof method === 'object') {
        el.addClass('qzv-scroll-pane').css('overflow', 'auto');
        if (!el.data('qzvScroll')) {
          el.data('qzvScroll', true);
          el.on('scroll.qzv', function () {
            if (this.scrollTop + this.clientHeight >= this.scrollHeight - 2) el.trigger('qzvScrollReachBottom');
          });
        }
      } else if (method === 'scrollTo') {
        if (typeof args[0] === 'number') this.scrollLeft = args[0];
        if (typeof args[1] === 'number') this.scrollTop = args[1];
      } else if (method === 'destroy') {
        el.off('scroll.qzv').removeData('qzvScroll').removeClass('qzv-scroll-pane');
      }
    });
  };

  $.fn.qzvSelectable = function (method, on) {
    return this.each(function () {
      if (method === 'selectable') $(this).toggleClass('qzv-unselectable', !on);
    });
  };

  $.fn.qzvRadioButton = function (opt) {
    var group = this;
    if (typeof opt === 'string') {
      return this.each(function () {
        var mark = $(this).next('span.radio');
        mark.toggleClass('disabled', opt === 'disable');
        mark.next('label').toggleClass('disabled', opt === 'disable');
      });
    }
    opt = opt || {};
    group.each(function () {
      var input = $(this).hide();
      var mark = $('<span class="radio"></span>').insertAfter(input);
      if (input.prop('checked')) mark.addClass('radioSelected');
      mark.on('click', function () {
        if (mark.hasClass('disabled')) return;
        group.each(function () {
          var other = $(this), m = other.next('span.radio');
          var was = m.hasClass('radioSelected');
          var now = this === input[0];
          other.prop('checked', now);
          m.toggleClass('radioSelected', now);
          if (was !== now && opt.changedCallback) opt.changedCallback(this);
        });
      });
    });
    return this;
  };
})(jQuery);
