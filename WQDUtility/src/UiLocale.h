// The user interface locale chosen from the LC_MESSAGES value.
#pragma once

#include <QLocale>
#include <string>

QLocale localeForMessages(const std::string& lcMessages);
