// Paths of the recording format's folder layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "jex/testing/temp_root.h"
#include "win_shims.h"
#include "zorm_path.h"

namespace {

using namespace ZORMCORE::PATH;

// Checks the functions that recognise ids, take paths apart and build the folder layout, nearly
// all as pure text work without a file system. The SAM builders take a root and give absolute
// paths, while the FAM builders give paths such as "/Clip/C0001.MXF" without one. In both, the
// form of the id decides the name that comes out. Only the last case looks at real files.
TEST(ZormPathTest, CanonicalIds) {
  for (const wchar_t* id : {L"C0001", L"E9999", L"P0420"}) EXPECT_TRUE(isCanonical(id)) << id;
  // A canonical id is C, E or P followed by exactly four digits that are not all zero. These fail
  // by number, letter, length or digit, and whatever is not canonical counts as arbitrary.
  for (const wchar_t* id : {L"C0000", L"X0001", L"C001", L"C00a1", L"C00001", L""}) {
    EXPECT_FALSE(isCanonical(id)) << id;
    EXPECT_TRUE(isArbitrary(id)) << id;
  }
  // The kind is read from the first letter alone, so a clip id need not be canonical.
  EXPECT_TRUE(isClipId(L"Cxyz"));
  EXPECT_TRUE(isEditlistId(L"E"));
  EXPECT_TRUE(isComponentId(L"P1"));
  EXPECT_FALSE(isClipId(L""));
}

TEST(ZormPathTest, PathText) {
  EXPECT_EQ(getIDFromCanonicalPath(L"/a/KLIPS/CLPR/C0001/C0001V01.MXF"), L"C0001");
  // A path without a canonical id gives an empty string, not its last component.
  EXPECT_EQ(getIDFromCanonicalPath(L"/a/b/MyClip.MXF"), L"");
  EXPECT_EQ(getIDFromCanonicalPath(L"/a/C001"), L"");
  EXPECT_EQ(removePath(L"/a/b/"), L"b");
  EXPECT_EQ(removePath(L"plain"), L"plain");
  // Every trailing delimiter goes, so a path made only of delimiters becomes empty and not "/".
  EXPECT_EQ(removeTrailingPathDelimiter(L"///"), L"");
  EXPECT_EQ(removeTrailingPathDelimiter(L"/a//"), L"/a");
  // The dot is looked for in the whole text, so one in a folder name counts as well.
  EXPECT_EQ(getExtension(L"a.b/c"), L".b/c");
  EXPECT_EQ(getExtension(L"/x/y"), L"");
  EXPECT_EQ(removeExtension(L"/x/clip.mxf"), L"/x/clip");
  EXPECT_EQ(removeExtension(L"/x/clip/"), L"/x/clip");
  // Case does not matter for extensions, but the whole extension has to match: ".XMLX" is not XML.
  EXPECT_TRUE(isMXFExtension(L"/x/a.mxf"));
  EXPECT_TRUE(isSMILExtension(L"e.SMI"));
  EXPECT_FALSE(isXMLExtension(L"e.XMLX"));
  EXPECT_TRUE(isGeneralDirectory(L"general"));
  EXPECT_TRUE(isUserdataDirectory(L"USERDATA"));
  EXPECT_FALSE(isClipDirectory(L"clip"));
  EXPECT_TRUE(isZarorUrifileFile(L"MEDIAIDX.XML"));
}

TEST(ZormPathTest, FullPaths) {
  // The join has exactly one delimiter, whether root and relative part bring two or none.
  EXPECT_EQ(SAMFullPath(L"/vol/", L"/x"), L"/vol/x");
  EXPECT_EQ(SAMFullPath(L"/vol", L"x"), L"/vol/x");
  // Two empty parts give the root folder, but an empty relative part adds no delimiter to a root
  // that has text.
  EXPECT_EQ(SAMFullPath(L"", L""), L"/");
  EXPECT_EQ(SAMFullPath(L"/vol", L""), L"/vol");
}

TEST(ZormPathTest, AbsoluteLayout) {
  EXPECT_EQ(SAMKlipsPath(L"/v"), L"/v/KLIPS");
  EXPECT_EQ(SAMKlipsPath(L"/v/"), L"/v/KLIPS");
  EXPECT_EQ(SAMKlipsPath(L""), L"/KLIPS");
  EXPECT_EQ(SAMGeneralPath(true, L"/v"), L"/v/Dummies");
  EXPECT_EQ(SAMGeneralFilePath(false, L"/v", L"/General/a/b"), L"/v/General/a/b");
  EXPECT_EQ(SAMGeneralFilePath(false, L"/v", L""), L"/v/General");
  EXPECT_EQ(SAMUserdataPath(L"/v", L"/UserData/f.txt"), L"/v/KLIPS/UserData/f.txt");
  EXPECT_EQ(SAMUserPath(L"/v"), L"/v/UserData");
  EXPECT_EQ(SAMVideoPath(L"/v", L"C0001"), L"/v/KLIPS/CLPR/C0001/C0001V01.MXF");
  // The index counts from 0 and the number in the name from 1, so index 9 gives A10. Index 99
  // would need the number 100, which two digits cannot hold, and comes out as A00.
  EXPECT_EQ(SAMAudioPath(L"/v", L"C0001", 0), L"/v/KLIPS/CLPR/C0001/C0001A01.MXF");
  EXPECT_EQ(SAMAudioPath(L"/v", L"C0001", 9), L"/v/KLIPS/CLPR/C0001/C0001A10.MXF");
  EXPECT_EQ(SAMAudioPath(L"/v", L"C0001", 99), L"/v/KLIPS/CLPR/C0001/C0001A00.MXF");
  EXPECT_EQ(SAMNRTMetaPath(L"/v", L"C0002"), L"/v/KLIPS/CLPR/C0002/C0002M01.XML");
  // The letter of the id picks the folder: C leads to CLPR, E to EDTR.
  EXPECT_EQ(SAMNRTMetaPath(L"/v", L"E0002"), L"/v/KLIPS/EDTR/E0002/E0002M01.XML");
  EXPECT_EQ(SAMEditlistPath(L"/v", L"E0003"), L"/v/KLIPS/EDTR/E0003/E0003E01.SMI");
  EXPECT_EQ(SAMComponentPath(L"/v", L"P0001"), L"/v/KLIPS/CMPTR/P0001/P0001A01.MXF");
  EXPECT_EQ(SAMDiscMetaPath(L"/v"), L"/v/KLIPS/DISCMETA.XML");
}

TEST(ZormPathTest, RelativeLayout) {
  EXPECT_EQ(FAMEditlistPath(L"E0001"), L"/Edit/E0001E01.SMI");
  // A canonical id gets the "E01" suffix, an arbitrary one only the extension.
  EXPECT_EQ(FAMEditlistPath(L"myedit"), L"/Edit/myedit.SMI");
  EXPECT_EQ(FAMClipPath(L"C0001"), L"/Clip/C0001.MXF");
  EXPECT_EQ(FAMSubStreamPath(L"C0001"), L"/Sub/C0001S01.MXF");
  EXPECT_EQ(FAMEditlistRelatives(L"E0001"), L"/Edit/E0001");
  EXPECT_THROW(FAMClipDirPath(L'\\'), std::logic_error);
}

TEST(ZormPathTest, FileExistence) {
  jex::testing::TempRoot root;
  const auto f = root.path() / "f";
  std::ofstream(f) << "12345";
  int64_t size = 0;
  // Starts as true, so the check after the call on a plain file proves that the flag was written.
  bool dir = true;
  EXPECT_TRUE(SAMFileExists(xercesc_x::c2w(f.string()), size, dir));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(dir);
  EXPECT_TRUE(SAMFileExists(xercesc_x::c2w(root.path().string()), size, dir));
  EXPECT_TRUE(dir);
  EXPECT_FALSE(SAMFileExists(L""));
  EXPECT_FALSE(SAMFileExists(xercesc_x::c2w((root.path() / "none").string())));
}

}  // namespace
