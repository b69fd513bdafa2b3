// Paths of the recording format's folder layout on a volume: a "KLIPS" root
// with clip, edit-list and component folders named by five-character ids,
// and the relative layout folders. Stateless; wide strings, "/" delimited.
#pragma once

#include <cstdint>
#include <string>

namespace ZORMCORE {
namespace PATH {

// Switching either value takes more than an edit here: the implementation writes "/" literally in
// the SAM paths and in its searches.
constexpr wchar_t SYSTEM_PATH_DELIMITER = L'/';
constexpr wchar_t DEFAULT_PATH_DELIMITER = L'/';

// Path text.
std::wstring forceSystemPathDelimiter(const std::wstring& path);
std::wstring forceDefaultPathDelimiter(const std::wstring& path);
// Gives an empty string for "/", so test for that before using the result as a folder.
std::wstring removeTrailingPathDelimiter(const std::wstring& path);
std::wstring getExtension(const std::wstring& path);
// Also drops trailing slashes, even when the path has no extension.
std::wstring removeExtension(const std::wstring& path);
// Keeps the last component, not the folder: "/Clip/C0001.MXF" gives "C0001.MXF".
std::wstring removePath(const std::wstring& path);

// Tests.
bool isClipDirectory(const std::wstring& name);
// Takes a bare folder name; a path such as "/Edit" doesn't match.
bool isEditDirectory(const std::wstring& name);
bool isComponentDirectory(const std::wstring& name);
bool isSubDirectory(const std::wstring& name);
bool isGeneralDirectory(const std::wstring& name);
bool isUserdataDirectory(const std::wstring& name);
// Compares the bare file name exactly, upper case included; use removePath first on a full path.
bool isAliasListFile(const std::wstring& name);
bool isZarorUrifileFile(const std::wstring& name);
bool isSystemProfileFile(const std::wstring& name);
bool isClipId(const std::wstring& id);
bool isEditlistId(const std::wstring& id);
bool isComponentId(const std::wstring& id);
// Checks form only, not whether such a clip, edit list or component exists.
bool isCanonical(const std::wstring& id);
// The exact opposite of isCanonical, so an empty string counts as arbitrary.
bool isArbitrary(const std::wstring& id);
// The extension tests ignore letter case: "a.mxf" and "a.MXF" both pass.
bool isMXFExtension(const std::wstring& path);
bool isXMLExtension(const std::wstring& path);
bool isSMILExtension(const std::wstring& path);
bool isKLVExtension(const std::wstring& path);
// An empty result means no canonical id was found, so check for it before building a path.
std::wstring getIDFromCanonicalPath(const std::wstring& path);

// Absolute paths under a volume root.
std::wstring SAMKlipsPath(const std::wstring& root);
// These folders sit directly under the root, beside KLIPS: "/vol/General", or "/vol/Dummies" when
// dummy is true.
std::wstring SAMGeneralPath(bool dummy, const std::wstring& root);
// `file` is a layout path that includes its "/General/" prefix, not a bare name.
std::wstring SAMGeneralFilePath(bool dummy, const std::wstring& root, const std::wstring& file);
std::wstring SAMClprPath(const std::wstring& root);
std::wstring SAMEdtrPath(const std::wstring& root);
std::wstring SAMCmptrPath(const std::wstring& root);
std::wstring SAMUserPath(const std::wstring& root);
// The UserData folder inside KLIPS, which SAMUserdataPath builds on; SAMUserPath gives the one
// directly under the root.
std::wstring SAMUserRealPath(const std::wstring& root);
// `file` must carry its "/UserData/" prefix, since ten characters are cut from its front
// unchecked.
std::wstring SAMUserdataPath(const std::wstring& root, const std::wstring& file);
// An id folder holds the files that belong to it, and their names repeat the id:
// "/vol/KLIPS/CLPR/C0001/C0001V01.MXF".
std::wstring SAMClipDirPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMEditDirPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMComponentDirPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMIndexPath(const std::wstring& root);
std::wstring SAMIndexBupPath(const std::wstring& root);
std::wstring SAMAliasListPath(const std::wstring& root);
std::wstring SAMDiscinfoPath(const std::wstring& root);
std::wstring SAMDiscMetaPath(const std::wstring& root);
std::wstring SAMVideoPath(const std::wstring& root, const std::wstring& clip);
std::wstring SAMSubStreamPath(const std::wstring& root, const std::wstring& clip);
std::wstring SAMPictPtrPath(const std::wstring& root, const std::wstring& clip);
// `channel` is zero-based and should lie in 0 to 98, as the name has room for 01 to 99.
std::wstring SAMAudioPath(const std::wstring& root, const std::wstring& clip, int channel);
// Serves clips and edit lists alike; the first letter of the id picks the folder, as for the two
// functions below.
std::wstring SAMNRTMetaPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMKlvMetaPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMRTMetaPath(const std::wstring& root, const std::wstring& id);
std::wstring SAMEditlistPath(const std::wstring& root, const std::wstring& edit);
// Component files live in their own CMPTR folder and end in A01, like a clip's first audio file.
std::wstring SAMComponentPath(const std::wstring& root, const std::wstring& component);
// Only joins the two texts: "." and ".." aren't resolved, and an empty relative part returns the
// base unchanged.
std::wstring SAMFullPath(const std::wstring& base, const std::wstring& relative);
// stat of the path (as UTF-8); false for an empty path or a failed stat.
bool SAMFileExists(const std::wstring& path, int64_t& size, bool& isDirectory);
// For callers that need just the answer; the other overload also reports size and kind.
bool SAMFileExists(const std::wstring& path);

// Relative layout paths; the delimiter must be "/".
std::wstring FAMClipDirPath(wchar_t delimiter = DEFAULT_PATH_DELIMITER);
// Starts with a slash although it is relative to the volume; SAMFullPath can attach it to a root
// without doubling the slash.
std::wstring FAMEditDirPath(wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMComponentDirPath(wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMSubDirPath(wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMGeneralDirPath(wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMClipPath(const std::wstring& clip, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMClipNRTMetaPath(const std::wstring& clip, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMClipKlvMetaPath(const std::wstring& clip, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMSubStreamPath(const std::wstring& clip, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
// The stem shared by an edit list's files, "/Edit/E0001", without suffix or extension.
std::wstring FAMEditlistRelatives(const std::wstring& edit, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMEditlistNRTMetaPath(const std::wstring& edit, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
// The file name depends on whether `edit` is canonical, so pass the id alone, without suffix or
// extension.
std::wstring FAMEditlistPath(const std::wstring& edit, wchar_t delimiter = DEFAULT_PATH_DELIMITER);
std::wstring FAMComponentPath(const std::wstring& component, wchar_t delimiter = DEFAULT_PATH_DELIMITER);

}  // namespace PATH
}  // namespace ZORMCORE

namespace util {
// Upper-cases in place with the current locale.
void toupper(std::wstring& text);
}  // namespace util
