// Page-wide codes shared by the screens.
var global = {
  key: {
    ja: 'ja', en: 'en', ko: 'ko', zhCN: 'zh-CN', zhTW: 'zh-TW', zhHK: 'zh-HK', de: 'de', es: 'es', fr: 'fr'
  },
  constant: {},
  value: {}
};
