// The English catalogue: every key it names has a text, the texts keep their
// placeholders and markup, and unknown keys still give an empty text.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JEXShell.h"
#include "jex/testing/temp_root.h"

namespace {

// Every key, in the order and families of the web pages' tables.
const std::vector<std::string> kKeys = {
    "main-window-device", "main-window-log", "main-window-setting", "main-window-view", "main-window-tools",
    "main-window-help", "main-window-update", "main-window-close", "main-window-systemcheck",
    "main-window-config-cachedir", "main-window-about",
    "about-box-title",
    "eject-error-title", "eject-error-msg",
    "message-dialog-yes", "message-dialog-no", "message-dialog-ok", "message-dialog-cancel", "message-dialog-close",
    "message-dialog-stop",
    "log-title", "log-date", "log-talbe-type", "log-talbe-time", "log-talbe-contents", "log-info", "log-warn",
    "log-error", "log-export", "log-dateTime", "log-context-detail", "log-progress-msg", "log-success-msg",
    "log-failed-msg",
    "logexport-confirm-msg", "logexport-confirm-drivelog", "logexport-confirm-msg2",
    "setting-title", "setting-success-msg", "setting-confirm-msg", "setting-view-title", "setting-apply",
    "setting-setDefalut", "setting-defVolType-title", "setting-defVolType-detail", "setting-defVolType-detail2",
    "setting-recInhi-title", "setting-recInhi-detail", "setting-verify-title", "setting-verify-detail",
    "setting-verify-detail2", "setting-fsFlashPolcy-title", "setting-fsFlashPolcy-detail",
    "setting-result-notChanged", "setting-result-error",
    "specific-task-error",
    "rollback-title", "rollback-confirm-msg", "rollback-searching-mount", "rollback-searching-restart",
    "rollback-searching-stop", "rollback-searching-title", "rollback-searching-state-searching",
    "rollback-searching-state-stop", "rollback-searching-state-finished", "rollback-searching-select-msg",
    "rollback-searching-mount-msg", "rollback-searching-deteInfo", "rollback-searching-index",
    "rollback-readOnly-msg", "rollback-readOnly-failed-msg", "rollback-mountSelect-msg",
    "rollback-mountSelect-another", "rollback-mountSelect-writable", "rollback-mountSelect-restoreCapacity",
    "rollback-mountSelect-recover", "rollback-mountSelect-duplicate", "rollback-writable-confirm-msg",
    "rollback-writable-msg", "rollback-closing-msg", "rollback-confirmCancel-msg", "rollback-anotherHandle-writable",
    "rollback-anotherHandle-cancel", "rollback-anotherHandle-searching", "rollback-anotherHandle-readOnly",
    "rollback-anotherHandle-close", "rollback-result-completed", "rollback-result-internalError",
    "rollback-result-inaccessibleMedia", "rollback-result-readError", "rollback-result-lockFailed",
    "rollback-result-abnormalDrive", "rollback-result-unSupportDrive", "rollback-result-unSupportMeida",
    "rollback-result-noCartridge", "rollback-result-abnormalMount", "rollback-result-incompleted",
    "finalize-title", "finalize-confirm-msg", "finalize-progress-msg", "finalize-result-completed",
    "finalize-result-internalError", "finalize-result-inaccessibleMedia", "finalize-result-readWriteFailed",
    "finalize-result-lockFailed", "finalize-result-abnormalDrive", "finalize-result-unSupportDrive",
    "finalize-result-noCartridge", "finalize-result-abnormalMount", "finalize-result-incompleted",
    "finalize-result-recInhibited",
    "firmwareUpdate-title", "firmwareUpdate-confirm-msg", "firmwareUpdate-progress-msg",
    "firmwareUpdate-waitReboot-msg", "firmwareUpdate-result-success", "firmwareUpdate-result-internalError",
    "firmwareUpdate-result-inaccessibleMedia", "firmwareUpdate-result-abnormalDrive",
    "firmwareUpdate-result-unSupportDrive", "firmwareUpdate-result-incompleted",
    "firmwareUpdate-result-injectedMedia",
    "format-title", "format-confirm-msg", "format-confirm-backTrackCheck", "format-confirm-backTrack-msg",
    "format-progress-msg", "format-backTrack-progress-msg", "format-backTrack-elapsedTime", "format-result-completed",
    "format-result-internalError", "format-result-inaccessibleMedia", "format-result-lockFailed",
    "format-result-abnormalDrive", "format-result-unSupportDrive", "format-result-noCartridge",
    "format-result-abnormalMount", "format-result-incompleted", "format-result-recInhibited",
    "recoverFile-title", "recoverFile-addFile-msg", "recoverFile-Recovering-msg", "recoverFile-spaceRequired",
    "recoverFile-unsupportedFile", "recoverFile-destPathJEX", "recoverFile-destPathNotEnough",
    "recoverFile-permissionDenied", "recoverFile-stopConfirm", "recoverFile-quiteConfirm",
    "recoverFile-fileDialog-msg", "recoverFile-selectAll", "recoverFile-deselectAll", "recoverFile-addFile",
    "recoverFile-deleteFile", "recoverFile-pathName", "recoverFile-fileName-before", "recoverFile-fileName-after",
    "recoverFile-status", "recoverFile-status-before", "recoverFile-status-recovering",
    "recoverFile-status-completed", "recoverFile-status-incompleted", "recoverFile-status-stopped",
    "recoverFile-perform-recovery", "recoverFile-result-internalError", "recoverFile-result-inaccessibleMedia",
    "recoverFile-result-lockFailed", "recoverFile-result-abnormalDrive",
    "volumeDuplicate-title", "volumeDuplicate-confirm-msg", "volumeDuplicate-srcSelect-msg",
    "volumeDuplicate-srcSelect-chk", "volumeDuplicate-srcSelect-referenced", "volumeDuplicate-srcSelect-dupVolUnil",
    "volumeDuplicate-srcSelect-dupFolder", "volumeDuplicate-srcSelect-fileDialogMsg", "volumeDuplicate-dstSelect-msg",
    "volumeDuplicate-dstSelect-selJEX", "volumeDuplicate-dstSelect-restrictDiscSpan",
    "volumeDuplicate-dstSelect-restrictSpan-caption", "volumeDuplicate-dstSelect-selAnother",
    "volumeDuplicate-dstDirSelect-c", "volumeDuplicate-dstDirSelect-d", "volumeDuplicate-dstDirSelect-e",
    "volumeDuplicate-unableVolume", "volumeDuplicate-writeErrorPolicy-msg",
    "volumeDuplicate-writeErrorPolicy-terminate", "volumeDuplicate-writeErrorPolicy-rewrite",
    "volumeDuplicate-progress-msg", "volumeDuplicate-stopConfirm-msg", "volumeDuplicate-stopping-msg",
    "volumeDuplicate-stopping-restart", "volumeDuplicate-stopping-quit", "volumeDuplicate-injectAnotherCartridge-msg",
    "volumeDuplicate-injectAnotherCartridgeReadOnlyError-msg", "volumeDuplicate-completed-srcToDest",
    "volumeDuplicate-completed-srcToTmp", "volumeDuplicate-completed-cancel",
    "volumeDuplicate-completed-cancelConfirm", "volumeDuplicate-completed-deletingTmp",
    "volumeDuplicate-completed-delTmp", "volumeDuplicate-sameMediaConfirm-msg",
    "volumeDuplicate-sameMediaConfirm-reselect", "volumeDuplicate-sameMediaConfirm-confirm",
    "volumeDuplicate-formatConfirm-msg", "volumeDuplicate-formatConfirm-format",
    "volumeDuplicate-formatConfirm-backTrack", "volumeDuplicate-formatConfirm-selectDir",
    "volumeDuplicate-formatConfirm-volumeType", "volumeDuplicate-formatConfirm-fileDialogMsg",
    "volumeDuplicate-freeSpaceError-msg", "volumeDuplicate-freeSpaceError-temp-msg",
    "volumeDuplicate-fileNumError-msg", "volumeDuplicate-readOnlyCheck-NG-msg",
    "volumeDuplicate-result-internalError", "volumeDuplicate-result-inaccessibleMedia",
    "volumeDuplicate-result-lockFailed", "volumeDuplicate-result-abnormalDrive", "volumeDuplicate-result-incompleted",
    "volumeDuplicate-result-writeError", "volumeDuplicate-result-accessError", "volumeDuplicate-result-noCartridge",
    "volumeDuplicate-result-falsify",
    "mediaCheck-title", "mediaCheck-confirm-msg", "mediaCheck-continue-msg", "mediaCheck-progress-msg",
    "mediaCheck-stop-msg", "mediaCheck-restart", "mediaCheck-stop", "mediaCheck-result", "mediaCheck-result-ok",
    "mediaCheck-result-asap", "mediaCheck-result-immediately", "mediaCheck-result-internalError",
    "mediaCheck-result-inaccessibleMedia", "mediaCheck-result-lockFailed", "mediaCheck-result-abnormalDrive",
    "mediaCheck-result-incompleted", "mediaCheck-result-noCartridge",
    "cmWriteProtect-title", "cmWriteProtect-confirm-msg", "cmWriteProtect-protect", "cmWriteProtect-releaseProtect",
    "cmWriteProtect-result-internalError", "cmWriteProtect-result-inaccessibleMedia",
    "cmWriteProtect-result-lockFailed", "cmWriteProtect-result-abnormalDrive", "cmWriteProtect-result-driveError",
    "cmWriteProtect-result-unSupportDrive", "cmWriteProtect-result-noCartridge", "cmWriteProtect-result-incompleted",
    "salvage-title", "salvage-btn-label", "salvage-confirm-msg", "salvage-searching-mount",
    "salvage-searching-restart", "salvage-searching-stop", "salvage-searching-back", "salvage-searching-title",
    "salvage-searching-message-searching", "salvage-searching-message-search-completed",
    "salvage-searching-state-searching", "salvage-searching-state-stop", "salvage-searching-state-finished",
    "salvage-searching-unref-files-not-found-msg", "salvage-searching-mount-msg", "salvage-searching-deteInfo",
    "salvage-searching-index", "salvage-mountSelect-msg", "salvage-mountSelect-writable",
    "salvage-mountSelect-recover", "salvage-mountSelect-duplicate", "salvage-writable-msg", "salvage-closing-msg",
    "salvage-confirmCancel-msg", "salvage-anotherHandle-writable", "salvage-anotherHandle-cancel",
    "salvage-anotherHandle-readOnly", "salvage-anotherHandle-close", "salvage-salvage-failed-reinject",
    "salvage-result-completed", "salvage-result-internalError", "salvage-result-inaccessibleMedia",
    "salvage-result-readError", "salvage-result-lockFailed", "salvage-result-abnormalDrive",
    "salvage-result-unSupportDrive", "salvage-result-unSupportMeida", "salvage-result-noCartridge",
    "salvage-result-abnormalMount", "salvage-result-incompleted", "salvage-result-filerecover-completed",
    "salvage-result-filerecover-incompleted",
    "drive-info-title", "drive-info-modelName-title", "drive-info-serialNumber-title", "drive-info-fwCurrent-title",
    "drive-info-alarmCode-title", "drive-info-code-title", "drive-info-details-title", "drive-info-fwUpdateTo",
    "drive-info-unit-hours", "drive-info-unit-times", "drive-info-afpreset-button",
    "media-info-title", "media-info-mediaSerialNumber-title", "media-info-mediumType-title",
    "media-info-volumeType-title", "media-info-mountStatus", "media-info-writeProtectReasonFlags-title",
    "media-info-mediaCapacity-title", "media-info-freeSpace-title", "media-info-numberOfDirectories-title",
    "media-info-numberOfFiles-title", "media-info-writeResources-title", "media-info-formatCount-title",
    "media-info-rewriteCount-title", "media-info-mediaCheckResult-title", "media-info-mediaCheckDate-title",
    "media-info-dateLastWritten-title", "media-info-unit-bytes", "media-info-writeResources-empty",
    "media-info-writeResources-few", "media-info-writeResources-full", "media-info-mediaCheckResult-ok",
    "media-info-mediaCheckResult-asap", "media-info-mediaCheckResult-immediately",
    "vendor-title",
    "productName-title",
    "mount-status-detail-noError", "mount-status-detail-driver-error", "mount-status-detail-drive-error",
    "mount-status-detail-system-guard", "mount-status-detail-unformat", "mount-status-detail-media-unsupport",
    "mount-status-detail-media-error", "mount-status-detail-volume-unsupport", "mount-status-detail-volume-error",
    "mount-status-detail-volume-inconsistency-unrecoverable", "mount-status-detail-volume-inconsistency",
    "mount-status-noError", "mount-status-driver-error", "mount-status-drive-error", "mount-status-system-guard",
    "mount-status-unformat", "mount-status-media-unsupport", "mount-status-media-error",
    "mount-status-volume-unsupport", "mount-status-volume-error", "mount-status-volume-inconsistency",
    "mount-status-unmounting",
    "writeOperation-detail-cartridgeMemory-broken", "writeOperation-detail-cartridgeSetting-protect",
    "writeOperation-detail-cartridgeMemory-protect", "writeOperation-detail-drive-error",
    "writeOperation-detail-drive-unsupported", "writeOperation-detail-media-defect",
    "writeOperation-detail-media-unsupported", "writeOperation-detail-finalize-completed",
    "writeOperation-detail-rollback", "writeOperation-detail-userSetting", "writeOperation-detail-media-worm-out",
    "writeOperation-detail-media-insufficient", "writeOperation-detail-driver-restrict",
    "writeOperation-detail-driver-restrict-temporary", "writeOperation-cartridgeMemory-broken",
    "writeOperation-cartridgeSetting-protect", "writeOperation-cartridgeMemory-protect", "writeOperation-drive-error",
    "writeOperation-drive-unsupported", "writeOperation-media-defect", "writeOperation-media-unsupported",
    "writeOperation-finalize-completed", "writeOperation-rollback", "writeOperation-userSetting",
    "writeOperation-media-worm-out", "writeOperation-driver-restrict", "writeOperation-driver-restrict-temporary",
    "writeOperation-enabled",
    "alarm-code-cartridge-insert-cycle", "alarm-code-cartridge-insert-unsupported-disc",
    "alarm-code-cartridge-insert-unreadable-disc", "alarm-code-cartridge-insert-correspond-disc",
    "alarm-code-cartridge-insert-unsupportedFormat-disc", "alarm-code-cartridge-insert-unsupportedFormat-memory",
    "alarm-code-cartridge-insert-inccessible-memory", "alarm-code-operation-detectedError-discArea",
    "alarm-code-operation-inaccessible-cartridgeMemory", "alarm-code-operation-unsupportedFormat-cartridgeMemory",
    "alarm-code-operation-simultaneousAccess", "alarm-code-sensor-drive-abnormal-temperature",
    "alarm-code-sensor-drive-risen-temperature", "alarm-code-sensor-drive-risen-temperature-callservice",
    "alarm-code-sensor-drive-notSetHorizontally-setting", "alarm-code-sensor-drive-notSetHorizontally-setting-offOn",
    "alarm-code-sensor-drive-detected-machanicalControl", "alarm-code-20-117",
    "alarm-code-sensor-drive-inaccessible-disc", "alarm-code-sensor-drive-unbleWrite-disc",
    "alarm-code-sensor-drive-inccessible-disc", "alarm-code-test-ok-alarm", "alarm-code-firmware-update",
    "alarm-code-air-filter-replace", "alarm-code-operation-disk-crack", "alarm-code-cartridge-disk-crack",
    "alarm-code-physical-format-restored", "alarm-code-serial-number-mismatch-detected",
    "alarm-code-mount-error-occurred", "alarm-code-read-error-occurred", "alarm-code-write-error-occurred",
    "alarm-code-6D-002", "alarm-code-21-102", "alarm-code-02-605", "alarm-code-91-556",
    "confirm-check",
    "system-check-execute", "system-check-about-systemcheck", "system-check-result-noproblem",
    "system-check-result-problem", "system-check-result-usb30", "system-check-result-numdrive",
    "system-check-result-firmware", "system-check-result-nohotfix", "system-check-result-processor",
    "system-check-result-memory", "system-check-result-availability", "system-check-result-autoplay",
    "system-check-result-sleep", "system-check-result-autoupdate", "system-check-result-osversion",
    "system-check-nodrives",
    "afpreset-dialog-title", "afpreset-text", "afpreset-disclaim-radio-agree", "afpreset-disclaim-radio-disagree",
    "afpreset-warning-cartridge-injected", "afpreset-resetting-now", "afpreset-result-completed",
    "afpreset-result-incompleted",
    "file-cache-change-dialog-title", "file-cache-change-referenced", "file-cache-change-message",
    "file-cache-change-input-label", "file-cache-change-warning-a-notlocal", "file-cache-change-warning-b-filesystem",
    "file-cache-change-warning-c-capacity", "file-cache-change-error-a-nonwritable",
    "file-cache-change-error-b-anyerror",
};

// googletest builds a new fixture object for each test, so no test meets a root or a shell that
// another one has used. Both members are ready before a test body starts: root by its default
// initialisation, shell by the constructor body. The tests then ask that one shell for texts
// through getEnMessage.
class EnMessages : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the temporary root already exists when the
  // shell is created. If creating the shell throws, the finished root is still destroyed, and the
  // test body does not run.
  EnMessages() {
    // An array and not a string literal, because argv needs a writable char* and C++ does not
    // convert a literal to that. Being static, it outlives the constructor, so a pointer to it
    // that the shell might keep stays valid for the whole test. It is set up once and shared by
    // the fixtures of all tests in the process.
    static char word[] = "tool";
    // Laid out as main receives it: the program's word first and a null pointer after the last
    // word, so that argv[argc] is null. It is static for the same reason as word; a local array
    // would be gone as soon as the constructor returned.
    static char* argv[] = {word, nullptr};
    // The count 1 covers word alone and leaves out the closing null pointer. A word added to argv
    // needs this number raised with it, otherwise the shell is not told of it.
    shell = std::make_unique<JEXShell>(1, argv, false);
  }
  // Must stay declared above shell. Members are built in the order of declaration and destroyed in
  // reverse, so the root is there before the shell is created and is removed after the shell has
  // gone.
  jex::testing::TempRoot root;
  // Held by pointer because the shell can be built only after word and argv are set up in the
  // constructor body; a plain member would have to be built before that body starts. The pointer
  // frees the shell at the end of the test.
  std::unique_ptr<JEXShell> shell;
};

// The check goes one way, from kKeys to the catalogue: a key that is listed here and has no text
// fails, while a catalogue entry missing from kKeys goes unnoticed. A new key therefore has to be
// added to the table by hand to be covered.
TEST_F(EnMessages, EveryKeyHasAText) {
  // Guards the table itself. A set drops repeated names, so a key typed twice in place of another
  // brings the size down from 449 to 448 and fails, as does a line lost in an edit. A repeat added
  // on top of the full list leaves the set at 449 and passes. Whoever adds or removes a key must
  // change the number too.
  EXPECT_EQ(std::set<std::string>(kKeys.begin(), kKeys.end()).size(), 449u);
  // An unknown key gives an empty text and no error, so emptiness is the sign of a key that is
  // misspelt or absent; an entry present with an empty text would look the same. EXPECT lets the
  // loop run on after a failure, so one run names all the keys without a text, each through the
  // streamed key.
  for (const auto& key : kKeys) EXPECT_FALSE(shell->getEnMessage(key).empty()) << key;
}

// Where the previous test asks only that a text exists, this one compares a sample character by
// character. getEnMessage is expected to return the raw template: "drive-info-fwUpdateTo" gives
// "update to %s" with the %s still in it, so filling in the value is left to the caller. Line
// breaks stay as they are stored, as <br>, <br/> or a newline depending on the text, and are not
// brought to one form.
TEST_F(EnMessages, TextsAreExactWithTheirPlaceholdersAndMarkup) {
  // A plain aggregate, filled by position: the key comes first and the text second. Swapping the
  // two fields would still compile, since both have the same type, and would then look up texts as
  // if they were keys.
  struct Case {
    // The exact name under which the text is stored. Some rows carry unusual spellings on purpose
    // of the lookup, such as "log-talbe-type" and "setting-setDefalut"; a corrected spelling here
    // would be an unknown key and give an empty text.
    const char* key;
    // The whole expected text and not a part of it, so blanks count. "Error Code : " ends in a
    // blank, and the firmwareUpdate row has one before its newline; an editor or formatter that
    // trims them breaks the comparison.
    const char* text;
  };
  // Long texts are split over several literals, which the compiler joins with nothing between
  // them. The blank that ends "roll-back points " is therefore needed, or the text would read
  // "pointscannot". In the rollback-confirm-msg row the apostrophe of "can’t" is the curved
  // character and not the ASCII one, so the encoding of this source has to match that of the
  // catalogue.
  const Case cases[] = {
      {"drive-info-fwUpdateTo", "update to %s"},
      {"salvage-searching-mount-msg", "%s unreferenced files are found."},
      {"system-check-result-problem", "Confirm the following %s points."},
      {"format-confirm-backTrack-msg",
       "Do you want to format the media, and restore the capacity of the media?<br>Once deleted, roll-back points "
       "cannot be restored. <br>It takes about %s minutes."},
      {"system-check-nodrives",
       "Drives are disconnected.\nTry again performing system-check after connecting all the drives to use."},
      {"rollback-confirm-msg",
       "Are you sure you want to roll-back?<br/>You may need time to roll-back. And you can’t access a file on "
       "the volume."},
      {"writeOperation-detail-rollback",
       "It is not possible to write because the roll-back has been running on the media."},
      {"writeOperation-driver-restrict-temporary", "Restricted (Changing volume condition)"},
      {"alarm-code-cartridge-insert-inccessible-memory",
       "Inaccessible to the cartridge memory.\nReinject the cartridge."},
      {"firmwareUpdate-result-unSupportDrive",
       "This is not an Lumivault Drive. \nThis software cannot handle this drive."},
      {"rollback-result-unSupportMeida", "Unsupported media may be injected;<br>Check the cartridge."},
      {"log-talbe-type", "Type"},
      {"setting-setDefalut", "Default"},
      {"specific-task-error", "Error Code : "},
  };
  // getEnMessage returns a string object, so == compares contents and not addresses. EXPECT goes
  // on to the next row after a mismatch, and the streamed key tells which row it was, which
  // matters because several texts begin alike.
  for (const auto& c : cases) EXPECT_EQ(shell->getEnMessage(c.key), c.text) << c.key;
}

// Together the keys show that a lookup needs the whole key and nothing more. "afpreset-disclaim"
// and "log-" are beginnings of listed keys, so a search by prefix would wrongly find something;
// "main-window-help-notFound" starts with the listed "main-window-help", so a search that fell
// back to a shorter key would as well. The result has to be an empty text and not an exception,
// which would end the test at the first key. EveryKeyHasAText depends on this behaviour when it
// takes an empty text for a missing entry.
TEST_F(EnMessages, UnknownKeysGiveAnEmptyText) {
  // Keys of the web pages that are not in the catalogue, other letter cases,
  // blanks and the empty key.
  for (const char* key : {"afpreset-disclaim", "main-window-help-notFound", "Media-info-mountStatus",
                          "media-info-mountStatus ", " log-title", "log-", ""})
    EXPECT_EQ(shell->getEnMessage(key), "") << key;
}

}  // namespace
