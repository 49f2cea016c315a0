/*
 * wideCommandWinTest.cpp --
 *
 *    On Windows (and under Wine) only: a session command naming a folder
 *    that the ANSI code page cannot spell really runs there. cmd.exe writes
 *    a file into the folder 日本, which would not exist as "C:\??".
 */

#include "logicFixture.h"

/* After the boundary's header, whose constants its macros would replace. */
#include <windows.h>

namespace {

const wchar_t kFolder[] = L"C:\\\u65E5\u672C";
const std::u16string kFolder16 = u"C:\\\u65E5\u672C";

const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";

std::wstring InFolder(const wchar_t *file) {
   return std::wstring(kFolder) + L"\\" + file;
}

/*
 * The file's first line once cmd.exe has written it whole, polled for up
 * to a minute; "(none)" when it never comes.
 */
std::string FirstLine(const std::wstring &path) {
   const ULONGLONG deadline = GetTickCount64() + 60000;
   for (;;) {
      HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
         char buffer[256];
         DWORD read = 0;
         BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr);
         CloseHandle(file);
         std::string text(buffer, ok ? read : 0);
         size_t end = text.find("\r\n");
         if (end != std::string::npos) {
            return text.substr(0, end);
         }
      }
      if (GetTickCount64() > deadline) {
         return "(none)";
      }
      Sleep(20);
   }
}

/* Removes the folder and what the commands wrote into it, waiting for cmd.exe to let go. */
void RemoveFolder() {
   const ULONGLONG deadline = GetTickCount64() + 10000;
   for (const wchar_t *file : {L"created.txt", L"deleted.txt"}) {
      std::wstring path = InFolder(file);
      while (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
             GetLastError() != ERROR_PATH_NOT_FOUND && GetTickCount64() < deadline) {
         Sleep(20);
      }
   }
   RemoveDirectoryW(kFolder);
}

class WideCommandTest : public LogicTest {
 protected:
   void SetUp() override {
      LogicTest::SetUp();
      RemoveFolder();
      ASSERT_TRUE(CreateDirectoryW(kFolder, nullptr))
          << "error " << GetLastError() << " (under Wine: LC_ALL must name a UTF-8 locale)";
   }
   void TearDown() override {
      RemoveFolder();
      LogicTest::TearDown();
   }
};

TEST_F(WideCommandTest, CreateCommandIsPatchedAndWritesIntoTheFolder) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd",
                     testbed::Wide(u"C:\\windows\\system32\\cmd.exe /c echo COM1 > " + kFolder16 +
                                   u"\\created.txt"));
   KnowView();

   EXPECT_TRUE(SBConfigurePort(3));
   EXPECT_TRUE(SBSync(true));

   const std::string shown = "C:\\windows\\system32\\cmd.exe /c echo COM3 > C:\\??\\created.txt";
   EXPECT_THAT(
       TakeLog(),
       ::testing::ElementsAre(
           kHostLine3,
           "Writing '" + shown + "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n",
           "SBSync: invoking '" + shown + "'\n"));
   EXPECT_EQ(FirstLine(InFolder(L"created.txt")), "COM3 ");
}

TEST_F(WideCommandTest, DeleteCommandWritesIntoTheFolder) {
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd",
                     testbed::Wide(u"C:\\windows\\system32\\cmd.exe /c echo gone > " + kFolder16 +
                                   u"\\deleted.txt"));
   KnowView();

   EXPECT_TRUE(SBSync(false));

   EXPECT_THAT(TakeLog(), ::testing::ElementsAre("SBSync: invoking 'C:\\windows\\system32\\cmd.exe "
                                                 "/c echo gone > C:\\??\\deleted.txt'\n"));
   EXPECT_EQ(FirstLine(InFolder(L"deleted.txt")), "gone ");
}

}  // namespace
