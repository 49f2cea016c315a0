/*
 * overlayTest.cpp --
 *
 *    The check's overlay against the simulated machine it stands in front
 *    of: a table of call sequences runs once through the overlay's calls
 *    and once through the machine's own (win::current) on the same starting
 *    state. Every answer (code, handle or not, type, byte count, bytes,
 *    disposition, last error) must be the same, and after the overlay's run
 *    the machine must be exactly as it was. Output buffers start filled with
 *    '#', so that a byte left untouched shows.
 */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "overlay.h"
#include "winsim/winsim.h"

namespace {

using namespace win;

/* The calls a sequence makes: the overlay's over the machine, or the machine's own. */
const Calls kMachine = current;
const Calls &kOverlay = overlay::Over(kMachine);

const char kMachineReg[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n"
    "\"Lang\"=\"JPN\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect]\n"
    "\"ListenToWTS\"=dword:00000000\n"
    "\"ListenToWTSCreatCmd\"=\"C:\\\\Tools\\\\connect.exe COM1\"\n";

/* What one sequence answered, call by call, as text. */
class Answers {
 public:
   void Add(const std::string &what) {
      lines_.push_back(what);
   }
   void Code(const char *call, LONG rc) {
      Add(std::string(call) + " -> " + std::to_string(rc));
   }
   void Query(const Calls &c, HKEY key, const char *name, DWORD bufferSize, bool withData = true) {
      DWORD type = 0xFFFF;
      DWORD size = bufferSize;
      std::vector<BYTE> data(64, '#');
      LONG rc =
          c.RegQueryValueExA(key, name, nullptr, &type, withData ? data.data() : nullptr, &size);
      Add(std::string("query ") + name + " -> " + std::to_string(rc) + " type " +
          std::to_string(type) + " size " + std::to_string(size) + " data " +
          std::string(data.begin(), data.begin() + 12));
   }
   void QueryWide(const Calls &c, HKEY key, const char16_t *name, DWORD bufferSize) {
      DWORD type = 0xFFFF;
      DWORD size = bufferSize;
      std::vector<BYTE> data(64, '#');
      LONG rc = c.RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
      std::string shown;
      for (size_t i = 0; i < 16; i++) {
         shown += std::to_string(data[i]) + ",";
      }
      Add("query wide -> " + std::to_string(rc) + " type " + std::to_string(type) + " size " +
          std::to_string(size) + " data " + shown);
   }
   const std::vector<std::string> &Lines() const {
      return lines_;
   }

 private:
   std::vector<std::string> lines_;
};

const BYTE *Bytes(const char *text) {
   return reinterpret_cast<const BYTE *>(text);
}

/* The registry: creating below missing keys, values set and read back as the machine does. */
void RegistrySequence(const Calls &c, Answers *a) {
   HKEY port = nullptr;
   DWORD disposition = 0;
   const char *portPath = "SYSTEM\\Print\\Monitors\\Port Monitor\\Ports\\SBGX:";
   a->Code("create new",
           c.RegCreateKeyExA(LocalMachine(), portPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &port, &disposition));
   a->Add("disposition " + std::to_string(disposition));
   a->Code("set Host", c.RegSetValueExA(port, "Host", 0, REG_SZ, Bytes("COM2"), 5));
   /* Written with KEY_WRITE only: no query. */
   a->Query(c, port, "Host", 64);
   a->Code("close", c.RegCloseKey(port));

   HKEY again = nullptr;
   a->Code("create existing",
           c.RegCreateKeyExA(LocalMachine(), portPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, &again, &disposition));
   a->Add("disposition " + std::to_string(disposition));
   a->Query(c, again, "Host", 64);
   a->Query(c, again, "host", 3);        /* too small: ERROR_MORE_DATA and the size */
   a->Query(c, again, "Host", 0, false); /* size only */
   a->Query(c, again, "Missing", 64);
   /* A string whose count left out its NUL: stored as counted, nothing read past the data. */
   a->Code("set Short", c.RegSetValueExA(again, "Short", 0, REG_SZ, Bytes("COM9"), 4));
   a->Query(c, again, "Short", 64);
   /* Without a NUL at all: the query adds one where there is room, not counted. */
   const BYTE bare[] = {'A', 'B', 'C'};
   a->Code("set Bare", c.RegSetValueExA(again, "Bare", 0, REG_SZ, bare, 2));
   a->Query(c, again, "Bare", 64);
   a->Query(c, again, "Bare", 2);
   /* Empty, no NUL at all: the query adds none. */
   a->Code("set Empty", c.RegSetValueExA(again, "Empty", 0, REG_SZ, bare, 0));
   a->Query(c, again, "Empty", 64);
   const BYTE dword[] = {5, 0, 0, 0};
   a->Code("set Dword", c.RegSetValueExA(again, "Dword", 0, REG_DWORD, dword, 4));
   a->Query(c, again, "Dword", 64);
   a->Code("close", c.RegCloseKey(again));

   HKEY opened = nullptr;
   a->Code("open created parent",
           c.RegOpenKeyExA(LocalMachine(), "SYSTEM\\Print\\Monitors\\Port Monitor", 0, KEY_READ,
                           &opened));
   a->Code("close", c.RegCloseKey(opened));
   a->Code("open missing",
           c.RegOpenKeyExA(LocalMachine(), "SYSTEM\\Print\\Other", 0, KEY_READ, &opened));
   a->Add(opened == nullptr ? "no handle" : "a handle");

   HKEY autoconn = nullptr;
   a->Code("open existing", c.RegOpenKeyExA(LocalMachine(), "SOFTWARE\\Scribant\\SBAutoConnect", 0,
                                            KEY_READ | KEY_WRITE, &autoconn));
   a->Query(c, autoconn, "ListenToWTSCreatCmd", 64);
   a->Code("set command", c.RegSetValueExA(autoconn, "ListenToWTSCreatCmd", 0, REG_SZ,
                                           Bytes("C:\\Tools\\connect.exe COM2"), 26));
   a->Query(c, autoconn, "ListenToWTSCreatCmd", 64);
   a->Query(c, autoconn, "ListenToWTS", 64);
   a->Code("close", c.RegCloseKey(autoconn));

   HKEY readOnly = nullptr;
   a->Code("open read only",
           c.RegOpenKeyExA(LocalMachine(), "SOFTWARE\\Scribant", 0, KEY_READ, &readOnly));
   a->Code("set on a read-only key",
           c.RegSetValueExA(readOnly, "Lang", 0, REG_SZ, Bytes("ENU"), 4));
   a->Query(c, readOnly, "Lang", 64);
   a->Code("close", c.RegCloseKey(readOnly));
   a->Code("close a closed key", c.RegCloseKey(readOnly));
}

/* The wide value calls and the ANSI ones see one value, as the registry stores it. */
void WideSequence(const Calls &c, Answers *a) {
   HKEY key = nullptr;
   a->Code("open", c.RegOpenKeyExA(LocalMachine(), "SOFTWARE\\Scribant\\SBAutoConnect", 0,
                                   KEY_READ | KEY_WRITE, &key));
   a->QueryWide(c, key, u"ListenToWTSCreatCmd", 64);
   a->QueryWide(c, key, u"ListenToWTSCreatCmd", 8);
   /* Set by the ANSI call, read by the wide one; and the other way round. */
   a->Code("set ANSI", c.RegSetValueExA(key, "Lang", 0, REG_SZ, Bytes("ENU"), 4));
   a->QueryWide(c, key, u"Lang", 64);
   const char16_t cyrillic[] = u"COM3 \u0416";
   a->Code("set wide", c.RegSetValueExW(key, u"Wide", 0, REG_SZ,
                                        reinterpret_cast<const BYTE *>(cyrillic), sizeof cyrillic));
   a->Query(c, key, "Wide", 64);
   a->QueryWide(c, key, u"Wide", 64);
   /* Without its NUL: the wide query adds one where there is room. */
   a->Code("set wide bare",
           c.RegSetValueExW(key, u"Bare", 0, REG_SZ, reinterpret_cast<const BYTE *>(u"ABC"), 4));
   a->QueryWide(c, key, u"Bare", 64);
   a->QueryWide(c, key, u"Bare", 5);
   a->Query(c, key, "Bare", 64);
   a->Code("close", c.RegCloseKey(key));

   STARTUPINFOW startupInfo;
   memset(&startupInfo, 0, sizeof startupInfo);
   startupInfo.cb = sizeof startupInfo;
   PROCESS_INFORMATION processInfo;
   memset(&processInfo, 0, sizeof processInfo);
   std::u16string line = u"C:\\Tools\\connect.exe COM3 \u0416";
   BOOL ok = c.CreateProcessW(nullptr, &line[0], nullptr, nullptr, 0, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startupInfo, &processInfo);
   a->Add("start wide: " + std::to_string(ok));
   if (ok) {
      c.CloseHandle(processInfo.hThread);
      c.CloseHandle(processInfo.hProcess);
   }
   std::u16string missing = u"C:\\Tools\\\u0416.exe";
   ok = c.CreateProcessW(nullptr, &missing[0], nullptr, nullptr, 0, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startupInfo, &processInfo);
   a->Add("start missing: " + std::to_string(ok) + " " + std::to_string(c.GetLastError()));
}

/* Processes: a program that is missing fails as CreateProcessA fails; net start starts the service.
 */
void ServiceSequence(const Calls &c, Answers *a) {
   auto status = [&c, a](const char *when) {
      SC_HANDLE manager = c.OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
      SC_HANDLE service = c.OpenServiceA(manager, "SBAutoConnSvc", SERVICE_QUERY_STATUS);
      SERVICE_STATUS s;
      memset(&s, 0, sizeof s);
      BOOL ok = c.QueryServiceStatus(service, &s);
      a->Add(std::string(when) + ": " + std::to_string(ok) + " state " +
             std::to_string(s.dwCurrentState));
      c.CloseServiceHandle(service);
      SC_HANDLE missing = c.OpenServiceA(manager, "NoSuchService", SERVICE_QUERY_STATUS);
      a->Add(std::string("missing service: ") + (missing == nullptr ? "null " : "a handle ") +
             std::to_string(c.GetLastError()));
      c.CloseServiceHandle(manager);
   };
   status("before");

   auto start = [&c, a](const char *application, const char *line) {
      STARTUPINFOA startupInfo;
      memset(&startupInfo, 0, sizeof startupInfo);
      startupInfo.cb = sizeof startupInfo;
      PROCESS_INFORMATION processInfo;
      memset(&processInfo, 0, sizeof processInfo);
      std::string commandLine = line;
      BOOL ok = c.CreateProcessA(application, &commandLine[0], nullptr, nullptr, 0,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startupInfo, &processInfo);
      a->Add(std::string("start ") + line + ": " + std::to_string(ok) + " " +
             std::to_string(ok ? 0 : c.GetLastError()));
      if (ok) {
         a->Add("close thread " + std::to_string(c.CloseHandle(processInfo.hThread)));
         a->Add("close process " + std::to_string(c.CloseHandle(processInfo.hProcess)));
      }
   };
   start(nullptr, "\"C:\\Program Files\\Missing\\helper.exe\" /x");
   start(nullptr, "C:\\Tools\\connect.exe COM2");
   start("C:\\Windows\\system32\\net.exe", "net start SBAutoConnSvc");
   status("after net start");
}

/*
 * A 32-bit process on 64-bit Windows with a double-byte ANSI code page:
 * a key created in its view lands under WOW6432Node, where the 64-bit view
 * finds it; generic rights, the predefined key's own values, a key opened
 * at the root without the right to create, data missing, ANSI text whose
 * lead byte takes the NUL after it, and handles closed by either call.
 */
void ViewSequence(const Calls &c, Answers *a) {
   HKEY created = nullptr;
   DWORD disposition = 0;
   a->Code("create in the 32-bit view",
           c.RegCreateKeyExA(LocalMachine(), "SOFTWARE\\Scribant\\SBAutoConnect", 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &created, &disposition));
   a->Add("disposition " + std::to_string(disposition));
   const char text[] = "\x83\x5c\x81"; /* a katakana letter, then a lead byte before the NUL */
   a->Code("set", c.RegSetValueExA(created, "Lang", 0, REG_SZ, Bytes(text), sizeof text));
   a->Code("set without data", c.RegSetValueExA(created, "Lang", 0, REG_SZ, nullptr, 4));
   a->Add("close by CloseHandle " + std::to_string(c.CloseHandle(created)));

   HKEY seen = nullptr;
   a->Code("open from the 64-bit view, generic read",
           c.RegOpenKeyExA(LocalMachine(), "SOFTWARE\\WOW6432Node\\Scribant\\SBAutoConnect", 0,
                           GENERIC_READ | KEY_WOW64_64KEY, &seen));
   a->Query(c, seen, "Lang", 64);
   a->QueryWide(c, seen, u"Lang", 64);
   a->Query(c, seen, "ListenToWTS", 64);
   a->Code("close", c.RegCloseKey(seen));
   a->Code("both views", c.RegOpenKeyExA(LocalMachine(), "SOFTWARE", 0,
                                         KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY, &seen));

   HKEY root = nullptr;
   a->Code("open the root", c.RegOpenKeyExA(LocalMachine(), "", 0, KEY_READ, &root));
   HKEY sub = nullptr;
   a->Code("create below it without the right",
           c.RegCreateKeyExA(root, "SOFTWARE\\Other", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &sub, nullptr));
   a->Code("close", c.RegCloseKey(root));
   a->Query(c, LocalMachine(), "NoSuchValue", 64);
   a->Code("create with a reserved word",
           c.RegCreateKeyExA(LocalMachine(), "SOFTWARE\\Other", 1, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &sub, nullptr));

   STARTUPINFOA startupInfo;
   memset(&startupInfo, 0, sizeof startupInfo);
   startupInfo.cb = sizeof startupInfo;
   PROCESS_INFORMATION processInfo;
   memset(&processInfo, 0, sizeof processInfo);
   std::string line = "C:\\Tools\\connect.exe COM4";
   BOOL ok = c.CreateProcessA(nullptr, &line[0], nullptr, nullptr, 0, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startupInfo, &processInfo);
   a->Add("start " + std::to_string(ok));
   if (ok) {
      a->Code("close a thread by RegCloseKey",
              c.RegCloseKey(static_cast<HKEY>(processInfo.hThread)));
      a->Add("close the process " + std::to_string(c.CloseHandle(processInfo.hProcess)));
   }
}

const char kMachineIni[] =
    "[services]\n"
    "SBAutoConnSvc=stopped\n"
    "\n"
    "[programs]\n"
    "C:\\Windows\\system32\\net.exe=present\n"
    "C:\\Tools\\connect.exe=present\n";

/*
 * Handles of every kind open at once and closed out of the order they
 * were opened in: each one still open answers for its own key or service,
 * each closed one is no handle, a key closes as a kernel handle too.
 */
void HandleSequence(const Calls &c, Answers *a) {
   const char *const paths[] = {"SOFTWARE", "SOFTWARE\\Scribant",
                                "SOFTWARE\\Scribant\\SBAutoConnect"};
   HKEY keys[3] = {};
   for (size_t i = 0; i < 3; i++) {
      a->Code(paths[i], c.RegOpenKeyExA(LocalMachine(), paths[i], 0, KEY_READ, &keys[i]));
   }
   SC_HANDLE manager = c.OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
   SC_HANDLE service = c.OpenServiceA(manager, "SBAutoConnSvc", SERVICE_QUERY_STATUS);
   a->Add(std::string("service ") + (service != nullptr ? "opened" : "not opened"));
   a->Code("close first", c.RegCloseKey(keys[0]));
   a->Query(c, keys[2], "ListenToWTSCreatCmd", 64);
   a->Query(c, keys[1], "Lang", 64);
   a->Code("close first again", c.RegCloseKey(keys[0]));
   a->Query(c, keys[0], "Lang", 64);
   a->Add("close last as a handle " + std::to_string(c.CloseHandle(keys[2])));
   a->Query(c, keys[1], "Lang", 64);
   a->Code("close last again", c.RegCloseKey(keys[2]));
   a->Add("close manager " + std::to_string(c.CloseServiceHandle(manager)));
   SERVICE_STATUS status;
   memset(&status, 0, sizeof status);
   BOOL ok = c.QueryServiceStatus(service, &status);
   a->Add("service after its manager: " + std::to_string(ok) + " state " +
          std::to_string(status.dwCurrentState));
   a->Add("close service " + std::to_string(c.CloseServiceHandle(service)));
   c.SetLastError(0);
   BOOL closed = c.CloseServiceHandle(service);
   a->Add("close service again " + std::to_string(closed) + " " + std::to_string(c.GetLastError()));
   a->Code("close middle", c.RegCloseKey(keys[1]));
}

/* A folder machine, so that the overlay's platform file reads it as the check does. */
class OverlayTest : public ::testing::Test {
 protected:
   void SetUp() override {
      char *dir = g_dir_make_tmp("scribant-overlay-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      dir_ = dir;
      g_free(dir);
      ASSERT_TRUE(g_file_set_contents((dir_ + "/machine.ini").c_str(), kMachineIni, -1, nullptr));
      std::string error;
      overlay::Reset();
      ASSERT_TRUE(winsim::UseFolder(dir_, &error)) << error;
      ASSERT_TRUE(winsim::ImportReg(kMachineReg, &error)) << error;
   }
   void TearDown() override {
      winsim::UseMemory();
      for (const char *file : {"registry.reg", "machine.ini", "processes.log", "machine.lock"}) {
         g_remove((dir_ + "/" + file).c_str());
      }
      g_rmdir(dir_.c_str());
   }

   /* Runs sequence through the overlay, then through the machine, and compares. */
   void Compare(void (*sequence)(const Calls &, Answers *)) {
      std::string registry = winsim::ExportReg();
      std::vector<std::string> processes = winsim::Processes();
      std::optional<DWORD> service = winsim::ServiceState("SBAutoConnSvc");
      Answers overlaid;
      sequence(kOverlay, &overlaid);
      EXPECT_EQ(winsim::ExportReg(), registry) << "the overlay changed the registry";
      EXPECT_EQ(winsim::Processes(), processes) << "the overlay started a process";
      EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), service) << "the overlay started a service";
      EXPECT_EQ(overlay::OpenHandles(), 0u);

      Answers real;
      sequence(kMachine, &real);
      EXPECT_EQ(overlaid.Lines(), real.Lines());
   }

   std::string dir_;
};

TEST_F(OverlayTest, RegistryAnswersAsTheMachineAfterItsWrites) {
   Compare(RegistrySequence);
}

TEST_F(OverlayTest, WideAndAnsiCallsSeeOneValue) {
   Compare(WideSequence);
}

TEST_F(OverlayTest, ProcessesAndServiceAnswerAsTheMachineAfterItsStarts) {
   Compare(ServiceSequence);
}

TEST_F(OverlayTest, HandlesClosedOutOfOrderAnswerAsTheMachine) {
   Compare(HandleSequence);
}

TEST_F(OverlayTest, ViewsRightsAndDoubleByteTextAnswerAsTheMachine) {
   winsim::System system = winsim::GetSystem();
   system.wow64 = winsim::System::Wow64::Yes;
   system.ansiCodePage = 932;
   std::string error;
   ASSERT_TRUE(winsim::SetSystem(system, &error)) << error;
   overlay::Reset(); /* the machine's views are looked at anew */
   Compare(ViewSequence);
}

/* The views are the machine's even where its kernel32 cannot be asked for IsWow64Process. */
TEST_F(OverlayTest, ViewsAnswerAsTheMachineWhoseKernel32IsNotFound) {
   winsim::System system = winsim::GetSystem();
   system.wow64 = winsim::System::Wow64::Yes;
   system.kernel32Found = false;
   std::string error;
   ASSERT_TRUE(winsim::SetSystem(system, &error)) << error;
   overlay::Reset();
   Compare(ViewSequence);
}

/* A value's bytes: strings' UTF-16 units as their low bytes (the values here are ASCII). */
std::string Shown(const overlay::Value &value) {
   if (value.type != REG_SZ) {
      return value.data;
   }
   std::string text;
   for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
      text += value.data[i];
   }
   return text;
}

TEST_F(OverlayTest, PlanHoldsChangedValuesWithTheirValueBefore) {
   overlay::BeginPlan();
   Answers ignored;
   RegistrySequence(kOverlay, &ignored);
   overlay::Plan plan = overlay::CurrentPlan();
   std::vector<std::string> changes;
   for (const overlay::RegistryChange &change : plan.registry) {
      changes.push_back(change.key + " " + std::string(change.name.begin(), change.name.end()) +
                        " " + (change.before ? Shown(*change.before) : "(none)") + " -> " +
                        Shown(change.after));
   }
   const std::string port =
       "HKEY_LOCAL_MACHINE\\SYSTEM\\Print\\Monitors\\Port Monitor\\Ports\\SBGX:";
   std::vector<std::string> expected = {
       port + " Host (none) -> " + std::string("COM2\0", 5),
       port + " Short (none) -> COM9",
       port + " Bare (none) -> AB",
       port + " Empty (none) -> ",
       port + " Dword (none) -> " + std::string("\5\0\0\0", 4),
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect ListenToWTSCreatCmd " +
           std::string("C:\\Tools\\connect.exe COM1\0", 26) + " -> " +
           std::string("C:\\Tools\\connect.exe COM2\0", 26)};
   EXPECT_EQ(changes, expected);

   /* A later plan starts afresh, and sees what the overlay holds as the value before. */
   overlay::BeginPlan();
   HKEY key = nullptr;
   ASSERT_EQ(RegOpenKeyExA(LocalMachine(), "SOFTWARE\\Scribant\\SBAutoConnect", 0, KEY_WRITE, &key),
             ERROR_SUCCESS);
   ASSERT_EQ(RegSetValueExA(key, "ListenToWTSCreatCmd", 0, REG_SZ,
                            Bytes("C:\\Tools\\connect.exe COM2"), 26),
             ERROR_SUCCESS);
   RegCloseKey(key);
   EXPECT_TRUE(overlay::CurrentPlan().registry.empty()) << "the same content is no change";
}

}  // namespace

/*
 * The overlay converts ASCII without asking the machine: every ANSI code
 * page the machine knows must hold ASCII (a NUL among it too) as the same
 * units, both ways.
 */
TEST(OverlayText, AsciiConvertsAsTheMachineInEveryCodePage) {
   std::string ascii(1, '\0');
   for (int c = 1; c < 0x80; c++) {
      ascii += static_cast<char>(c);
   }
   for (UINT codePage : {1250u, 1251u, 1252u, 1253u, 1254u, 932u, 936u, 949u, 950u}) {
      winsim::UseMemory();
      winsim::System system;
      system.ansiCodePage = codePage;
      std::string error;
      ASSERT_TRUE(winsim::SetSystem(system, &error)) << error;
      int size = static_cast<int>(ascii.size());
      std::u16string wide(ascii.size(), u'#');
      ASSERT_EQ(kMachine.MultiByteToWideChar(CP_ACP, 0, ascii.data(), size, &wide[0], size), size);
      EXPECT_EQ(overlay::WideOfAnsi(ascii), wide) << "code page " << codePage;
      std::string back(ascii.size(), '#');
      ASSERT_EQ(kMachine.WideCharToMultiByte(CP_ACP, 0, wide.data(), size, &back[0], size, nullptr,
                                             nullptr),
                size);
      EXPECT_EQ(overlay::AnsiOfWide(wide), back) << "code page " << codePage;
      EXPECT_EQ(back, ascii) << "code page " << codePage;
   }
   winsim::UseMemory();
}
