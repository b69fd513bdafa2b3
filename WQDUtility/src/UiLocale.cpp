/*
 * Reduces a locale name to one of a fixed set of interface locales, with US English for whatever
 * is not listed. Chinese is matched with its region, to tell the two scripts apart.
 */
#include "UiLocale.h"

QLocale localeForMessages(const std::string& lcMessages) {
  const std::string name = lcMessages.substr(0, lcMessages.find('.'));
  if (name == "zh_CN" || name == "zh_SG") return QLocale(QLocale::Chinese, QLocale::China);
  if (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") return QLocale(QLocale::Chinese, QLocale::Taiwan);
  // The region no longer counts from here: "de_AT.UTF-8" was cut to "de_AT", becomes "de" and
  // gives German for Germany.
  const std::string lang = name.substr(0, name.find('_'));
  if (lang == "ja") return QLocale(QLocale::Japanese, QLocale::Japan);
  if (lang == "ko") return QLocale(QLocale::Korean, QLocale::SouthKorea);
  if (lang == "de") return QLocale(QLocale::German, QLocale::Germany);
  if (lang == "es") return QLocale(QLocale::Spanish, QLocale::Spain);
  if (lang == "fr") return QLocale(QLocale::French, QLocale::France);
  return QLocale(QLocale::English, QLocale::UnitedStates);
}
