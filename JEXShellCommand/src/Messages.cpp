// The console programs' bilingual texts, and the English texts keyed by
// library result codes.
#include <unistd.h>

#include <boost/format.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "JEXShell.h"
#include "ShellInternal.h"

// Rows 0-60: Japanese, then English.
const JEXShell::StringRow JEXShell::strTable[JEXShell::kStringCount] = {
    {static_cast<JEXShell::StringId>(0), {"フォーマットを開始します",
                                           "Format is started."}},
    {static_cast<JEXShell::StringId>(1), {"ボリュームラベルの変更を開始します",
                                           "Changing the volume label is started."}},
    {static_cast<JEXShell::StringId>(2), {"ファイナライズを開始します",
                                           "Finalize is started."}},
    {static_cast<JEXShell::StringId>(3), {"メディアはフォーマットされました",
                                           "Medium formatted successfully."}},
    {static_cast<JEXShell::StringId>(4), {"ボリュームラベルを変更しました",
                                           "The volume label was changed."}},
    {static_cast<JEXShell::StringId>(5), {"メディアはファイナライズされました",
                                           "Medium finalized successfully."}},
    {static_cast<JEXShell::StringId>(6), {"\r実行中...(%3d%%)",
                                           "\rExecuting...(%3d%%)"}},
    {static_cast<JEXShell::StringId>(7), {"\r実行中...[100%]",
                                           "\rExecuting...[100%]"}},
    {static_cast<JEXShell::StringId>(8), {"使い方: mkfs.jexudf -f [-L ラベル] [-r ボリュームタイプ] デバイス",
                                           "Usage: mkfs.jexudf -f [-L label] [-r volume type] device"}},
    {static_cast<JEXShell::StringId>(9), {"使い方: jexudf.label -L ラベル デバイス",
                                           "Usage: jexudf.label -L label device"}},
    {static_cast<JEXShell::StringId>(10), {"使い方: jexudf.finalize デバイス",
                                           "Usage: jexudf.finalize device"}},
    {static_cast<JEXShell::StringId>(11), {"mkfs.jexudf: ラベル: 指定したラベルが規定文字数を超えている、または禁則文字を使用しています",
                                           "mkfs.jexudf: label: The specified label is over the number of regulation characters, or is using the prohibition character."}},
    {static_cast<JEXShell::StringId>(12), {"mkfs.jexudf: ボリュームタイプ: 容量回復オプションに0: PARITY ON(Max：60000 Files)、1: PARITY OFF(Max：240000 Files)以外は指定できません",
                                           "mkfs.jexudf: volume type: It cannot be specified as capacity restore option other than 0: PARITY ON(Max：60000 Files) or 1: PARITY OFF(Max：240000 Files)."}},
    {static_cast<JEXShell::StringId>(13), {"jexudf.label: ラベル: 指定したラベルが規定文字数を超えている、または禁則文字を使用しています",
                                           "jexudf.label: label: The specified label is over the number of regulation characters, or is using the prohibition character."}},
    {static_cast<JEXShell::StringId>(14), {"メディア容量を回復する\n ボリュームタイプ: PARITY ON(Max:60000 files)",
                                           "Restore the capacity of the media.\n Volume Type: PARITY ON(Max:60000 files)"}},
    {static_cast<JEXShell::StringId>(15), {"メディア容量を回復する\n ボリュームタイプ: PARITY OFF(Max:240000 files)",
                                           "Restore the capacity of the media.\n Volume Type: PARITY OFF(Max:240000 files)"}},
    {static_cast<JEXShell::StringId>(16), {"mkfs.jexudf: デバイス: ボリュームがマウントされています",
                                           "mkfs.jexudf: device: The volume is mounted."}},
    {static_cast<JEXShell::StringId>(17), {"mkfs.jexudf: このボリュームで不整合が発生しています",
                                           "mkfs.jexudf: Some inconsistency happened in the volume."}},
    {static_cast<JEXShell::StringId>(18), {"mkfs.jexudf: メディアはファイナライズ済みのため、書き込みができません",
                                           "mkfs.jexudf: It is not possible to write because the media has been finalized."}},
    {static_cast<JEXShell::StringId>(19), {"mkfs.jexudf: メディアがロールバック中のため、書き込みができません",
                                           "mkfs.jexudf: It is not possible to write because the roll-back has been running on the media."}},
    {static_cast<JEXShell::StringId>(20), {"mkfs.jexudf: 記録禁止になっています。",
                                           "mkfs.jexudf: Recording is inhibited."}},
    {static_cast<JEXShell::StringId>(21), {"mkfs.jexudf: WRITE-ONCEメディアに対して容量回復オプションは適用きません",
                                           "mkfs.jexudf: Capacity restore option cannot be applied to the WRITE-ONCE media."}},
    {static_cast<JEXShell::StringId>(22), {"mkfs.jexudf: デバイス: Lumivault Driveのデバイスファイルを指定してください",
                                           "mkfs.jexudf: device: Please specify a device file of Lumivault Drive."}},
    {static_cast<JEXShell::StringId>(23), {"mkfs.jexudf: カートリッジが挿入されていません\n             カートリッジを挿入してください",
                                           "mkfs.jexudf: No cartridge is injected.\n             Inject a cartridge."}},
    {static_cast<JEXShell::StringId>(24), {"mkfs.jexudf: フォーマットをすることができません\n             エラーが発生したため、フォーマットが中断されました\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Formatting incompleted.\n             Formatting is discontinued due to an error.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(25), {"mkfs.jexudf: 記録禁止になっています。\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Recording is inhibited.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(26), {"mkfs.jexudf: 処理中に内部エラーが発生しました\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: An internal error occurred during processing.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(27), {"mkfs.jexudf: メディアへのアクセスができません\n             メディアが破損している、または、ディスクの管理領域が正しく書き込まれていません\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Inaccessible to the media.\n             The media may be damaged, or the management area of the disc is not written correctly.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(28), {"mkfs.jexudf: フォーマットをすることができません\n             ドライブが正しく接続されていること、およびドライブに電源が入っていることを確認してください\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Formatting incompleted.\n             Check that the drive is connected properly, and is turned on.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(29), {"mkfs.jexudf: カートリッジを再挿入して、もう一度フォーマットを実行してください\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Reinject the cartridge, and then try again formatting.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(30), {"mkfs.jexudf: 想定外のエラーが発生しました\n             エラーコード: 0x%08X",
                                           "mkfs.jexudf: Unknown error occurred.\n             Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(31), {"jexudf.label: デバイス: ボリュームがマウントされています",
                                           "jexudf.label: device: The volume is mounted."}},
    {static_cast<JEXShell::StringId>(32), {"jexudf.label: このボリュームで不整合が発生しています",
                                           "jexudf.label: Some inconsistency happened in the volume."}},
    {static_cast<JEXShell::StringId>(33), {"jexudf.label: メディアがロールバック中のため、書き込みができません",
                                           "jexudf.label: It is not possible to write because the roll-back has been running on the media."}},
    {static_cast<JEXShell::StringId>(34), {"jexudf.label: 記録禁止になっています",
                                           "jexudf.label: Recording is inhibited."}},
    {static_cast<JEXShell::StringId>(35), {"jexudf.label: デバイス: Lumivault Driveのデバイスファイルを指定して下さい",
                                           "jexudf.label: device: Please specify a device file of Lumivault Drive."}},
    {static_cast<JEXShell::StringId>(36), {"jexudf.label: カートリッジが挿入されていません\n              カートリッジを挿入してください",
                                           "jexudf.label: No cartridge is injected.\n              Inject a cartridge."}},
    {static_cast<JEXShell::StringId>(37), {"jexudf.label: 正常にボリュームがマウントさせていません",
                                           "jexudf.label: The volume is not mounted normally."}},
    {static_cast<JEXShell::StringId>(38), {"jexudf.label: ボリュームにアクセスできません",
                                           "jexudf.label: It is not possible to access the volume."}},
    {static_cast<JEXShell::StringId>(39), {"jexudf.label: ボリュームラベルを変更できません\n              エラーコード: 0x%08X",
                                           "jexudf.label: A volume label cannot be changed.\n              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(40), {"jexudf.label: 処理中に内部エラーが発生しました\n              エラーコード: 0x%08X",
                                           "jexudf.label: An internal error occurred during processing.\n              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(41), {"jexudf.label: メディアへのアクセスができません\n              メディアが破損している、または、ディスクの管理領域が正しく書き込まれていません\n              エラーコード: 0x%08X",
                                           "jexudf.label: Inaccessible to the media.\n              The media may be damaged, or the management area of the disc is not written correctly.\n              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(42), {"jexudf.label: ボリュームラベルを変更することができません\n              ドライブが正しく接続されていること、およびドライブに電源が入っていることを確認してください\n              エラーコード: 0x%08X",
                                           "jexudf.label: The volume label cannot be changed.\n              Check that the drive is connected properly, and is turned on.\n              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(43), {"jexudf.label: 想定外のエラーが発生しました\n              エラーコード: 0x%08X",
                                           "jexudf.label: Unknown error occurred.\n              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(44), {"jexudf.finalize: デバイス: ボリュームがマウントされています",
                                           "jexudf.finalize: device: The volume is mounted."}},
    {static_cast<JEXShell::StringId>(45), {"jexudf.finalize: REWRITABLEメディアにファイナライズは実行できません",
                                           "jexudf.finalize: Finalization cannot be performed to a REWRITABLE media."}},
    {static_cast<JEXShell::StringId>(46), {"jexudf.finalize: このボリュームで不整合が発生しています",
                                           "jexudf.finalize: Some inconsistency happened in the volume."}},
    {static_cast<JEXShell::StringId>(47), {"jexudf.finalize: メディアがロールバック中のため、書き込みができません",
                                           "jexudf.finalize: It is not possible to write because the roll-back has been running on the media."}},
    {static_cast<JEXShell::StringId>(48), {"jexudf.finalize: 記録禁止になっています",
                                           "jexudf.finalize: Recording is inhibited."}},
    {static_cast<JEXShell::StringId>(49), {"jexudf.finalize: デバイス: Lumivault Driveのデバイスファイルを指定して下さい",
                                           "jexudf.finalize: device: Please specify a device file of Lumivault Drive."}},
    {static_cast<JEXShell::StringId>(50), {"jexudf.finalize: カートリッジが挿入されていません\n                 カートリッジを挿入してください",
                                           "jexudf.finalize: No cartridge is injected.\n                 Inject a cartridge."}},
    {static_cast<JEXShell::StringId>(51), {"jexudf.finalize: 正常にボリュームがマウントさせていません",
                                           "jexudf.finalize: The volume is not mounted normally."}},
    {static_cast<JEXShell::StringId>(52), {"jexudf.finalize: ボリュームにアクセスできません",
                                           "jexudf.finalize: It is not possible to access the volume."}},
    {static_cast<JEXShell::StringId>(53), {"jexudf.finalize: 記録禁止になっています\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Recording is inhibited.\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(54), {"jexudf.finalize: 処理中に内部エラーが発生しました\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: An internal error occurred during processing.\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(55), {"jexudf.finalize: メディアへのアクセスができません\n                 メディアが破損している、または、ディスクの管理領域が正しく書き込まれていません\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Inaccessible to the media.\n                 The media may be damaged, or the management area of the disc is not written correctly.\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(56), {"jexudf.finalize: メディアへのアクセスができません\n                 カートリッジを再挿入して、もう一度ファイナライズを実行してください\n\t              エラーコード: 0x%08X",
                                           "jexudf.finalize: Inaccessible to the media.\n                 Reinject the cartridge, and then try again finalizing.\n\t              Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(57), {"jexudf.finalize: メディアへのアクセスができません\n                 カートリッジを再挿入して、もう一度ファイナライズを実行してください\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Inaccessible to the media.\n                 Reinject the cartridge, and then try again finalizing.\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(58), {"jexudf.finalize: ファイナライズをすることができません\n                 ドライブが正しく接続されていること、およびドライブに電源が入っていることを確認してください\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Finalizing incompleted.\n                 Check that the drive is connected properly, and is turned on.\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(59), {"jexudf.finalize: カートリッジを再挿入して、もう一度ファイナライズを実行してください\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Reinject the cartridge, and then try again finalizing\n                 Error code: 0x%08X"}},
    {static_cast<JEXShell::StringId>(60), {"jexudf.finalize: 想定外のエラーが発生しました\n                 エラーコード: 0x%08X",
                                           "jexudf.finalize: Unknown error occurred.\n                 Error code: 0x%08X"}},
};

// Looks the id up in messages, not in strTable itself, so a row is found only if that map holds
// its id. The language is picked on each call, and the pointer stays owned by the class: one path
// returns a string literal, so callers must never free the result or write through it.
const char* JEXShell::getMessage(StringId id) const {
  const auto it = messages.find(id);
  if (it == messages.end()) {
    // The cast gives %u the unsigned argument it needs, since id is an enum. The logged number
    // equals the row number in strTable: a failed lookup of row 24 logs StringID=24.
    SHELL_LOG(2, L"unknown StringID=%u", static_cast<unsigned>(id));
    // An unknown id yields an empty string and not null, because the value overload of
    // printMessage runs strlen on the result and would crash on a null pointer.
    return "";
  }
  // Both languages sit in the same entry, so japanese can pick either without a second lookup. A
  // translated row must keep the same conversions in both texts, because the caller passes the
  // same value whichever text comes back.
  return japanese ? it->second.japanese : it->second.english;
}

// For rows that need no value. The text is handed on without any formatting here, so a row holding
// %08X or %3d would go out with its conversion unfilled; those rows belong to the overload that
// takes a value. Row 7, with its bare percent sign in [100%], belongs here, since snprintf would
// read "%]" as a broken conversion.
void JEXShell::printMessage(StringId id) {
  // Held to the end of the method, so testing the spinner flag, clearing it and writing the
  // message form one step for every thread that takes the same lock. The mutex is recursive, so a
  // thread that already owns it can call in without blocking itself.
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  if (spinnerActive) {
    // An empty output goes out ahead of the message when a spinner is marked active, which keeps
    // the two apart. This must come before the message is written, not after it.
    stdOutput("");
    // Clearing the flag while the lock is held makes the separating output happen once per spinner
    // run; a second message straight afterwards goes out without it.
    spinnerActive = false;
  }
  stdOutput(getMessage(id));
}

// For rows with one conversion, such as the error codes in rows 24 to 30 or the percentage in row
// 6. Exactly one value is passed to snprintf, so a row used here must not contain a second
// conversion, which would read an argument that was never supplied. The spinner handling matches
// the overload without a value.
template <typename T>
void JEXShell::printMessage(StringId id, T value) {
  // Taken before the lookup and the formatting as well as the output, so the spinner flag cannot
  // change between its test and the moment the finished text is written.
  std::lock_guard<std::recursive_mutex> hold(jexshell::outputLock());
  if (spinnerActive) {
    stdOutput("");
    spinnerActive = false;
  }
  // An unknown id gives an empty format here, so the code below still runs: the buffer is 64
  // bytes, snprintf writes only the terminator, and an empty string is output while the value is
  // dropped.
  const char* format = getMessage(id);
  // The extra 64 bytes cover the growth of the one conversion plus the terminating zero, which
  // strlen does not count. The English row 6 is 20 characters long, so it gets 84 bytes. A 32-bit
  // value needs at most 8 hex or 11 decimal characters, well inside that margin. A row with a %s
  // or a large field width would need a new calculation.
  std::vector<char> text(std::strlen(format) + 64);
  // The cast fixes the argument type that snprintf sees whatever T is, so a wider T would lose its
  // high bits. With 7, row 6 gives "(  7%)": %3d pads to three places and %% becomes one percent
  // sign. With 0x00220002, %08X gives 00220002, keeping the leading zeros. Passing text.size()
  // bounds the write, and snprintf would cut a longer text and still terminate it.
  std::snprintf(text.data(), text.size(), format, static_cast<unsigned>(value));
  stdOutput(text.data());
}
// The template body lives in this source file, so other source files can link only against
// instantiations made here. A call whose argument deduces another type, such as a plain int, needs
// its own line like this one or a cast at the call.
template void JEXShell::printMessage<unsigned int>(StringId, unsigned int);

// Matches the whole 32-bit code, since the low half alone is ambiguous: 0x01000001, 0x03000001 and
// 0x05000001 all end in 0001 but have three different texts. The text is English whatever japanese
// says.
std::string JEXShell::getErrorReason(uint32_t result) {
  switch (result) {
    case 0x00220002: return "The drive is unsupported.";
    case 0x00220003: return "No cartridge is injected.";
    case 0x01000001: return "The media cannot be formatted.";
    // These three codes differ only in their top byte and share one text through fall-through, so
    // the reason alone does not tell which of them occurred.
    case 0x01000002:
    case 0x03000002:
    case 0x05000002: return "The volume is corrupted.";
    case 0x03000001: return "The media cannot be finalized.";
    case 0x05000001: return "Unable to perform the roll-back.";
    case 0x05000003: return "The media is unsupported.";
    // Zero and every unlisted code end up here. Callers must treat an empty string as "no reason
    // known"; duplicateErrorLog, for one, inserts it as it is.
    default: return std::string();
  }
}

// Formats in two steps: the inner format turns the number into eight upper-case hex digits, and
// %1% in the outer one inserts that string unchanged. 0x0600FFFF gives "(Error Code: 0x0600FFFF)",
// and zero is not special here: it gives "(Error Code: 0x00000000)".
std::string JEXShell::getErrorCodeMessage(uint32_t result) {
  return (boost::format("(Error Code: 0x%1%)") % (boost::format("%08X") % result).str()).str();
}

// Builds a two-line text with no line break at its end. For 0x00220002 the second line is "(Error
// Code: 0x00220002)". It does not consult getErrorReason, so codes with a known reason get the
// same general wording; a caller wanting the reason must ask for it separately.
std::string JEXShell::getUnexpectedErrorMessage(uint32_t result) {
  // Zero counts as no error, so the result is empty and a caller can test for that before
  // printing.
  if (result == 0) return std::string();
  return "Unexpected error occurred.\n" + getErrorCodeMessage(result);
}

// Writes one operation log entry for a duplication that did not complete. Zero is not filtered
// out, unlike in getUnexpectedErrorMessage, and would be logged as a failure, so call this only
// once an error is known.
void JEXShell::duplicateErrorLog(uint32_t result) {
  // This one code is logged as a duplication that was quit, with 6 as the first argument instead
  // of 7 and without device or reason. The early return keeps it from also being logged as a
  // failure.
  if (result == 0x0600FFFF) {
    SHELL_OPLOG(6, L"Quitted duplicating the volume.");
    return;
  }
  // Index 2 exists only when commands holds at least three entries. With fewer, the device is left
  // empty and the failure is still logged, rather than reading past the end.
  const std::string device = commands.size() > 2 ? commands[2] : std::string();
  // Each %ls needs a wide string, hence the conversion of device and reason. The arguments must
  // stay in the order of the format: device, process text, error text, reason. For 0x00220003 the
  // entry ends in ":No cartridge is injected."; for an unlisted code nothing follows the colon.
  // The c_str() pointers belong to temporaries that die with the full expression, so they must not
  // be kept for later use.
  SHELL_OPLOG(7, L"%ls Volume duplication failed. %ls %ls:%ls", jexshell::wide(device).c_str(),
              jexshell::processText().c_str(), jexshell::errorText(result).c_str(),
              jexshell::wide(getErrorReason(result)).c_str());
}
