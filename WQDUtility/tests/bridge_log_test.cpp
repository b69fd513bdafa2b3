// The page's own log lines: written at the level its letter names, as text
// (never as a format), and nothing for a letter outside the table.
#include <gtest/gtest.h>

#include <QUuid>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "JEXBridgeObject.h"
#include "QtTestSupport.h"
#include "jex/platform/paths.h"

using jexutility_testing::waitUntil;

namespace {

// Every line the logger wrote so far, in all the files of its folder.
std::string logText() {
  namespace fs = std::filesystem;
  std::string all;
  const fs::path folder = jex::platform::host_path("/var/log/qorv/jexudf/");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::string lineWith(const std::string& all, const std::string& token) {
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);)
    if (line.find(token) != std::string::npos) return line;
  return {};
}

TEST(PageLog, WrittenAtItsLevelAsTextAndNothingForAnUnknownLetter) {
  JEXBridgeObject bridge(nullptr);
  const struct {
    const char* level;
    const char* letter;  // "" when nothing may be written
    bool located;
  } cases[] = {
      {"1", "[1]", false}, {"2", "[2]", false}, {"3", "[3]", false}, {"I", "[I]", true},
      {"W", "[W]", true},  {"E", "[E]", true},  {"i", "", false},    {"", "", false},
      {"11", "", false},
  };
  std::vector<std::pair<std::string, size_t>> silent;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string("level '") + c.level + "'");
    // Conversions the logger's formatter would act on, were the text a format.
    const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const std::string text = token + " 100% %s%s%n %ls %d";
    bridge.writeLog(QString::fromUtf8(c.level), QString::fromStdString(text));
    if (*c.letter == '\0') {
      silent.emplace_back(token, i);
      continue;
    }
    std::string line;
    ASSERT_TRUE(waitUntil([&] { return !(line = lineWith(logText(), token)).empty(); }, 30));
    EXPECT_EQ(line.rfind(c.letter, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
    EXPECT_EQ(line.find("JEXBridgeObject.cpp:") != std::string::npos, c.located) << line;
    if (c.located) EXPECT_NE(line.find("void JEXBridgeObject::writeLog(QString, QString)"), std::string::npos) << line;
  }
  // The lines written after the silent ones are there, so these would be too.
  const std::string all = logText();
  for (const auto& [token, i] : silent) EXPECT_EQ(lineWith(all, token), "") << "case " << i;
}

}  // namespace
