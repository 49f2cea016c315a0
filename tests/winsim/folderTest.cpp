/*
 * folderTest.cpp --
 *
 *    The machine kept in a folder: its files as they are read and written,
 *    files that cannot be parsed (named by line, never overwritten, the
 *    operations failing), changes made by other processes, processes
 *    working on one folder at once, and processes killed in mid-save.
 */

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "machineTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests that expect Start to succeed list this path under [programs] in machine.ini first, in the
// same spelling.
const char kNet[] = "C:\\Windows\\system32\\net.exe";
// Ends in one line feed, without the blank line an export puts after it. A test that compares
// written text adds that "\n" itself, while a file that is just to be read may go without it, as
// in ChangesOfOtherWritersAreSeen.
const std::string kHeader = "Windows Registry Editor Version 5.00\n";

// Gives every test a directory of its own under /tmp and removes it afterwards. The simulated
// machine is state of the whole process, chosen with UseFolder or UseMemory, so a test usually
// writes its files first and then calls Use(). Calling Use() a second time chooses the folder
// afresh, which is how tests see what another process would find there.
class FolderTest : public ::testing::Test {
 protected:
   void SetUp() override {
      // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
      // array and not a pointer to a literal. The directory it makes has mode 0700.
      char pattern[] = "/tmp/winsimFolderXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
   }

   void TearDown() override {
      // The machine is moved off the folder before the tree is deleted, so the next test does not
      // start with a machine whose directory is gone.
      winsim::UseMemory();
      RemoveTree(dir_);
   }

   // Works depth first, because g_rmdir removes an empty directory alone. A directory that cannot
   // be opened goes straight to g_rmdir, and no result is checked, so a path that does not exist
   // ends quietly.
   static void RemoveTree(const std::string &dir) {
      GDir *listing = g_dir_open(dir.c_str(), 0, nullptr);
      if (listing != nullptr) {
         // g_dir_read_name leaves out "." and "..", so the recursion ends. The string belongs to
         // the listing and lasts until the next read, which is why it is copied into path at once.
         while (const char *name = g_dir_read_name(listing)) {
            std::string path = dir + "/" + name;
            // g_file_test follows symbolic links. The links made by the tests here lead to a
            // regular file or a device, so they reach g_unlink, which removes the link and leaves
            // its target alone.
            if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
               RemoveTree(path);
            } else {
               g_unlink(path.c_str());
            }
         }
         g_dir_close(listing);
      }
      g_rmdir(dir.c_str());
   }

   std::string Path(const std::string &name) const {
      return dir_ + "/" + name;
   }

   bool Exists(const std::string &name) const {
      return g_file_test(Path(name).c_str(), G_FILE_TEST_EXISTS);
   }

   // Answers "<missing>" rather than an empty text when the file cannot be read, so a comparison
   // with "" still tells an empty file from none at all.
   std::string Read(const std::string &name) const {
      gchar *contents = nullptr;
      gsize length = 0;
      if (!g_file_get_contents(Path(name).c_str(), &contents, &length, nullptr)) {
         return "<missing>";
      }
      // Built from the length and not up to a terminator, so a file that holds zero bytes is
      // compared whole.
      std::string text(contents, length);
      g_free(contents);
      return text;
   }

   /* As an editor saving in place would: same file, new content. */
   void WriteInPlace(const std::string &name, const std::string &text) {
      // The stream is flushed and closed by its destructor at the end of the function, so the text
      // is in the file when the test's next statement looks at it.
      std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
      out << text;
   }

   /* As another tool would: a new file renamed over the old one. */
   void Replace(const std::string &name, const std::string &text) {
      // g_file_set_contents renames a temporary file over the target, so the name gets a new
      // inode. ASSERT_TRUE leaves just this function: the failure is recorded, but the calling
      // test goes on.
      ASSERT_TRUE(g_file_set_contents(Path(name).c_str(), text.data(), text.size(), nullptr));
   }

   /* The permission bits of a file of the folder, or -1. */
   int ModeOf(const std::string &name) const {
      // lstat describes a link itself and not its target. The mask keeps the set-id and sticky
      // bits together with the permissions and drops the file type.
      struct stat st;
      return lstat(Path(name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
   }

   // Fails the test with the reported text when the folder is refused. Tests that expect a refusal
   // call UseFolder themselves to compare the error.
   void Use() {
      std::string error;
      ASSERT_TRUE(winsim::UseFolder(dir_, &error)) << error;
   }

   std::string dir_;
};

/* Only a machine in memory is kept whole, and made so again. */
TEST_F(FolderTest, FolderMachineIsNotKeptWholeNorMadeAMemoryOne) {
   // The key is put into a machine in memory first, so that finding it after Use() would mean the
   // snapshot had leaked into the folder's machine.
   winsim::SetValue("SOFTWARE\\Scribant", "Host", winsim::StringValue("COM1"));
   winsim::MachineSnapshot memory = winsim::SnapshotMachine();
   ASSERT_NE(memory, nullptr);
   Use();

   // Each snapshot call refuses in its own way: null, false and null. That registry.reg is still
   // missing afterwards shows that none of them wrote to the folder.
   EXPECT_EQ(winsim::SnapshotMachine(), nullptr);
   EXPECT_FALSE(winsim::RestoreMachine(memory));
   EXPECT_EQ(winsim::ExchangeMachine(memory), nullptr);
   EXPECT_FALSE(winsim::KeyExists("SOFTWARE\\Scribant"));
   EXPECT_FALSE(Exists("registry.reg"));
}

// Goes through the registry calls a Windows program would use, not through winsim::SetValue, so
// opening the key and writing the value can each fail with their own error code.
bool SetDword(const char *path, const std::string &name, uint32_t v) {
   win::HKEY key = nullptr;
   if (win::RegCreateKeyExA(win::LocalMachine(), path, 0, nullptr, 0, win::KEY_WRITE, nullptr, &key,
                            nullptr) != 0) {
      return false;
   }
   bool ok = win::RegSetValueExA(key, name.c_str(), 0, win::REG_DWORD,
                                 reinterpret_cast<const win::BYTE *>(&v), sizeof v) == 0;
   // RegCloseKey stands first in the condition, so the key is closed even when the write failed.
   // With ok first, the short circuit would skip the close and leak the handle.
   return win::RegCloseKey(key) == 0 && ok;
}

// Answers 0xFFFFFFFF for a value that is missing or whose data is not four bytes long, so a check
// against a small number fails without touching an empty optional.
// KilledInMidSaveLeavesEveryFileWhole uses it to tell a value not yet written from step 0.
uint32_t DwordOf(const std::optional<winsim::Value> &value) {
   if (!value || value->data.size() != 4) {
      return 0xFFFFFFFF;
   }
   uint32_t v;
   memcpy(&v, value->data.data(), 4);
   return v;
}

/* --- The files -------------------------------------------------------------------- */

TEST_F(FolderTest, MissingFilesAreAnEmptyMachineAndOnlyChangesAreWritten) {
   std::string dir = dir_ + "/new";
   std::string error;
   ASSERT_TRUE(winsim::CreateFolder(dir, &error)) << error;
   ASSERT_TRUE(winsim::UseFolder(dir, &error)) << error;

   // With no files there, the registry exports as the header and its blank line, and the system
   // settings have their defaults. A missing file is no error.
   EXPECT_EQ(winsim::ExportReg(), kHeader + "\n");
   EXPECT_EQ(winsim::GetSystem().systemDirectory, "C:\\Windows\\system32");
   EXPECT_THAT(winsim::Processes(), IsEmpty());
   EXPECT_NE(win::GetVersion(), 0u);

   // One registry change must write registry.reg alone. The other two files are still absent
   // below, because nothing of theirs changed.
   winsim::SetValue("SOFTWARE\\Scribant", "Lang", testbed::Text("ENU"));

   EXPECT_FALSE(g_file_test((dir + "/machine.ini").c_str(), G_FILE_TEST_EXISTS));
   EXPECT_FALSE(g_file_test((dir + "/processes.log").c_str(), G_FILE_TEST_EXISTS));
   gchar *text = nullptr;
   // Writing one value writes the keys above it too: SOFTWARE gets a section of its own before
   // SOFTWARE\Scribant, and each section ends in a blank line.
   ASSERT_TRUE(g_file_get_contents((dir + "/registry.reg").c_str(), &text, nullptr, nullptr));
   EXPECT_STREQ(text, (kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n\"Lang\"=\"ENU\"\n\n")
                          .c_str());
   g_free(text);
}

/* Only an existing folder is a machine; a new one is made on purpose, private to its owner. */
TEST_F(FolderTest, AMachineFolderMustExistAndIsCreatedOnPurpose) {
   struct {
      std::string dir;
      bool create;
      std::string error; /* of CreateFolder, then of UseFolder */
   } cases[] = {
       {dir_ + "/typo/machien", false, dir_ + "/typo/machien: No such file or directory"},
       {dir_ + "/typo/machien", true, dir_ + "/typo/machien: No such file or directory"},
       {dir_ + "/file", false, dir_ + "/file: Not a directory"},
       {dir_, true, dir_ + ": File exists"},
   };
   // The third row needs a regular file standing where a folder is asked for.
   Replace("file", "");
   for (const auto &c : cases) {
      std::string error;
      if (c.create) {
         EXPECT_FALSE(winsim::CreateFolder(c.dir, &error)) << c.dir;
      } else {
         EXPECT_FALSE(winsim::UseFolder(c.dir, &error)) << c.dir;
      }
      EXPECT_EQ(error, c.error);
   }
   // Neither call may make the missing parent. Creating "typo" on the way would turn a misspelt
   // path into a new and empty machine.
   EXPECT_FALSE(Exists("typo"));

   std::string error;
   ASSERT_TRUE(winsim::CreateFolder(dir_ + "/machine", &error)) << error;
   ASSERT_TRUE(winsim::UseFolder(dir_ + "/machine", &error)) << error;
   winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
   EXPECT_EQ(ModeOf("machine"), 0700);
   EXPECT_EQ(ModeOf("machine/machine.ini"), 0600);
   EXPECT_EQ(ModeOf("machine/machine.lock"), 0600);
}

TEST_F(FolderTest, TheFilesAreTheMachine) {
   // The two bytes are the mark of little-endian UTF-16. Together with the CR LF line ends they
   // make this file unlike the plain one kHeader begins, so both encodings are read somewhere in
   // these tests.
   std::string reg = "\xFF\xFE";
   for (uint8_t b : Utf16(u"Windows Registry Editor Version 5.00\r\n\r\n"
                          u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect]\r\n"
                          u"\"ListenToWTS\"=dword:00000001\r\n")) {
      reg += static_cast<char>(b);
   }
   Replace("registry.reg", reg);
   Replace("machine.ini",
           "# the machine\n"
           "[system]\n"
           "major-version=6\n"
           "ui-langid=absent\n"
           "\n"
           "[devices]\n"
           "COM2=\\Device\\Serial1;\\Device\\Serial0\n"
           "[services]\n"
           "SBAutoConnSvc=stopped\n"
           "[programs]\n"
           "C:\\Windows\\system32\\net.exe=present\n");
   Use();

   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant\\SBAutoConnect", 0,
                                win::KEY_READ, &key),
             0);
   win::DWORD mode = 0;
   win::DWORD size = sizeof mode;
   EXPECT_EQ(win::RegQueryValueExA(key, "ListenToWTS", nullptr, nullptr,
                                   reinterpret_cast<win::BYTE *>(&mode), &size),
             0);
   EXPECT_EQ(mode, 1u);
   win::RegCloseKey(key);
   char target[260];
   // The count covers the whole list: two names of 15 characters, a terminator after each, and one
   // more null to close the list, so 16 + 16 + 1 = 33. The string comparison below stops at the
   // first terminator and so sees the first target of the line.
   EXPECT_EQ(win::QueryDosDeviceA("COM2", target, sizeof target), 33u);
   EXPECT_STREQ(target, "\\Device\\Serial1");
   EXPECT_EQ(win::GetVersion() & 0xFF, 6u);
   // "ui-langid=absent" makes the lookup of the function itself fail, as on a Windows that lacks
   // it, rather than letting the function answer with no language.
   EXPECT_EQ(win::GetProcAddress(win::GetModuleHandleA("KERNEL32.DLL"), "GetUserDefaultUILanguage"),
             nullptr);

   ASSERT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);

   EXPECT_EQ(Read("processes.log"), "net start SBAutoConnSvc\n");
   // net start touches two files: it records its command line in processes.log and changes the
   // service's line here. The line feed that opens the pattern is the end of the COM2 line, so the
   // group is matched at the start of a line.
   EXPECT_THAT(Read("machine.ini"), HasSubstr("\n[services]\nSBAutoConnSvc=running\n"));
   Use(); /* as another process would see it */
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   EXPECT_THAT(winsim::Processes(), ElementsAre("net start SBAutoConnSvc"));
   EXPECT_EQ(winsim::GetSystem().majorVersion, 6);
}

TEST_F(FolderTest, MachineIniAsWritten) {
   Use();
   winsim::System system;
   system.majorVersion = 5;
   system.defaultLangId = 0x0407;
   system.uiLangId.reset();
   system.wow64 = winsim::System::Wow64::Fails;
   system.kernel32Found = false;
   system.scManagerAccess = false;
   // 0xE9 is é in code page 1252, the default here. machine.ini is UTF-8, so the letter must
   // appear there as C3 A9 and come back as the single byte E9 after Use().
   system.applicationDirectory = "C:\\Program Files\\Caf\xe9";
   winsim::SetSystem(system);
   winsim::SetDevice("COM3", {"\\Device\\Serial0", "\\Device\\Old"});
   winsim::SetService("SBAutoConnSvc", win::SERVICE_PAUSE_PENDING);
   winsim::AddProgram(kNet);

   // Where no machine.ini existed, [system] is written out with settings left at their defaults
   // too, such as windows-directory. A file that exists already gains just the keys that changed;
   // MachineIniGainsMissingGroupsAtItsEnd shows that with its single wow64 line.
   EXPECT_EQ(Read("machine.ini"),
             "[system]\n"
             "major-version=5\n"
             "default-langid=0x0407\n"
             "ui-langid=absent\n"
             "wow64=fails\n"
             "kernel32=missing\n"
             "scmanager=denied\n"
             "system-directory=C:\\Windows\\system32\n"
             "windows-directory=C:\\Windows\n"
             "application-directory=C:\\Program Files\\Caf\xc3\xa9\n"
             "current-directory=C:\\Windows\\system32\n"
             "\n"
             "[devices]\n"
             "COM3=\\Device\\Serial0;\\Device\\Old\n"
             "\n"
             "[services]\n"
             "SBAutoConnSvc=pause-pending\n"
             "\n"
             "[programs]\n"
             "C:\\Windows\\system32\\net.exe=present\n");
   Use();
   winsim::System read = winsim::GetSystem();
   EXPECT_EQ(read.majorVersion, 5);
   EXPECT_EQ(read.defaultLangId, 0x0407);
   EXPECT_FALSE(read.uiLangId);
   EXPECT_EQ(read.wow64, winsim::System::Wow64::Fails);
   EXPECT_FALSE(read.kernel32Found);
   EXPECT_FALSE(read.scManagerAccess);
   EXPECT_EQ(read.applicationDirectory, "C:\\Program Files\\Caf\xe9");
   // Asked for in lower case on purpose: service names are matched without regard to case, while
   // the file keeps the spelling it was given.
   EXPECT_EQ(winsim::ServiceState("sbautoconnsvc"), win::SERVICE_PAUSE_PENDING);
}

/* The names of machine.ini are ANSI in the code page it names, wherever it names it. */
TEST_F(FolderTest, MachineIniNamesItsCodePage) {
   /* C:\ソフト\app.exe: ソ is 0x83 0x5C in 932, its second byte a backslash on its own. */
   const std::string program = "C:\\\x83\x5c\x83\x74\x83\x67\\app.exe";
   // [programs] stands before [system], so the program's line is met before the code page is
   // known. Converting names line by line while reading would use the wrong page here.
   const std::string text =
       "[programs]\nC:\\\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\\app.exe=present\n\n"
       "[system]\nansi-code-page=932\n";
   Replace("machine.ini", text);
   Use();

   std::string found;
   // With no application name given, the program has to come from the command line, without its
   // quotes and its argument.
   EXPECT_EQ(winsim::ProgramFor(nullptr, ("\"" + program + "\" /x").c_str(), &found), 0);
   EXPECT_EQ(found, program);
   /* ソ without ".exe", which is added to the name after the last backslash of its own. */
   winsim::AddProgram("C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c.exe");
   // A search byte by byte would take the last 0x5C, the second half of the final character, for a
   // separator and find an empty file name after it.
   EXPECT_EQ(winsim::ProgramFor(nullptr, "C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c /x", &found), 0);
   EXPECT_EQ(found, "C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c.exe");
   // Taken out again so that the file compared further down has its one program line.
   winsim::RemoveProgram("C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c.exe");
   win::CPINFO info;
   ASSERT_TRUE(win::GetCPInfo(win::CP_ACP, &info));
   EXPECT_EQ(info.MaxCharSize, 2u);
   EXPECT_EQ(winsim::GetSystem().ansiCodePage, 932u);
   /* The registry's ANSI calls follow it. */
   ASSERT_TRUE(SetDword("SOFTWARE\\Scribant", "x", 1));
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0, win::KEY_WRITE, &key),
             0);
   // The value's name is the single character 0x83 0x5C, and the size given for the data counts
   // the terminator. Name and data are both converted by page 932, so the value read back holds
   // the wide characters 30BD 30D5 30C8.
   EXPECT_EQ(win::RegSetValueExA(key, "\x83\x5c", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>(program.c_str()),
                                 static_cast<win::DWORD>(program.size() + 1)),
             0);
   win::RegCloseKey(key);
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\Scribant", "\x83\x5c"),
             testbed::Wide(u"C:\\\u30BD\u30D5\u30C8\\app.exe"));

   /* Kept as written when something else changes; written only when not 1252. */
   winsim::System system = winsim::GetSystem();
   system.majorVersion = 6;
   ASSERT_TRUE(winsim::SetSystem(system));
   EXPECT_EQ(Read("machine.ini"),
             "[programs]\nC:\\\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\\app.exe="
             "present\n\n[system]\nansi-code-page=932\nmajor-version=6\n");
   system.ansiCodePage = 1252;
   ASSERT_TRUE(winsim::SetSystem(system));
   EXPECT_THAT(Read("machine.ini"), ::testing::Not(HasSubstr("ansi-code-page")));
   system.ansiCodePage = 437;
   // The same page in machine.ini makes the file unparsable, as the CodePage case of BadIniTest
   // shows, so SetSystem has to refuse it before anything is saved.
   std::string error;
   EXPECT_FALSE(winsim::SetSystem(system, &error));
   EXPECT_EQ(error,
             "unknown code page 437 (known: 1250, 1251, 1252, 1253, 1254, 932, 936, 949, 950)");
}

TEST_F(FolderTest, PathsWithoutADriveAreWrittenTheSameEachRound) {
   /* A colon that follows no drive letter is part of a name, not a drive. */
   Replace("machine.ini", "[programs]\n:a.exe=present\n\\:b.exe=present\n");
   Use();
   winsim::AddProgram(kNet);
   std::string first = Read("machine.ini");
   // The second round starts from what the first one wrote. Removing net.exe and adding it again
   // forces saves that end in the same content, so a path that gained a backslash each time it was
   // read and written would show up as a difference.
   Use();
   winsim::RemoveProgram(kNet);
   winsim::AddProgram(kNet);

   EXPECT_EQ(Read("machine.ini"), first);
   EXPECT_EQ(first,
             "[programs]\n:a.exe=present\n\\:b.exe=present\n" + std::string(kNet) + "=present\n");
   /* Each as the machine names it: removing one by that name removes its line as written. */
   winsim::RemoveProgram("\\:a.exe");
   winsim::RemoveProgram("\\:b.exe");
   EXPECT_EQ(Read("machine.ini"), "[programs]\n" + std::string(kNet) + "=present\n");
}

TEST_F(FolderTest, ProcessesLogKeepsEveryByte) {
   Replace("machine.ini", "[programs]\nC:\\Windows\\system32\\net.exe=present\n");
   Use();
   // A plain line, control characters, backslashes followed by an x, and bytes outside printable
   // ASCII with a backslash at the very end: each stresses another part of the escaping.
   const std::string lines[] = {"net start SBAutoConnSvc", "a\r\nb\tc", "C:\\x86\\tool \\x41",
                                "\xe9\x7f\\"};

   for (const std::string &line : lines) {
      ASSERT_TRUE(Start(kNet, line).ok) << line;
   }

   // CR and LF become \x0d and \x0a, which keeps a process on one line. A backslash is written as
   // \x5c where an x follows, since \x86 would otherwise be read back as one byte; the backslashes
   // before "tool" and at the end of the last line stay as they are.
   EXPECT_EQ(Read("processes.log"),
             "net start SBAutoConnSvc\n"
             "a\\x0d\\x0ab\\x09c\n"
             "C:\\x5cx86\\tool \\x5cx41\n"
             "\\xe9\\x7f\\\n");
   Use();
   EXPECT_THAT(winsim::Processes(), ElementsAre(lines[0], lines[1], lines[2], lines[3]));
}

TEST_F(FolderTest, ChangesOfOtherWritersAreSeen) {
   Use();
   // Makes registry.reg exist with a value the machine already knows, so the replacement that
   // follows has to displace something.
   winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(1));

   Replace("registry.reg", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:00000002\n");
   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 2u);

   // The inode stays the same here, unlike with Replace, and both writes may fall within one tick
   // of the file's time stamps. The added "w" line makes the size differ as well.
   WriteInPlace("registry.reg",
                kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:00000003\n\"w\"=\"\"\n");
   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 3u);

   // Deleting the file empties the registry. The content read last must not live on in memory.
   g_unlink(Path("registry.reg").c_str());
   EXPECT_FALSE(winsim::KeyExists("SOFTWARE\\X"));

   Replace("machine.ini", "[services]\nSBAutoConnSvc=running\n");
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
}

/*
 * machine.ini as GLib reads a key file, however it is spelled: a key given
 * twice has its last value, a group given twice is one, blanks around "="
 * and after a group's brackets and line ends of CR LF are nothing.
 */
struct ReadIniCase {
   // Becomes part of the test's name through the lambda at the instantiation, so it has to be
   // unique in its suite and made of characters googletest accepts there: no blanks, dots or
   // dashes.
   const char *name;
   std::string text;
   // Expected to be 10, the default, where the text sets no version.
   int majorVersion;
   winsim::System::Wow64 wow64;
   const char *com1; /* its newest target, or null when undefined */
   // Empty where the text has no line for SBAutoConnSvc, which is not the same as a stopped
   // service.
   std::optional<win::DWORD> service;
};

class ReadIniTest : public FolderTest, public ::testing::WithParamInterface<ReadIniCase> {};

TEST_P(ReadIniTest, ReadAsGLibReadsIt) {
   const ReadIniCase &c = GetParam();
   Replace("machine.ini", c.text);
   Use();

   winsim::System system = winsim::GetSystem();
   EXPECT_EQ(system.majorVersion, c.majorVersion);
   EXPECT_EQ(system.wow64, c.wow64);
   // Zeroed, so a query that fails leaves an empty text. A successful one fills in a list of
   // targets, of which a comparison as a C string sees the first.
   char target[64] = {};
   win::DWORD length = win::QueryDosDeviceA("COM1", target, sizeof target);
   if (c.com1 == nullptr) {
      EXPECT_EQ(length, 0u);
   } else {
      EXPECT_STREQ(target, c.com1);
   }
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), c.service);
}

// Repeats are settled before values are checked: "wow64=maybe" is no error when "wow64=yes"
// follows. In GroupTwiceIsOne both expected values, 6 and \Device\B, come from the second
// appearance of their group. CrAtTheEndWithoutLineEnd shows that a CR is dropped even with no LF
// after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadIniTest,
    ::testing::Values(
        ReadIniCase{"KeyTwiceHasItsLastValue", "[system]\nmajor-version=5\nmajor-version=7\n", 7,
                    winsim::System::Wow64::No, nullptr, std::nullopt},
        ReadIniCase{"ABadValueGivenAgainIsNotRead", "[system]\nwow64=maybe\nwow64=yes\n", 10,
                    winsim::System::Wow64::Yes, nullptr, std::nullopt},
        ReadIniCase{"GroupTwiceIsOne",
                    "[system]\nmajor-version=5\n[devices]\nCOM1=\\Device\\A\n[system]\n"
                    "major-version=6\n[devices]\nCOM1=\\Device\\B\n",
                    6, winsim::System::Wow64::No, "\\Device\\B", std::nullopt},
        ReadIniCase{"BlanksAndCrLf",
                    "  [system] \t\r\n major-version \t= \t 8 \r\n\r\n[services] \r\n"
                    "SBAutoConnSvc\t=\trunning\r\n",
                    8, winsim::System::Wow64::No, nullptr, win::SERVICE_RUNNING},
        ReadIniCase{"CommentsAndBlankLines",
                    "# machine\n\n[devices]\n  # COM1=\\Device\\Old\nCOM1 = \\Device\\A ; "
                    "\\Device\\B\n\t\n",
                    10, winsim::System::Wow64::No, "\\Device\\A", std::nullopt},
        ReadIniCase{"CrAtTheEndWithoutLineEnd", "[system]\nwow64=absent\r", 10,
                    winsim::System::Wow64::Absent, nullptr, std::nullopt},
        ReadIniCase{"ByteOrderMarkAndNoLineEnd", "\xEF\xBB\xBF[system]\nmajor-version=3", 3,
                    winsim::System::Wow64::No, nullptr, std::nullopt}),
    [](const ::testing::TestParamInfo<ReadIniCase> &info) { return std::string(info.param.name); });

/* --- Files that cannot be parsed --------------------------------------------------- */

struct BadIniCase {
   const char *name;
   std::string text;
   const char *error;
};

class BadIniTest : public FolderTest, public ::testing::WithParamInterface<BadIniCase> {};

TEST_P(BadIniTest, NamedByLineNeverOverwrittenAndOperationsFail) {
   const BadIniCase &c = GetParam();
   Replace("machine.ini", c.text);
   std::string error;

   // A refused folder stays the chosen one. The calls below still work on it and meet the same
   // error, and FolderError keeps its text.
   EXPECT_FALSE(winsim::UseFolder(dir_, &error));

   EXPECT_EQ(error, c.error);
   EXPECT_EQ(winsim::FolderError(), c.error);
   // The broken file shows in each call's own way of failing: a version of 0, a null handle, or an
   // error code from the registry. The first two leave the reason in GetLastError.
   EXPECT_EQ(win::GetVersion(), 0u);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_DATA));
   EXPECT_EQ(win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_DATA));
   win::HKEY key = nullptr;
   /* Opening a key needs [system] for the WOW64 view. */
   EXPECT_EQ(win::RegCreateKeyExA(win::LocalMachine(), "SOFTWARE", 0, nullptr, 0, win::KEY_WRITE,
                                  nullptr, &key, nullptr),
             win::ERROR_BADDB);
   // The results are not looked at, because the file is what counts: it must still hold the text
   // its owner wrote, byte for byte.
   winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
   winsim::AddProgram(kNet);
   EXPECT_EQ(Read("machine.ini"), c.text);
   EXPECT_FALSE(Exists("registry.reg"));
   EXPECT_EQ(winsim::FolderError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadIniTest,
    ::testing::Values(
        BadIniCase{"Wow64", "[system]\n\nwow64=maybe\n",
                   "machine.ini:3: wow64: expected no, yes, fails or absent"},
        BadIniCase{"Version", "[system]\nmajor-version=ten\n",
                   "machine.ini:2: major-version: expected a number from 0 to 255"},
        BadIniCase{"LangId", "[system]\ndefault-langid=0x12345\n",
                   "machine.ini:2: default-langid: expected a hex language id such as 0x0407"},
        BadIniCase{"UnknownKey", "[system]\nmajor-version=10\nminor-version=0\n",
                   "machine.ini:3: minor-version: unknown key"},
        BadIniCase{"UnknownGroup", "[system]\n[sytem]\n", "machine.ini:2: unknown group [sytem]"},
        BadIniCase{"GroupTwiceNamedAtItsFirst", "[system]\n[x]\nmajor-version=1\n[x]\n",
                   "machine.ini:2: unknown group [x]"},
        BadIniCase{"KeyTwiceNamedAtItsLast", "[system]\nwow64=no\n\nwow64=maybe\n",
                   "machine.ini:4: wow64: expected no, yes, fails or absent"},
        BadIniCase{"KeyTwiceInAGroupTwice", "[system]\nwow64=maybe\n[devices]\n[system]\nwow64=x\n",
                   "machine.ini:5: wow64: expected no, yes, fails or absent"},
        BadIniCase{"EncodingIsAKeyOfItsOwn", "[system]\nEncoding=UTF-8\n",
                   "machine.ini:2: Encoding: unknown key"},
        BadIniCase{"ControlCharacterInAGroupName", "[system]\n[de\tvices]\n",
                   "machine.ini:1: Invalid group name: de\tvices"},
        BadIniCase{"ServiceState", "[services]\nSBAutoConnSvc=started\n",
                   "machine.ini:2: SBAutoConnSvc: expected stopped, start-pending, stop-pending, "
                   "running, continue-pending, pause-pending or paused, and ;disabled after it for "
                   "a disabled service"},
        BadIniCase{"ServiceStartNegative", "[system]\nservice-start-ms=-1\n",
                   "machine.ini:2: service-start-ms: expected milliseconds from 0 to 3600000"},
        BadIniCase{"ServiceStartOverAnHour", "[system]\nservice-start-ms=3600001\n",
                   "machine.ini:2: service-start-ms: expected milliseconds from 0 to 3600000"},
        BadIniCase{"RunningAtOfARunningService", "[services]\nSBAutoConnSvc=running;running-at=5\n",
                   "machine.ini:2: SBAutoConnSvc: expected running-at=MILLISECONDS after "
                   "start-pending alone"},
        BadIniCase{"RunningAtNotANumber",
                   "[services]\nSBAutoConnSvc=start-pending;running-at=soon\n",
                   "machine.ini:2: SBAutoConnSvc: expected running-at=MILLISECONDS after "
                   "start-pending alone"},
        BadIniCase{"EmptyTarget", "[devices]\nCOM1=\\Device\\Serial0;\n",
                   "machine.ini:2: COM1: empty target"},
        BadIniCase{"Program", "[programs]\nC:\\x.exe=yes\n",
                   "machine.ini:2: C:\\x.exe: expected 'present'"},
        BadIniCase{"NoEquals", "[system]\njunk\n", "machine.ini:2: expected key=value"},
        BadIniCase{"KeyFirst", "wow64=no\n", "machine.ini:1: key before any [group]"},
        BadIniCase{"Group", "[system\n", "machine.ini:1: expected [group]"},
        BadIniCase{"NotUtf8", "[system]\n\n# \xff\n", "machine.ini:3: not UTF-8"},
        BadIniCase{"CodePage", "[system]\nansi-code-page=437\n",
                   "machine.ini:2: ansi-code-page: unknown code page '437' (known: 1250, 1251, "
                   "1252, 1253, 1254, 932, 936, 949, 950)"},
        BadIniCase{"CodePageName", "[devices]\n[system]\nansi-code-page=cp932\n",
                   "machine.ini:3: ansi-code-page: unknown code page 'cp932' (known: 1250, 1251, "
                   "1252, 1253, 1254, 932, 936, 949, 950)"}),
    [](const ::testing::TestParamInfo<BadIniCase> &info) { return std::string(info.param.name); });

TEST_F(FolderTest, BadRegistryFailsRegistryCallsUntilMended) {
   const std::string bad = kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:xyz\n";
   Replace("registry.reg", bad);
   Replace("machine.ini", "[system]\nwow64=nope\n");
   std::string error;

   EXPECT_FALSE(winsim::UseFolder(dir_, &error));
   // One call reports both files, a line for each with the registry first, so the owner need not
   // mend one to learn about the other.
   EXPECT_EQ(error,
             "registry.reg:4: dword: wants one to eight hex digits\n"
             "machine.ini:2: wow64: expected no, yes, fails or absent");
   // Mends just one of the two. From here on the registry calls must still fail while those that
   // need machine.ini alone work.
   Replace("machine.ini", "[system]\nwow64=no\n");

   win::HKEY key = nullptr;
   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\X", 0, win::KEY_READ, &key),
             win::ERROR_BADDB);
   EXPECT_EQ(win::RegCreateKeyExA(win::LocalMachine(), "SOFTWARE\\Y", 0, nullptr, 0, win::KEY_WRITE,
                                  nullptr, &key, nullptr),
             win::ERROR_BADDB);
   std::string importError;
   EXPECT_FALSE(winsim::ImportReg(kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n", &importError));
   EXPECT_EQ(importError, "registry.reg:4: dword: wants one to eight hex digits");
   // Must save nothing. Writing now would put a nearly empty registry in place of the text its
   // owner still has to mend.
   winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(1));
   EXPECT_EQ(Read("registry.reg"), bad);
   EXPECT_NE(win::GetVersion(), 0u); /* machine.ini is whole */

   // There is no new UseFolder here: the next call has to notice the mended file by itself, read
   // it and clear the error. "dword:7" is a valid short form, as one to eight digits are accepted.
   Replace("registry.reg", kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:7\n");
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\X", 0, win::KEY_READ, &key), 0);
   EXPECT_EQ(winsim::FolderError(), "");
   win::RegCloseKey(key);
}

/* --- What is never replaced or read ------------------------------------------------ */

/* A part file that is no regular file: refused, and left as it stands. */
struct OddFileCase {
   const char *name;
   const char *file;
   // The words expected in the message between the file's path and ", not a regular file".
   const char *kind;
   // Puts the odd file at path and answers false, with errno set, when that fails. The second
   // argument is a regular file for a link to lead to; makers that need none ignore it.
   bool (*make)(const std::string &path, const std::string &outside);
};

class OddFileTest : public FolderTest, public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFileTest, IsRefusedAndLeftAsItStands) {
   const OddFileCase &c = GetParam();
   std::string outside = dir_ + "/outside";
   Replace("outside", kHeader);
   // The machine goes into a subfolder, so the file "outside" lies next to it and not in it. A
   // write through the link would change that file, which is checked at the end.
   ASSERT_EQ(g_mkdir(Path("machine").c_str(), 0700), 0);
   std::string file = Path(std::string("machine/") + c.file);
   ASSERT_TRUE(c.make(file, outside)) << g_strerror(errno);
   // Taken with lstat before and after, so inode and mode are those of the link, FIFO or device
   // itself. An unchanged inode shows that nothing was renamed over it.
   struct stat before;
   ASSERT_EQ(lstat(file.c_str(), &before), 0);
   std::string error;
   std::string expected = file + ": " + c.kind + ", not a regular file";

   EXPECT_FALSE(winsim::UseFolder(Path("machine"), &error));

   EXPECT_EQ(error, expected);
   /* What needs the file fails, and writes nothing. */
   std::string file_ = c.file;
   // The lock is needed by every operation below, so an odd machine.lock must fail all three,
   // while an odd part file is held against the operations that need it.
   bool lock = file_ == "machine.lock";
   if (lock || file_ == "registry.reg") {
      EXPECT_FALSE(winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(1), &error));
      EXPECT_EQ(error, expected);
   }
   if (lock || file_ == "machine.ini") {
      EXPECT_FALSE(winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING, &error));
      EXPECT_EQ(error, expected);
   }
   if (lock || file_ == "processes.log") {
      // Start hands back no message of the folder's, so the reason is taken from FolderError.
      EXPECT_FALSE(Start(kNet, "net start SBAutoConnSvc").ok);
      EXPECT_EQ(winsim::FolderError(), expected);
   }
   struct stat after;
   ASSERT_EQ(lstat(file.c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(after.st_mode, before.st_mode);
   EXPECT_EQ(Read("outside"), kHeader);
}

bool MakeLink(const std::string &path, const std::string &outside) {
   return symlink(outside.c_str(), path.c_str()) == 0;
}

// /dev/zero has no end, so a reader that followed this link would go on reading without ever
// finishing.
bool MakeLinkToZero(const std::string &path, const std::string &) {
   return symlink("/dev/zero", path.c_str()) == 0;
}

// Opening a FIFO to read normally blocks until a writer comes, and none comes here. The refusal
// must therefore not wait on it.
bool MakeFifo(const std::string &path, const std::string &) {
   return mkfifo(path.c_str(), 0600) == 0;
}

bool MakeDevice(const std::string &path, const std::string &) {
   /* /dev/null's numbers; mknod needs the privilege CI runs with. */
   return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

bool MakeFolder(const std::string &path, const std::string &) {
   return g_mkdir(path.c_str(), 0700) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFileTest,
    ::testing::Values(OddFileCase{"RegistryLink", "registry.reg", "a symbolic link", MakeLink},
                      OddFileCase{"RegistryLinkToDevZero", "registry.reg", "a symbolic link",
                                  MakeLinkToZero},
                      OddFileCase{"IniLink", "machine.ini", "a symbolic link", MakeLink},
                      OddFileCase{"RegistryFifo", "registry.reg", "a FIFO", MakeFifo},
                      OddFileCase{"LogFifo", "processes.log", "a FIFO", MakeFifo},
                      OddFileCase{"IniDevice", "machine.ini", "a device", MakeDevice},
                      OddFileCase{"RegistryFolder", "registry.reg", "a folder", MakeFolder},
                      OddFileCase{"LockLink", "machine.lock", "a symbolic link", MakeLink}),
    [](const ::testing::TestParamInfo<OddFileCase> &info) { return std::string(info.param.name); });

TEST_F(FolderTest, AReadOnlyFileIsReadButNeverReplaced) {
   const std::string text = kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:00000001\n";
   Replace("registry.reg", text);
   Replace("machine.ini", "[services]\nSBAutoConnSvc=stopped\n");
   // Both modes lack the owner's write bit. Renaming a new file over an old one needs permission
   // on the folder and not on the file, so the system would not stop such a save; the mode has to
   // be looked at beforehand.
   ASSERT_EQ(chmod(Path("registry.reg").c_str(), 0400), 0);
   ASSERT_EQ(chmod(Path("machine.ini").c_str(), 0444), 0);
   Use();
   std::string error;

   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 1u);
   EXPECT_FALSE(winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(2), &error));
   EXPECT_EQ(error, Path("registry.reg") + ": read-only (mode 0400); not replaced");
   EXPECT_FALSE(winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING, &error));
   EXPECT_EQ(error, Path("machine.ini") + ": read-only (mode 0444); not replaced");
   win::HKEY key = nullptr;
   EXPECT_EQ(win::RegCreateKeyExA(win::LocalMachine(), "SOFTWARE\\Y", 0, nullptr, 0, win::KEY_WRITE,
                                  nullptr, &key, nullptr),
             win::ERROR_BADDB);

   EXPECT_EQ(Read("registry.reg"), text);
   EXPECT_EQ(ModeOf("registry.reg"), 0400);
   EXPECT_EQ(ModeOf("machine.ini"), 0444);
   // A refused change must not linger in memory either: the value is still 1 and not the 2 that
   // could not be saved.
   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 1u);
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

/*
 * net start changes the service in machine.ini and records the process in
 * processes.log: when either file would be refused, neither is saved, the
 * call fails, and nothing of it is seen afterwards.
 */
TEST_F(FolderTest, AProcessWhoseEffectCannotBeSavedIsNotRecorded) {
   const struct {
      const char *name;
      // Spoils the folder for one of the saves, once its files are in place and before Use()
      // chooses it.
      void (*block)(const std::string &dir);
      const char *error;
   } cases[] = {
       {"machine.ini read-only",
        [](const std::string &dir) { chmod((dir + "/machine.ini").c_str(), 0444); },
        "/machine.ini: read-only (mode 0444); not replaced"},
       {"processes.log read-only",
        [](const std::string &dir) { chmod((dir + "/processes.log").c_str(), 0444); },
        "/processes.log: read-only (mode 0444); not replaced"},
       {"a folder in the way of machine.ini's temporary file",
        [](const std::string &dir) { g_mkdir((dir + "/.machine.ini.tmp").c_str(), 0700); },
        "/.machine.ini.tmp: Is a directory"},
   };
   const std::string ini =
       "[programs]\nC:\\Windows\\system32\\net.exe=present\n[services]\n"
       "SBAutoConnSvc=stopped\n";
   // The fixture makes one folder per test, so each round clears and rebuilds it by hand, leaving
   // the old machine first as TearDown does.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::UseMemory();
      RemoveTree(dir_);
      ASSERT_EQ(g_mkdir(dir_.c_str(), 0700), 0);
      Replace("machine.ini", ini);
      Replace("processes.log", "");
      c.block(dir_);
      Use();

      // With machine.ini blocked the log must stay empty, and with the log blocked the service
      // must stay stopped. Whichever file were saved first, one of these cases would catch it, so
      // both have to be checked before either is written.
      Started started = Start(kNet, "net start SBAutoConnSvc");
      EXPECT_FALSE(started.ok);
      EXPECT_EQ(started.error, win::ERROR_INVALID_DATA);
      // The table's texts begin at the slash after the folder's path, hence a substring.
      EXPECT_THAT(winsim::FolderError(), HasSubstr(c.error));
      EXPECT_THAT(winsim::Processes(), IsEmpty());
      EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
      EXPECT_EQ(Read("processes.log"), "");
      EXPECT_EQ(Read("machine.ini"), ini);
      chmod(Path("machine.ini").c_str(), 0600);
      chmod(Path("processes.log").c_str(), 0600);
   }
}

TEST_F(FolderTest, ASavedFileKeepsTheModeOfTheOneItReplaces) {
   // 0640 and 0604 differ from the 0600 a new file gets, so a save that forgot to carry the old
   // mode over to its new file would be noticed.
   const struct {
      const char *file;
      int mode;
   } cases[] = {{"registry.reg", 0640}, {"machine.ini", 0604}, {"processes.log", 0600}};
   Replace("machine.ini", "[programs]\nC:\\Windows\\system32\\net.exe=present\n");
   Replace("registry.reg", kHeader);
   Replace("processes.log", "");
   for (const auto &c : cases) {
      ASSERT_EQ(chmod(Path(c.file).c_str(), c.mode), 0);
   }
   Use();

   // One change for each file: the value goes to registry.reg, the process to processes.log and
   // the program to machine.ini.
   winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(1));
   ASSERT_TRUE(Start(kNet, "net start X").ok);
   winsim::AddProgram("C:\\y.exe");

   for (const auto &c : cases) {
      EXPECT_EQ(ModeOf(c.file), c.mode) << c.file;
   }
   EXPECT_EQ(Read("processes.log"), "net start X\n");
}

TEST_F(FolderTest, ALinkAtTheTemporaryFileIsNotFollowed) {
   Replace("outside", "not the machine's");
   // These are the names a save writes to before it renames: the part file's own name with a dot
   // before it and ".tmp" after it.
   for (const char *file : {".registry.reg.tmp", ".machine.ini.tmp", ".processes.log.tmp"}) {
      ASSERT_EQ(symlink(Path("outside").c_str(), Path(file).c_str()), 0);
   }
   Replace("machine.ini", "[programs]\nC:\\Windows\\system32\\net.exe=present\n");
   Use();
   std::string error;

   // The save has to get rid of the link instead of opening it. Were it followed, the text would
   // land in "outside", and the rename would put the link where the part file belongs.
   EXPECT_TRUE(winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(1), &error)) << error;
   EXPECT_TRUE(Start(kNet, "net start X").ok);
   EXPECT_TRUE(winsim::SetService("X", win::SERVICE_RUNNING, &error)) << error;

   EXPECT_EQ(Read("outside"), "not the machine's");
   for (const char *file : {".registry.reg.tmp", ".machine.ini.tmp", ".processes.log.tmp"}) {
      EXPECT_FALSE(Exists(file)) << file;
   }
   // ModeOf does not follow links, so 0600 here belongs to the new file itself. A link renamed
   // into place would show its own mode.
   EXPECT_EQ(ModeOf("registry.reg"), 0600);
   Use();
   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 1u);
   EXPECT_THAT(winsim::Processes(), ElementsAre("net start X"));
}

TEST_F(FolderTest, APartFileAboveTheCapIsRefused) {
   // 64 x 1024 x 1024 = 67108864 bytes. The files made below are one byte longer, which gives the
   // 67108865 in the expected message.
   const off_t cap = 64 * 1024 * 1024;
   for (const char *file : {"registry.reg", "machine.ini", "processes.log"}) {
      SCOPED_TRACE(file);
      // The machine is moved to memory and all part files are removed before each round, so the
      // error has one line, about the file of this round.
      winsim::UseMemory();
      for (const char *other : {"registry.reg", "machine.ini", "processes.log"}) {
         g_unlink(Path(other).c_str());
      }
      /* Sparse: a size, not bytes written. */
      int fd = open(Path(file).c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, cap + 1), 0);
      close(fd);
      std::string error;

      EXPECT_FALSE(winsim::UseFolder(dir_, &error));

      EXPECT_EQ(error,
                Path(file) + ": 67108865 bytes, more than the 67108864 a part file may hold");
   }
}

/* --- Another process's lock ------------------------------------------------------------ */

/* A process that holds the folder's lock until it is killed; -1 when it could not take it. */
pid_t HoldLock(const std::string &dir) {
   // Carries one byte from the child once it knows whether it has the lock. Without that signal
   // the test could go on before the lock is taken.
   int fds[2];
   if (pipe(fds) != 0) {
      return -1;
   }
   // fcntl locks belong to a process and do not conflict with others of the same process, so a
   // process of its own has to hold this one.
   pid_t pid = fork();
   if (pid == 0) {
      int fd = open((dir + "/machine.lock").c_str(), O_RDWR | O_CREAT, 0600);
      // The empty braces leave start and length at zero. From the beginning of the file, a length
      // of zero covers all of it.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      char held = fd >= 0 && fcntl(fd, F_SETLKW, &lock) == 0 ? 1 : 0;
      // _exit ends the child without running exit handlers or flushing buffers copied from the
      // test process, which would otherwise print its output twice.
      if (write(fds[1], &held, 1) != 1 || !held) {
         _exit(1);
      }
      // The lock lasts as long as the process does, so the child sleeps until the test kills it.
      for (;;) {
         pause();
      }
   }
   // The parent's copy of the write end has to be closed. Otherwise a child that died early would
   // not show as the end of the pipe.
   close(fds[1]);
   struct pollfd pfd = {fds[0], POLLIN, 0};
   char held = 0;
   // Waits at most 20 seconds for the byte. If the child ended without writing, poll still returns
   // and read answers 0, so that also counts as not having the lock.
   bool ok = pid > 0 && poll(&pfd, 1, 20000) == 1 && read(fds[0], &held, 1) == 1 && held == 1;
   close(fds[0]);
   // A child that started but did not report the lock in time is killed and reaped here, since the
   // caller gets -1 and has no id to do it with.
   if (!ok && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }
   return ok ? pid : -1;
}

// A stop check is a plain function without an argument, so its count has to live outside it. Tests
// set it back to 0 before they install StopWhenAskedThrice.
int asked = 0;

// Answers no twice and yes from the third question on, so a wait that asked just once would not be
// stopped by it. It goes on answering yes until the count is reset.
bool StopWhenAskedThrice() {
   return ++asked >= 3;
}

struct LockCase {
   const char *name;
   // Null installs no check, which leaves the deadline to end the wait.
   bool (*stopCheck)();
   // The end of the message, after the holder's process id.
   const char *outcome;
};

class LockTest : public FolderTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTest, IsWaitedForAFewSecondsAtMostAndNamesItsHolder) {
   const LockCase &c = GetParam();
   Replace("machine.ini", "[services]\nSBAutoConnSvc=stopped\n");
   // The folder is chosen while the lock is free. With the holder running, this call would already
   // fail.
   Use();
   pid_t holder = HoldLock(dir_);
   ASSERT_GT(holder, 0);
   asked = 0;
   winsim::SetStopCheck(c.stopCheck);
   const std::string expected =
       Path("machine.lock") + ": held by process " + std::to_string(holder) + "; " + c.outcome;
   gint64 start = g_get_monotonic_time();

   // Even a read takes the lock. ServiceState has no error argument, so failing shows as an empty
   // answer, with the reason in FolderError.
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), std::nullopt);

   gint64 waited = g_get_monotonic_time() - start;
   EXPECT_EQ(winsim::FolderError(), expected);
   if (c.stopCheck == nullptr) {
      // The times are in microseconds. There is a lower bound alone, as a busy computer may make
      // the wait longer than five seconds.
      EXPECT_GE(waited, 5 * G_USEC_PER_SEC);
   } else {
      EXPECT_GE(asked, 3);
      std::string error;
      EXPECT_FALSE(winsim::UseFolder(dir_, &error));
      EXPECT_EQ(error, expected); /* one line, though every file was to be read */
   }

   // The kernel drops the lock when the process ends, and waitpid returns after that. The checks
   // below then show that the failure was not remembered: the next call reads the file and clears
   // the error.
   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
   EXPECT_EQ(winsim::FolderError(), "");
   // The check belongs to the whole process, so one left installed would cut short the waits of
   // later tests.
   winsim::SetStopCheck(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LockTest,
    ::testing::Values(LockCase{"UntilTheDeadline", nullptr, "gave up after 5 seconds"},
                      LockCase{"UntilAStopIsAskedFor", StopWhenAskedThrice, "stopped waiting"}),
    [](const ::testing::TestParamInfo<LockCase> &info) { return std::string(info.param.name); });

/* A disabled service: net start runs and leaves it stopped; its start type is kept by a save. */
TEST_F(FolderTest, ADisabledServiceIsNotStartedAndStaysDisabled) {
   const std::string ini =
       "[programs]\nC:\\Windows\\system32\\net.exe=present\n[services]\n"
       "SBAutoConnSvc=stopped;disabled\n";
   Replace("machine.ini", ini);
   Use();

   EXPECT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
   // The file is the same byte for byte: nothing about the service changed, so its line was not
   // touched.
   EXPECT_EQ(Read("machine.ini"), ini);

   win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
   win::SC_HANDLE service = win::OpenServiceA(manager, "SBAutoConnSvc", win::SERVICE_QUERY_CONFIG);
   // The call writes the structure and, behind it, the strings its pointers lead to. The buffer is
   // therefore larger than the structure and aligned for it.
   alignas(win::QUERY_SERVICE_CONFIGA) char buffer[512];
   auto *config = reinterpret_cast<win::QUERY_SERVICE_CONFIGA *>(buffer);
   win::DWORD needed = 0;
   ASSERT_TRUE(win::QueryServiceConfigA(service, config, sizeof buffer, &needed));
   EXPECT_EQ(config->dwStartType, win::SERVICE_DISABLED);
   EXPECT_TRUE(win::CloseServiceHandle(service));
   EXPECT_TRUE(win::CloseServiceHandle(manager));

   // Set directly, the state changes even though the service is disabled, and ";disabled" stays
   // behind the new state.
   ASSERT_TRUE(winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING));
   EXPECT_EQ(Read("machine.ini"),
             "[programs]\nC:\\Windows\\system32\\net.exe=present\n[services]\n"
             "SBAutoConnSvc=running;disabled\n");
}

/*
 * A start that takes the machine's time: net start leaves the service start
 * pending until the time written with it, by the real clock; from then on
 * every process finds it running, though none wrote it so, and net start
 * leaves it alone.
 */
TEST_F(FolderTest, AStartTakesTheMachinesTimeByTheClock) {
   const std::string programs = "[programs]\nC:\\Windows\\system32\\net.exe=present\n";
   Replace("machine.ini",
           "[system]\nservice-start-ms=400\n" + programs + "[services]\nSBAutoConnSvc=stopped\n");
   Use();
   // Real time is given in microseconds; divided by 1000 it has the unit and the clock of the
   // running-at number in the file.
   gint64 before = g_get_real_time() / 1000;

   EXPECT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);

   gint64 after = g_get_real_time() / 1000;
   std::string ini = Read("machine.ini");
   const std::string line = "SBAutoConnSvc=start-pending;running-at=";
   size_t at = ini.find(line);
   ASSERT_NE(at, std::string::npos) << ini;
   gint64 runningAt = g_ascii_strtoll(ini.c_str() + at + line.size(), nullptr, 10);
   // The start happened somewhere between the two readings of the clock. With before = 1000 and
   // after = 1003, a delay of 400 puts the written time between 1400 and 1403.
   EXPECT_GE(runningAt, before + 400);
   EXPECT_LE(runningAt, after + 400);
   EXPECT_EQ(ini, "[system]\nservice-start-ms=400\n" + programs + "[services]\n" + line +
                      std::to_string(runningAt) + "\n");
   // On a slow computer the 400 milliseconds may already be over, so the pending state is asked
   // for while the clock is still short of the written time.
   if (g_get_real_time() / 1000 < runningAt) {
      EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_START_PENDING);
   }

   /* Polled until it runs, the time it was given and a generous margin at most. */
   gint64 deadline = runningAt + 30000;
   while (winsim::ServiceState("SBAutoConnSvc") != win::SERVICE_RUNNING &&
          g_get_real_time() / 1000 < deadline) {
      g_usleep(10 * 1000);
   }
   // The service must not be reported as running before its time. Whether the loop ended by
   // success or by its deadline is told by the check after Use().
   EXPECT_GE(g_get_real_time() / 1000, runningAt);
   Use(); /* as another process finds it */
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
   win::SC_HANDLE service = win::OpenServiceA(manager, "SBAutoConnSvc", win::SERVICE_QUERY_STATUS);
   win::SERVICE_STATUS status;
   ASSERT_TRUE(win::QueryServiceStatus(service, &status));
   EXPECT_EQ(status.dwCurrentState, win::SERVICE_RUNNING);
   // A service with no operation pending reports a check point of 0.
   EXPECT_EQ(status.dwCheckPoint, 0u);
   EXPECT_TRUE(win::CloseServiceHandle(service));
   EXPECT_TRUE(win::CloseServiceHandle(manager));
   EXPECT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   // The second net start is recorded like the first, although the service was already running and
   // stayed so.
   EXPECT_EQ(winsim::Processes(),
             (std::vector<std::string>{"net start SBAutoConnSvc", "net start SBAutoConnSvc"}));

   /* A state set is set whole: no time of a start is left with it. */
   ASSERT_TRUE(winsim::SetService("SBAutoConnSvc", win::SERVICE_START_PENDING));
   EXPECT_EQ(Read("machine.ini"), "[system]\nservice-start-ms=400\n" + programs +
                                      "[services]\nSBAutoConnSvc=start-pending\n");
}

/* Without the setting, net start runs the service at once, as every machine so far. */
TEST_F(FolderTest, AStartIsAtOnceWithoutTheSetting) {
   Replace("machine.ini",
           "[programs]\nC:\\Windows\\system32\\net.exe=present\n"
           "[services]\nSBAutoConnSvc=stopped;disabled\nOther=stopped\n");
   Use();

   EXPECT_TRUE(Start(kNet, "net start Other").ok);

   // "running" stands alone, with no time after it, and the disabled service on the line before
   // comes through the save unchanged.
   EXPECT_EQ(Read("machine.ini"),
             "[programs]\nC:\\Windows\\system32\\net.exe=present\n"
             "[services]\nSBAutoConnSvc=stopped;disabled\nOther=running\n");
}

/* A pending start of a disabled service (set by hand) is read, kept by a save, and ends. */
TEST_F(FolderTest, APendingStartOfADisabledServiceIsKept) {
   const std::string ini = "[services]\nSBAutoConnSvc=start-pending;running-at=5;disabled\n";
   Replace("machine.ini", ini);
   Use();

   // The time given is 5 milliseconds after the epoch and long past, so the service counts as
   // running although its line still says start-pending.
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   // Forces a save of machine.ini that does not concern the service. Its line must stay as written
   // and not be turned into "running"; the new group follows after a blank line.
   winsim::AddProgram(kNet);

   EXPECT_EQ(Read("machine.ini"), ini + "\n[programs]\nC:\\Windows\\system32\\net.exe=present\n");
}

/* --- A reader ----------------------------------------------------------------------- */

/*
 * A folder chosen read only: no lock file is made where there is none, no
 * file is saved, and a file another process replaces meanwhile is noted.
 */
TEST_F(FolderTest, AReaderMakesNothingAndNoticesAChangeMadeMeanwhile) {
   Replace("registry.reg", kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:00000001\n");
   Replace("machine.ini", "[services]\nSBAutoConnSvc=stopped\n");
   std::string error;
   // The third argument chooses the folder read only.
   ASSERT_TRUE(winsim::UseFolder(dir_, &error, true)) << error;

   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 1u);
   EXPECT_FALSE(winsim::SetValue("SOFTWARE\\X", "v", testbed::Dword(2), &error));
   EXPECT_EQ(error, Path("registry.reg") + ": the machine folder is open read-only; not replaced");
   EXPECT_FALSE(Exists("machine.lock"));
   EXPECT_EQ(winsim::FolderChangedWhileRead(), "");

   // Replaced the way a writer would, under a reader that has read the file before. The reader
   // goes on with the new value and also reports the change, because what it read earlier and what
   // it reads now may not belong together.
   Replace("registry.reg", kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:00000003\n");
   EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\X", "v")), 3u);
   EXPECT_EQ(winsim::FolderChangedWhileRead(),
             Path("registry.reg") + ": changed by another process while it was read");
   EXPECT_FALSE(Exists("machine.lock"));
}

/* A reader waits for a writer's lock, as any operation does. */
TEST_F(FolderTest, AReaderTakesTheLockWhereItsFileExists) {
   Replace("machine.ini", "[services]\nSBAutoConnSvc=stopped\n");
   // HoldLock creates machine.lock when it is missing, so here the reader finds a lock file to
   // wait on. In the test before there was none, and none was made.
   pid_t holder = HoldLock(dir_);
   ASSERT_GT(holder, 0);
   std::string error;
   asked = 0;
   winsim::SetStopCheck(StopWhenAskedThrice);

   EXPECT_FALSE(winsim::UseFolder(dir_, &error, true));
   EXPECT_EQ(error, Path("machine.lock") + ": held by process " + std::to_string(holder) +
                        "; stopped waiting");

   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   winsim::SetStopCheck(nullptr);
   // The failed UseFolder still left the folder chosen, so the read succeeds as soon as the lock
   // is free.
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

/* Whether a change could be saved is answered as the save would meet it, saving nothing. */
TEST_F(FolderTest, WhetherAChangeCouldBeSavedChangesNothing) {
   Replace("registry.reg", kHeader);
   Replace("machine.ini", "[services]\nSBAutoConnSvc=stopped\n");
   Use();
   std::string error;
   EXPECT_TRUE(winsim::CanSaveRegistry(100, &error)) << error;
   // The second argument names the service the process would start and brings machine.ini into the
   // question. Left empty, as further down, it leaves processes.log as the file that matters.
   EXPECT_TRUE(winsim::CanSaveProcess("net start SBAutoConnSvc", "SBAutoConnSvc", &error)) << error;

   // A request as large as the cap itself is refused beside a file that already holds the header.
   EXPECT_FALSE(winsim::CanSaveRegistry(64 * 1024 * 1024, &error));
   EXPECT_THAT(error, HasSubstr("a part file may hold; not replaced"));
   ASSERT_EQ(chmod(Path("registry.reg").c_str(), 0400), 0);
   ASSERT_EQ(chmod(Path("machine.ini").c_str(), 0400), 0);
   EXPECT_FALSE(winsim::CanSaveRegistry(100, &error));
   EXPECT_EQ(error, Path("registry.reg") + ": read-only (mode 0400); not replaced");
   EXPECT_FALSE(winsim::CanSaveProcess("net start SBAutoConnSvc", "SBAutoConnSvc", &error));
   EXPECT_EQ(error, Path("machine.ini") + ": read-only (mode 0400); not replaced");
   /* A process that starts no service leaves machine.ini as it is. */
   EXPECT_TRUE(winsim::CanSaveProcess("cmd /c echo", "", &error)) << error;
   // A folder under the temporary file's name blocks the save before processes.log is touched, and
   // the question has to find that out too.
   ASSERT_EQ(g_mkdir(Path(".processes.log.tmp").c_str(), 0700), 0);
   EXPECT_FALSE(winsim::CanSaveProcess("cmd /c echo", "", &error));
   EXPECT_EQ(error, Path(".processes.log.tmp") + ": Is a directory");

   // The questions answered with yes must have written nothing either: processes.log still does
   // not exist.
   EXPECT_EQ(Read("registry.reg"), kHeader);
   EXPECT_FALSE(Exists("processes.log"));
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

/* --- machine.ini as its owner wrote it ----------------------------------------------- */

TEST_F(FolderTest, MachineIniKeepsCommentsAndOrderAcrossSaves) {
   // Uneven on purpose: blanks around one "=", a single CR LF line, a group with no blank line
   // before it, a short hex number and no line end at the very end. A save may touch just the
   // lines whose values change.
   const std::string ini =
       "# The guest of the demo.\n"
       "[services]\n"
       "# started by net start\n"
       "SBAutoConnSvc = stopped\n"
       "Spooler=running\n"
       "\n"
       "[programs]\n"
       "C:\\Windows\\system32\\net.exe=present\r\n"
       "C:\\old.exe=present\n"
       "\n"
       "# devices last\n"
       "[devices]\n"
       "COM1=\\Device\\Serial0\n"
       "[system]\n"
       "ui-langid=0x409\n"
       "major-version=10";
   Replace("machine.ini", ini);
   Use();

   ASSERT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok); /* SBAutoConnSvc: running */
   winsim::RemoveProgram("C:\\old.exe");
   winsim::AddProgram("C:\\new.exe");
   winsim::SetDevice("COM2", {"\\Device\\Serial1"});
   winsim::System system = winsim::GetSystem();
   system.majorVersion = 6;
   winsim::SetSystem(system); /* ui-langid 0x409 is 0x0409: its line stays */
   winsim::SetService("Fax", win::SERVICE_STOPPED);

   // The rewritten line loses its blanks, while Spooler and the CR LF line stay. New entries go to
   // the end of their group, before the blank line that closes it, as with Fax. major-version
   // changes where it stands, and the file still ends without a line end.
   EXPECT_EQ(Read("machine.ini"),
             "# The guest of the demo.\n"
             "[services]\n"
             "# started by net start\n"
             "SBAutoConnSvc=running\n"
             "Spooler=running\n"
             "Fax=stopped\n"
             "\n"
             "[programs]\n"
             "C:\\Windows\\system32\\net.exe=present\r\n"
             "C:\\new.exe=present\n"
             "\n"
             "# devices last\n"
             "[devices]\n"
             "COM1=\\Device\\Serial0\n"
             "COM2=\\Device\\Serial1\n"
             "[system]\n"
             "ui-langid=0x409\n"
             "major-version=6");
   Use();
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   EXPECT_EQ(winsim::GetSystem().majorVersion, 6);
}

/* As Notepad saves UTF-8: with a byte-order mark, which a save keeps. */
TEST_F(FolderTest, MachineIniWithAByteOrderMarkIsReadAndKeepsIt) {
   const std::string bom = "\xEF\xBB\xBF";
   Replace("machine.ini", bom +
                              "[services]\r\nSBAutoConnSvc=stopped\r\n[programs]\r\n"
                              "C:\\Windows\\system32\\net.exe=present\r\n");
   Use();

   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
   EXPECT_EQ(winsim::FolderError(), "");
   ASSERT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);

   // The rewritten line gets CR LF like the one it replaces, so the file does not end up with
   // mixed line ends.
   EXPECT_EQ(Read("machine.ini"), bom +
                                      "[services]\r\nSBAutoConnSvc=running\r\n[programs]\r\n"
                                      "C:\\Windows\\system32\\net.exe=present\r\n");
   Use();
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);
   /* Only at the start: elsewhere the mark is text, and the line is no key=value. */
   Replace("machine.ini", "[services]\n" + bom + "\n");
   std::string error;
   EXPECT_FALSE(winsim::UseFolder(dir_, &error));
   EXPECT_THAT(error, HasSubstr("machine.ini:2: expected key=value"));
}

TEST_F(FolderTest, MachineIniGainsMissingGroupsAtItsEnd) {
   Replace("machine.ini", "# nothing yet\n");
   Use();

   winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
   winsim::System system = winsim::GetSystem();
   system.wow64 = winsim::System::Wow64::Yes;
   winsim::SetSystem(system);

   // Groups are added in the order of the changes, each after a blank line, and not with [system]
   // first as in a new file. The settings still at their defaults get no line.
   EXPECT_EQ(Read("machine.ini"),
             "# nothing yet\n"
             "\n"
             "[services]\n"
             "SBAutoConnSvc=stopped\n"
             "\n"
             "[system]\n"
             "wow64=yes\n");
}

/* --- Processes sharing the folder ----------------------------------------------------- */

/* Waits for a child, answering its exit status (-1 when it did not exit by itself). */
int Reap(pid_t pid) {
   int status = 0;
   // A signal can interrupt the wait before the child has ended, so it is simply repeated.
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   // A child that was killed gives -1. The kill test therefore ignores the answer, while the test
   // of processes at once wants a 0.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FolderTest, ProcessesAtOnceLoseNoChange) {
   Replace("machine.ini", "[programs]\nC:\\Windows\\system32\\net.exe=present\n");
   const int kChildren = 2;
   const int kSteps = 60;
   pid_t children[kChildren];
   for (int id = 0; id < kChildren; id++) {
      // The test itself has not chosen the folder yet, so each child opens it on its own and they
      // share nothing but the files.
      children[id] = fork();
      ASSERT_GE(children[id], 0);
      if (children[id] == 0) {
         bool ok = winsim::UseFolder(dir_, nullptr);
         for (int i = 0; ok && i < kSteps; i++) {
            // Child and step make every name unique. One that is missing at the end was lost when
            // one child saved over the other's change.
            std::string name = std::to_string(id) + "-" + std::to_string(i);
            ok = SetDword("SOFTWARE\\Hammer", "v" + name, i);
            if (i % 3 == 0) {
               ok = ok && Start(kNet, "step " + name).ok;
               winsim::SetService("svc" + name, win::SERVICE_RUNNING);
            }
         }
         _exit(ok ? 0 : 1);
      }
   }
   for (pid_t child : children) {
      EXPECT_EQ(Reap(child), 0);
   }

   Use();
   std::vector<std::string> expected[kChildren];
   for (int id = 0; id < kChildren; id++) {
      for (int i = 0; i < kSteps; i++) {
         std::string name = std::to_string(id) + "-" + std::to_string(i);
         EXPECT_EQ(DwordOf(winsim::GetValue("SOFTWARE\\Hammer", "v" + name)),
                   static_cast<uint32_t>(i))
             << name;
         if (i % 3 == 0) {
            EXPECT_EQ(winsim::ServiceState("svc" + name), win::SERVICE_RUNNING) << name;
            expected[id].push_back("step " + name);
         }
      }
   }
   /* Each process's lines in its own order, the two interleaved. */
   std::vector<std::string> seen[kChildren];
   for (const std::string &line : winsim::Processes()) {
      // A line such as "step 0-12" has the child's number at index 5, right after the five
      // characters of "step ". This works while the numbers have one digit.
      seen[line.at(5) - '0'].push_back(line);
   }
   for (int id = 0; id < kChildren; id++) {
      EXPECT_EQ(seen[id], expected[id]);
   }
}

/* Reads one step number from the child, or -1 when none comes by the deadline. */
int ReadStep(int fd) {
   struct pollfd pfd = {fd, POLLIN, 0};
   int step = -1;
   // The child writes a step's few bytes in a single write, which a pipe delivers whole. A child
   // that has ended makes read answer 0, which gives -1 like a timeout.
   if (poll(&pfd, 1, 20000) == 1 && read(fd, &step, sizeof step) == sizeof step) {
      return step;
   }
   return -1;
}

TEST_F(FolderTest, KilledInMidSaveLeavesEveryFileWhole) {
   Replace("machine.ini", "[programs]\nC:\\Windows\\system32\\net.exe=present\n");
   // The fixed seed repeats the same numbers of awaited steps in each run. Where within a save the
   // kill lands still varies with timing.
   std::mt19937 random(20240601);
   std::vector<std::string> expected;
   // The folder is not cleaned between rounds, so whatever a killed save leaves behind, such as a
   // temporary file, is there for the next child to cope with.
   for (int round = 0; round < 50; round++) {
      int pipeFds[2];
      ASSERT_EQ(pipe(pipeFds), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         close(pipeFds[0]);
         bool ok = winsim::UseFolder(dir_, nullptr);
         for (int step = 0; ok; step++) {
            std::string name = std::to_string(round);
            // The order matters to the checks below: the value is saved first, then the log line,
            // and the step is acknowledged last. After a kill the value may be one step ahead of
            // the log but not behind it, and an acknowledged step is in both.
            ok = SetDword("SOFTWARE\\Kill", "round" + name, step) &&
                 Start(kNet, "round " + name + " step " + std::to_string(step)).ok &&
                 write(pipeFds[1], &step, sizeof step) == sizeof step;
         }
         // Reached when the folder was refused or a step failed. The parent then sees the pipe
         // end, and its check of the last step fails.
         _exit(1);
      }
      close(pipeFds[1]);
      int wanted = static_cast<int>(random() % 4); /* 0: killed while it starts */
      int last = -1;
      // Stops at the first step that does not come. With wanted = 3 the steps 0, 1 and 2 arrive
      // and last ends at 2; with wanted = 0 the loop does not run and last stays -1.
      for (int i = 0; i < wanted && last == i - 1; i++) {
         last = ReadStep(pipeFds[0]);
      }
      kill(child, SIGKILL);
      Reap(child);
      close(pipeFds[0]);
      ASSERT_EQ(last, wanted - 1) << "round " << round << ": the child stopped early";

      std::string error;
      // Read afresh, every file must parse, and the lock of the killed child must be gone.
      ASSERT_TRUE(winsim::UseFolder(dir_, &error)) << "round " << round << ": " << error;
      std::string name = std::to_string(round);
      uint32_t stored = DwordOf(winsim::GetValue("SOFTWARE\\Kill", "round" + name));
      std::vector<std::string> processes = winsim::Processes();
      ASSERT_GE(processes.size(), expected.size());
      // What earlier rounds logged must still stand at the front, unchanged and in order; the rest
      // are the lines of this round.
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), processes.begin()));
      int logged = static_cast<int>(processes.size() - expected.size());
      for (int step = 0; step < logged; step++) {
         ASSERT_EQ(processes[expected.size() + step],
                   "round " + name + " step " + std::to_string(step));
      }
      /* Every step acknowledged is kept (the child may have gone further). */
      ASSERT_GE(logged, last + 1) << "round " << round;
      if (logged > 0) {
         // With 3 lines logged, steps 0 to 2 are complete. The value is 2 when the child was
         // killed before it saved the value of step 3, and 3 when the kill came between that save
         // and its log line.
         ASSERT_TRUE(stored == static_cast<uint32_t>(logged - 1) ||
                     stored == static_cast<uint32_t>(logged))
             << "round " << round << ": value " << stored << ", logged " << logged;
      } else {
         // With nothing logged, the value is either not there yet, which DwordOf reports as
         // 0xFFFFFFFF, or the child was killed right after it saved step 0.
         ASSERT_TRUE(stored == 0xFFFFFFFF || stored == 0) << "round " << round;
      }
      expected = processes;
      // The next child is forked from this process, so the machine goes back to memory and the
      // child does not start with the folder its parent had open.
      winsim::UseMemory();
   }
}

}  // namespace
