// A stand-in for the desktop's document opener under the test root: it
// records what it was asked to open and where its output went, and opens
// nothing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jex/platform/paths.h"

namespace jexutility_testing {

class HelpViewerStub {
 public:
  HelpViewerStub() {
    const std::string root = jex::platform::jex_root();
    record_ = root + "/tmp/help-viewer.record";
    const std::filesystem::path program = root + "/usr/bin/xdg-open";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_directories(record_.parent_path());
    std::filesystem::remove(record_);
    std::ofstream(program) << "#!/bin/sh\n"
                              "out=" << record_.string() << "\n"
                              "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                              "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
                              "  echo \"stdout=$o\"; echo \"stderr=$e\"; }"
                              " > \"$out.part\"\n"
                              "/bin/ls -l /proc/self/fd > \"$out.fds\"\n"
                              "mv \"$out.part\" \"$out\"\n";
    ::chmod(program.c_str(), 0755);
  }
  // The help documents of every language, as an installation places them.
  static void installDocuments() {
    const std::string dir = jex::platform::host_path("/opt/qorv/jexudf/help/utility");
    std::filesystem::create_directories(dir);
    for (const char* lang : {"en", "ja", "ko", "de", "es", "fr", "zh_CN", "zh_TW"})
      std::ofstream(dir + "/JEX_Utility_Help_Linux_" + lang + ".pdf") << "%PDF-1.4\n";
  }
  static void removeDocuments() {
    std::filesystem::remove_all(jex::platform::host_path("/opt/qorv/jexudf/help"));
  }
  bool opened() const { return std::filesystem::exists(record_); }
  // The opener runs on its own: its record comes once it has run.
  bool waitOpened() const {
    for (int i = 0; i < 1200 && !opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return opened();
  }
  // The opener's listing of the descriptors it was started with.
  std::string descriptors() const {
    std::ifstream in(record_.string() + ".fds");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // "key=value" lines of the record, in order.
  std::vector<std::string> lines() const {
    std::ifstream in(record_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path record_;
};

}  // namespace jexutility_testing
