// The help command opens the local help document of the user's language
// through the desktop's opener, which here is a stand-in under the test root.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "HelpViewerStub.h"
#include "JEXBridgeObject.h"
#include "jex/platform/paths.h"
#include "jex/testing/inherit_marker.h"

using jexutility_testing::HelpViewerStub;

namespace {

// Restores the messages setting of the environment and of the C library.
class MessagesLocale {
 public:
  MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    category_ = current ? current : "C";
  }
  ~MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::setlocale(LC_MESSAGES, category_.c_str());
  }
  void use(const char* lcMessages) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
    ::setenv("LC_MESSAGES", lcMessages, 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::string category_;
};

bool localeInstalled(const char* name) {
  MessagesLocale keep;
  return std::setlocale(LC_MESSAGES, name) != nullptr;
}

TEST(Help, OpensTheLocalDocumentOfTheMessagesLanguageAndLeavesNoPipeBehind) {
  const std::string dir = "/opt/qorv/jexudf/help/utility/JEX_Utility_Help_Linux_";
  // A language whose locale is not installed cannot be chosen: English.
  const std::string ja = localeInstalled("ja_JP.UTF-8") ? "ja" : "en";
  const struct {
    const char* lcMessages;
    std::string language;
  } cases[] = {{"ja_JP.UTF-8", ja}, {"C", "en"}, {"POSIX", "en"}};
  HelpViewerStub::installDocuments();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lcMessages);
    MessagesLocale locale;
    locale.use(c.lcMessages);
    HelpViewerStub viewer;
    JEXBridgeObject bridge(nullptr);
    EXPECT_EQ(bridge.showHelp(), JEXBridgeObject::kHelpShown);
    ASSERT_TRUE(viewer.waitOpened()) << "the opener was not run";
    const std::vector<std::string> expected = {
        "argc=1",
        "arg=" + jex::platform::host_path(dir + c.language + ".pdf"),
        // The viewer may outlive the wait: nothing it writes goes to a pipe
        // that closes under it.
        "stdout=/dev/null",
        "stderr=/dev/null",
    };
    EXPECT_EQ(viewer.lines(), expected);
  }
  HelpViewerStub::removeDocuments();
}

// Without the document the opener is not run and the page is told, so that
// it can say so.
TEST(Help, WithoutTheDocumentNothingIsOpenedAndThePageIsTold) {
  HelpViewerStub::removeDocuments();
  MessagesLocale locale;
  locale.use("C");
  HelpViewerStub viewer;
  JEXBridgeObject bridge(nullptr);
  EXPECT_EQ(bridge.showHelp(), JEXBridgeObject::kHelpNotInstalled);
  EXPECT_FALSE(viewer.opened());
}

// The opener (and the viewer it leaves running) gets none of the program's
// own descriptors.
TEST(Help, OpenerSeesOnlyTheStandardDescriptors) {
  HelpViewerStub::installDocuments();
  HelpViewerStub viewer;
  jex::testing::InheritMarker marker(jex::platform::host_path("/tmp"));
  ASSERT_TRUE(marker.open());
  JEXBridgeObject bridge(nullptr);
  bridge.showHelp();
  ASSERT_TRUE(viewer.waitOpened()) << "the opener was not run";
  const std::string listing = viewer.descriptors();
  EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
  EXPECT_FALSE(marker.seen_in(listing)) << listing;
  HelpViewerStub::removeDocuments();
}

// The program goes on starting threads once the opener has run, with another
// thread of its own alive meanwhile: the opener's start, from a child that
// shares the program's memory, leaves the program as it was.
TEST(Help, ThreadsStartAsBeforeOnceTheOpenerRan) {
  HelpViewerStub::installDocuments();
  HelpViewerStub viewer;
  std::promise<void> release;
  std::thread other([done = release.get_future()]() mutable { done.wait(); });
  JEXBridgeObject bridge(nullptr);
  EXPECT_EQ(bridge.showHelp(), JEXBridgeObject::kHelpShown);
  release.set_value();
  other.join();
  std::atomic<bool> ran{false};
  std::thread after([&ran] { ran = true; });
  after.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(viewer.waitOpened()) << "the opener was not run";
  HelpViewerStub::removeDocuments();
}

}  // namespace
