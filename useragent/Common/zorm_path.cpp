/*
 * Builds and examines path strings for two layouts of the same recordings. The SAM functions give
 * absolute paths below a volume root, mostly inside its KLIPS folder, while the FAM functions give
 * short paths that start at a layout folder such as "/Clip". Longer paths are composed from the
 * folder functions, so a folder name changed in one of those moves everything below it. Ids are
 * inserted as given, without validation; callers that need a well-formed one test it with
 * isCanonical first. Only SAMFileExists touches the file system.
 */
#include "zorm_path.h"

#include <sys/stat.h>

#include <cwctype>

#include "ua_assert.h"
#include "win_shims.h"

namespace util {
// Maps character by character, so the length never changes. The outer cast is needed because
// towupper works on wint_t.
void toupper(std::wstring& text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}
}  // namespace util

namespace ZORMCORE {
namespace PATH {

namespace {

const std::wstring kSlash = L"/";

// Adds a slash only when the last character isn't one, so "/vol" and "/vol/" lead to the same
// paths. An empty path becomes "/", which makes an empty root mean the file system root.
std::wstring withDelimiter(const std::wstring& path) {
  if (!path.empty() && path.back() == L'/') return path;
  return path + kSlash;
}

// Takes its argument by value, so the caller's string stays unchanged while the copy is
// upper-cased.
std::wstring upper(std::wstring text) {
  util::toupper(text);
  return text;
}

// Accepts ASCII digits only, whatever the locale, since ids are made of these.
bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Both constants are "/" at present, so that is the one delimiter that passes.
void checkDelimiter(wchar_t delimiter_) {
  UA_ASSERT((DEFAULT_PATH_DELIMITER == delimiter_) || (SYSTEM_PATH_DELIMITER == delimiter_));
}

// The result starts with the delimiter and has none at the end: "Clip" gives "/Clip". Callers add
// the next delimiter themselves.
std::wstring fam(const wchar_t* folder, wchar_t delimiter) {
  checkDelimiter(delimiter);
  return std::wstring(1, delimiter) + folder;
}

// The size test comes first because substr throws when the start lies beyond the end. Text no
// longer than the skipped prefix gives an empty string.
std::wstring tail(const std::wstring& text, size_t skip) { return text.size() > skip ? text.substr(skip) : std::wstring(); }

}  // namespace

// Both delimiters are "/", so there is nothing to convert and the path comes back as it is.
std::wstring forceSystemPathDelimiter(const std::wstring& path) { return path; }
std::wstring forceDefaultPathDelimiter(const std::wstring& path) { return path; }

// Removes all trailing slashes, not just one: "/a//" gives "/a". A path made only of slashes, the
// root included, becomes empty, which SAMFullPath relies on when it joins.
std::wstring removeTrailingPathDelimiter(const std::wstring& path) {
  const size_t end = path.find_last_not_of(L'/');
  return end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
}

// The dot is part of the result, which is why the extension tests compare with ".MXF" and the
// like. Trailing slashes go first, so "a.mxf/" gives ".mxf"; without a dot the result is empty.
std::wstring getExtension(const std::wstring& path) {
  const std::wstring p = removeTrailingPathDelimiter(path);
  const size_t dot = p.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : p.substr(dot);
}

std::wstring removeExtension(const std::wstring& path) {
  const std::wstring p = removeTrailingPathDelimiter(path);
  const size_t dot = p.rfind(L'.');
  return dot == std::wstring::npos ? p : p.substr(0, dot);
}

// Trailing slashes are dropped before the search, so "/Clip/C0001/" gives "C0001" and not an empty
// name.
std::wstring removePath(const std::wstring& path) {
  const std::wstring p = removeTrailingPathDelimiter(path);
  const size_t slash = p.rfind(L'/');
  return slash == std::wstring::npos ? path : p.substr(slash + 1);
}

bool isClipDirectory(const std::wstring& name) { return name == L"Clip"; }
bool isEditDirectory(const std::wstring& name) { return name == L"Edit"; }
bool isComponentDirectory(const std::wstring& name) { return name == L"Component"; }
bool isSubDirectory(const std::wstring& name) { return name == L"Sub"; }
// The General and UserData folders match in any letter case, while the folder tests above need the
// exact spelling.
bool isGeneralDirectory(const std::wstring& name) { return upper(name) == L"GENERAL"; }
bool isUserdataDirectory(const std::wstring& name) { return upper(name) == L"USERDATA"; }
bool isAliasListFile(const std::wstring& name) { return name == L"ALIAS.XML"; }
bool isZarorUrifileFile(const std::wstring& name) { return name == L"MEDIAIDX.XML"; }
bool isSystemProfileFile(const std::wstring& name) { return name == L"SYSPRO.XML"; }
// Looks at the first letter only, so "Clip7" passes too; isCanonical is the strict test.
bool isClipId(const std::wstring& id) { return !id.empty() && id[0] == L'C'; }
bool isEditlistId(const std::wstring& id) { return !id.empty() && id[0] == L'E'; }
bool isComponentId(const std::wstring& id) { return !id.empty() && id[0] == L'P'; }

// Accepts C, E or P followed by four digits that aren't all zero: "C0001" passes, "C0000" and
// "C001" don't. The length test must stay first, as the indexing below relies on it.
bool isCanonical(const std::wstring& id) {
  if (id.size() != 5) return false;
  if (id[0] != L'C' && id[0] != L'E' && id[0] != L'P') return false;
  bool nonzero = false;
  for (size_t i = 1; i < 5; ++i) {
    if (!isDigit(id[i])) return false;
    if (id[i] != L'0') nonzero = true;
  }
  return nonzero;
}

bool isArbitrary(const std::wstring& id) { return !isCanonical(id); }
bool isMXFExtension(const std::wstring& path) { return upper(getExtension(path)) == L".MXF"; }
bool isXMLExtension(const std::wstring& path) { return upper(getExtension(path)) == L".XML"; }
bool isSMILExtension(const std::wstring& path) { return upper(getExtension(path)) == L".SMI"; }
bool isKLVExtension(const std::wstring& path) { return upper(getExtension(path)) == L".KLV"; }

// Takes the first five characters of the last path component: "/Clip/C0001M01.XML" gives "C0001".
// A name that doesn't start with a canonical id gives an empty string.
std::wstring getIDFromCanonicalPath(const std::wstring& path) {
  const std::wstring name = removePath(path);
  if (name.size() <= 4) return std::wstring();
  const std::wstring id = name.substr(0, 5);
  return isCanonical(id) ? id : std::wstring();
}

std::wstring SAMKlipsPath(const std::wstring& root) { return withDelimiter(root) + L"KLIPS"; }
std::wstring SAMGeneralPath(bool dummy, const std::wstring& root) {
  return withDelimiter(root) + (dummy ? L"Dummies" : L"General");
}
// Skips nine characters, the length of "/General/", so "/General/a.bin" becomes "a.bin" under the
// General or Dummies folder. The prefix is cut by length without being compared. An empty file
// gives the folder itself.
std::wstring SAMGeneralFilePath(bool dummy, const std::wstring& root, const std::wstring& file) {
  const std::wstring base = SAMGeneralPath(dummy, root);
  return file.empty() ? base : base + kSlash + tail(file, 9);
}
std::wstring SAMClprPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/CLPR"; }
std::wstring SAMEdtrPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/EDTR"; }
std::wstring SAMCmptrPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/CMPTR"; }
std::wstring SAMUserPath(const std::wstring& root) { return withDelimiter(root) + L"UserData"; }
std::wstring SAMUserRealPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/UserData"; }
// Skips ten characters, the length of "/UserData/": "/UserData/x.txt" under "/vol" gives
// "/vol/KLIPS/UserData/x.txt".
std::wstring SAMUserdataPath(const std::wstring& root, const std::wstring& file) {
  return SAMUserRealPath(root) + kSlash + tail(file, 10);
}
std::wstring SAMClipDirPath(const std::wstring& root, const std::wstring& id) { return SAMClprPath(root) + kSlash + id; }
std::wstring SAMEditDirPath(const std::wstring& root, const std::wstring& id) { return SAMEdtrPath(root) + kSlash + id; }
std::wstring SAMComponentDirPath(const std::wstring& root, const std::wstring& id) {
  return SAMCmptrPath(root) + kSlash + id;
}
std::wstring SAMIndexPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/INDEX.XML"; }
std::wstring SAMIndexBupPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/INDEX.BUP"; }
std::wstring SAMAliasListPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/ALIAS.XML"; }
std::wstring SAMDiscinfoPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/DISCINFO.XML"; }
std::wstring SAMDiscMetaPath(const std::wstring& root) { return SAMKlipsPath(root) + L"/DISCMETA.XML"; }
std::wstring SAMVideoPath(const std::wstring& root, const std::wstring& clip) {
  return SAMClipDirPath(root, clip) + kSlash + clip + L"V01.MXF";
}
std::wstring SAMSubStreamPath(const std::wstring& root, const std::wstring& clip) {
  return SAMClipDirPath(root, clip) + kSlash + clip + L"S01.MXF";
}
std::wstring SAMPictPtrPath(const std::wstring& root, const std::wstring& clip) {
  return SAMClipDirPath(root, clip) + kSlash + clip + L"I01.PPN";
}
// Channels count from 0 but file names from 1: channel 0 gives "A01", channel 9 gives "A10".
// Adding 10 before the second remainder keeps each character a digit even for a negative number.
// Just two digits are kept, so channel 99 gives "A00".
std::wstring SAMAudioPath(const std::wstring& root, const std::wstring& clip, int channel) {
  const int n = channel + 1;
  const wchar_t digits[] = {static_cast<wchar_t>(L'0' + ((n / 10) % 10 + 10) % 10),
                            static_cast<wchar_t>(L'0' + (n % 10 + 10) % 10), L'\0'};
  return SAMClipDirPath(root, clip) + kSlash + clip + L"A" + digits + L".MXF";
}

namespace {
// Ids that start with C go to the clip folder; everything else, component ids included, goes to
// the edit-list folder.
std::wstring idFolder(const std::wstring& root, const std::wstring& id) {
  return isClipId(id) ? SAMClipDirPath(root, id) : SAMEditDirPath(root, id);
}
}  // namespace

std::wstring SAMNRTMetaPath(const std::wstring& root, const std::wstring& id) {
  return idFolder(root, id) + kSlash + id + L"M01.XML";
}
std::wstring SAMKlvMetaPath(const std::wstring& root, const std::wstring& id) {
  return idFolder(root, id) + kSlash + id + L"M02.KLV";
}
std::wstring SAMRTMetaPath(const std::wstring& root, const std::wstring& id) {
  return idFolder(root, id) + kSlash + id + L"R01.BIM";
}
std::wstring SAMEditlistPath(const std::wstring& root, const std::wstring& edit) {
  return SAMEditDirPath(root, edit) + kSlash + edit + L"E01.SMI";
}
std::wstring SAMComponentPath(const std::wstring& root, const std::wstring& component) {
  return SAMComponentDirPath(root, component) + kSlash + component + L"A01.MXF";
}

// Joins with exactly one slash at the seam: "/vol/" and "/a" give "/vol/a", as do "/vol" and "a".
// An empty base counts as "/"; stripping it to nothing before a relative part with its own slash
// avoids "//a".
std::wstring SAMFullPath(const std::wstring& base, const std::wstring& relative) {
  std::wstring b = base.empty() ? kSlash : base;
  if (relative.empty()) return b;
  if (relative[0] == L'/') return removeTrailingPathDelimiter(b) + relative;
  return withDelimiter(b) + relative;
}

// The outputs are written only on success, so a caller that reads them after false sees its own
// earlier values.
bool SAMFileExists(const std::wstring& path, int64_t& size, bool& isDirectory) {
  if (path.empty()) return false;
  struct stat st;
  if (StatPath(xercesc_x::w2c(path).c_str(), &st) != 0) return false;
  size = st.st_size;
  isDirectory = S_ISDIR(st.st_mode);
  return true;
}

// The size and directory flag are thrown away, so a directory counts as existing too.
bool SAMFileExists(const std::wstring& path) {
  int64_t size = 0;
  bool dir = false;
  return SAMFileExists(path, size, dir);
}

std::wstring FAMClipDirPath(wchar_t d) { return fam(L"Clip", d); }
std::wstring FAMEditDirPath(wchar_t d) { return fam(L"Edit", d); }
std::wstring FAMComponentDirPath(wchar_t d) { return fam(L"Component", d); }
std::wstring FAMSubDirPath(wchar_t d) { return fam(L"Sub", d); }
std::wstring FAMGeneralDirPath(wchar_t d) { return fam(L"General", d); }
// Here the clip's main file has no suffix, "/Clip/C0001.MXF", whereas SAMVideoPath puts V01 after
// the id.
std::wstring FAMClipPath(const std::wstring& clip, wchar_t d) { return FAMClipDirPath(d) + d + clip + L".MXF"; }
std::wstring FAMClipNRTMetaPath(const std::wstring& clip, wchar_t d) {
  return FAMClipDirPath(d) + d + clip + L"M01.XML";
}
std::wstring FAMClipKlvMetaPath(const std::wstring& clip, wchar_t d) {
  return FAMClipDirPath(d) + d + clip + L"M02.KLV";
}
std::wstring FAMSubStreamPath(const std::wstring& clip, wchar_t d) { return FAMSubDirPath(d) + d + clip + L"S01.MXF"; }
std::wstring FAMEditlistRelatives(const std::wstring& edit, wchar_t d) { return FAMEditDirPath(d) + d + edit; }
std::wstring FAMEditlistNRTMetaPath(const std::wstring& edit, wchar_t d) {
  return FAMEditDirPath(d) + d + edit + L"M01.XML";
}
// A canonical id gets the E01 suffix and any other name is used bare: "E0001" gives
// "/Edit/E0001E01.SMI" and "MyEdit" gives "/Edit/MyEdit.SMI".
std::wstring FAMEditlistPath(const std::wstring& edit, wchar_t d) {
  return FAMEditDirPath(d) + d + edit + (isCanonical(edit) ? L"E01" : L"") + L".SMI";
}
std::wstring FAMComponentPath(const std::wstring& component, wchar_t d) {
  return FAMComponentDirPath(d) + d + component + L".MXF";
}

}  // namespace PATH
}  // namespace ZORMCORE
