/*
 * checkRunFuzz.cpp --
 *
 *    scribant-check's plan against the real run. The input edits the
 *    default guest (the backend serial1 on COM2, the printing components
 *    installed, the autoconnect service stopped): the components' values of
 *    any type and bytes, the backend's configuration, the service's state
 *    and start type, the COM devices, the programs, [system] with its code
 *    page and languages. On that machine the check's roads run for "gxsvc"
 *    then "gxusr" on the overlay, changing nothing; then the plug-in runs
 *    for real on the machine as built, the same containers in turn, each on
 *    a context with nothing else attached, whose poll timer is made due at
 *    once for a few ticks. The plan must be the run: every registry value
 *    (the machine before with the planned values set, through the machine's
 *    own calls and the road's view), the processes in order, the service's
 *    state, and each container's log lines; a waiting road is waiting, and
 *    each tick finds what its load found.
 *
 *    The default guest is made once and each input's machine from a copy
 *    of it; the machine as built is kept, and handed back for the run.
 *    One context serves every container, left with nothing attached by
 *    each: as a new one for each would be, without making one.
 *
 *    Input: edits, each an operation byte and its operands (see Apply); an
 *    empty input is the default guest. With CHECKRUN_SHOW set in the
 *    environment the check's report of each input goes to standard error.
 */

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkRoads.h"
#include "fuzzSupport.h"
#include "overlay.h"
#include "scribantPlugin.h"

namespace {

/* --- The input ---------------------------------------------------------------- */

class Reader {
 public:
   Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
   bool Empty() const {
      return at_ >= size_;
   }
   uint8_t Byte() {
      return at_ < size_ ? data_[at_++] : 0;
   }
   uint16_t Word() {
      uint16_t low = Byte();
      return static_cast<uint16_t>(low | Byte() << 8);
   }
   uint32_t Dword() {
      uint32_t low = Word();
      return low | static_cast<uint32_t>(Word()) << 16;
   }
   /* A length byte, or 255 and a length word (up to 4095), then as many bytes as there are. */
   std::string Bytes() {
      size_t length = Byte();
      if (length == 255) {
         length = Word() & 0x0FFF;
      }
      length = std::min(length, size_ - std::min(at_, size_));
      std::string bytes(reinterpret_cast<const char *>(data_) + at_, length);
      at_ += length;
      return bytes;
   }
   template <typename T, size_t N>
   const T &Pick(const T (&items)[N]) {
      return items[Byte() % N];
   }

 private:
   const uint8_t *data_;
   size_t size_;
   size_t at_ = 0;
};

const char kCreate[] = "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM1 /session";
const char kDelete[] = "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /disconnect /session";

const char *const kKeys[] = {
    SCRIBANT_LANG_KEY,
    SCRIBANT_AUTOCONN_KEY,
    SCRIBANT_PORT_KEY,
    "SOFTWARE\\WOW6432Node\\Scribant",
    "SOFTWARE\\WOW6432Node\\Scribant\\SBAutoConnect",
    "SOFTWARE\\WOW6432Node\\Scribant\\sbautoconnect",
    ("SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
     "Corvane\\Ports"),
};

const char *const kNames[] = {"Lang",
                              "Host",
                              "ListenToWTS",
                              "ListenToWTSCreatCmd",
                              "ListenToWTSDeleteCmd",
                              "LISTENTOWTSCREATCMD",
                              "host",
                              ""};

const win::DWORD kTypes[] = {
    win::REG_SZ,       win::REG_SZ,     win::REG_DWORD, win::REG_DWORD, win::REG_EXPAND_SZ,
    win::REG_MULTI_SZ, win::REG_BINARY, win::REG_QWORD, win::REG_NONE,  5 /* big-endian DWORD */,
    6 /* link */,      0x4000};

const char *const kPrograms[] = {
    "C:\\Windows\\system32\\net.exe",          "C:\\Program Files\\Scribant\\SBAutoConnect.exe",
    "C:\\Windows\\system32\\cmd.exe",          "C:\\WINDOWS\\SYSTEM32\\NET.EXE",
    "C:\\Program Files\\Guest Agent\\net.exe", "C:\\Program.exe",
    "C:\\Windows\\SysWOW64\\net.exe",
};

const char *const kFolders[] = {"C:\\Windows\\system32", "C:\\WINDOWS\\SYSTEM32",
                                "C:\\Windows\\SysWOW64", "C:\\Program Files\\Guest Agent",
                                "C:\\Windows",           ""};

const win::UINT kCodePages[] = {1252, 1250, 1251, 1253, 1254, 932, 936, 949, 950};

/* The text of a command: the stored ones with a byte changed or added, or bytes. */
std::string CommandText(Reader *in) {
   std::string text = in->Byte() % 2 == 0 ? kCreate : kDelete;
   switch (in->Byte() % 4) {
      case 0:
         return text;
      case 1: {
         size_t at = in->Word() % (text.size() + 1);
         text.insert(at, in->Bytes());
         return text;
      }
      case 2: {
         size_t at = in->Word() % text.size();
         text[at] = static_cast<char>(in->Byte());
         return text;
      }
      default:
         return in->Bytes();
   }
}

/* A value's bytes: text as the ANSI calls store it, one code unit a byte, or raw. */
winsim::Value ValueOf(Reader *in) {
   winsim::Value value;
   uint8_t choice = in->Byte();
   value.type = choice >= 0xF0 ? in->Dword() : kTypes[choice % (sizeof kTypes / sizeof kTypes[0])];
   std::string bytes;
   switch (in->Byte() % 5) {
      case 0:
         return winsim::StringValue(CommandText(in), value.type);
      case 1:
         return winsim::StringValue(in->Bytes(), value.type);
      case 2:
         /* One UTF-16 unit a byte pair, with or without a NUL at the end. */
         bytes = in->Bytes();
         return fuzz::RawValue(value.type, bytes);
      case 3: {
         bytes = in->Bytes();
         value.data.clear();
         for (unsigned char c : bytes) {
            value.data.push_back(c);
            value.data.push_back(0);
         }
         return value;
      }
      default: {
         uint32_t number = in->Dword();
         value.data.assign(reinterpret_cast<const uint8_t *>(&number),
                           reinterpret_cast<const uint8_t *>(&number) + 4);
         return value;
      }
   }
}

/*
 * A folder as machine.ini can name one: "C:" and names of letters the
 * machine's code page holds (those it lacks are left out), a byte 8n
 * between names; so the machine's ANSI name of it comes back whole from
 * UTF-16.
 */
std::string FolderName(const std::string &bytes) {
   static const char16_t kLetters[] =
       u"Aa0_-\u00c8\u00e8\u00df\u0436\u0416\u03a9\u65e5\u672c\ud55c\u4e2d\u011f\u015e";
   const size_t count = sizeof kLetters / sizeof kLetters[0] - 1;
   std::string folder = "C:";
   std::string name;
   for (unsigned char b : bytes + '\0') {
      if (b % 8 == 0) {
         folder += name.empty() ? "" : "\\" + name;
         name.clear();
         continue;
      }
      char ansi[4];
      win::BOOL lacked = 0;
      int length = win::WideCharToMultiByte(win::CP_ACP, 0, &kLetters[b % count], 1, ansi,
                                            sizeof ansi, nullptr, &lacked);
      if (length > 0 && !lacked) {
         name.append(ansi, static_cast<size_t>(length));
      }
   }
   return folder.size() > 2 ? folder : "C:\\Windows";
}

/* The machine's folders: the system folder, the host program's, the current one, Windows'. */
constexpr size_t kFolderKinds = 4;

std::string *FolderOf(winsim::System *system, size_t which) {
   std::string *folders[kFolderKinds] = {&system->systemDirectory, &system->applicationDirectory,
                                         &system->currentDirectory, &system->windowsDirectory};
   return folders[which];
}

/* Folders named by bytes, made names of when the code page is known: at the end of Build. */
std::optional<std::string> namedFolders[kFolderKinds];

/* The default guest, as tests/scenarios/default has it. */
void DefaultGuest() {
   winsim::System system;
   winsim::SetSystem(system);
   winsim::SetDevice("COM1", {"\\Device\\Serial0"});
   winsim::SetDevice("COM2", {"\\Device\\Serial1"});
   winsim::SetService(SCRIBANT_SERVICE_NAME, win::SERVICE_STOPPED);
   for (const char *program : {kPrograms[0], kPrograms[1], kPrograms[2]}) {
      winsim::AddProgram(program);
   }
   winsim::SetValue(SCRIBANT_LANG_KEY, "Lang", winsim::StringValue("ENU"));
   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTS", winsim::DwordValue(0));
   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd", winsim::StringValue(kCreate));
   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSDeleteCmd", winsim::StringValue(kDelete));
   winsim::SetValue(SCRIBANT_PORT_KEY, "Host", winsim::StringValue("COM1"));
}

/* One edit of the machine or the configuration; what the machine refuses is left out. */
void Apply(Reader *in) {
   switch (in->Byte() % 8) {
      case 0: {
         uint8_t mode = in->Byte() % 7;
         if (mode == 0) {
            Orvokit_ClearVmConfig();
            return;
         }
         std::string value = mode <= 4   ? "serial" + std::to_string(mode - 1)
                             : mode == 5 ? "serial" + in->Bytes()
                                         : in->Bytes();
         Orvokit_SetVmConfig(SCRIBANT_BACKEND_KEY, value.substr(0, value.find('\0')).c_str());
         return;
      }
      case 1: {
         const char *key = in->Pick(kKeys);
         const char *name = in->Pick(kNames);
         winsim::Value value = ValueOf(in);
         winsim::SetValue(key, name, value); /* the key made when missing */
         return;
      }
      case 2: {
         const char *key = in->Pick(kKeys);
         winsim::DeleteValue(key, in->Pick(kNames));
         return;
      }
      case 3:
         winsim::DeleteKey(in->Pick(kKeys));
         return;
      case 4: {
         uint8_t b = in->Byte();
         win::DWORD state = b & 7;
         if (state == 0) {
            winsim::RemoveService(SCRIBANT_SERVICE_NAME);
         } else {
            winsim::SetService(SCRIBANT_SERVICE_NAME, state);
            winsim::SetServiceDisabled(SCRIBANT_SERVICE_NAME, (b & 8) != 0);
         }
         return;
      }
      case 5: {
         std::string name = "COM" + std::to_string(1 + in->Byte() % 9);
         size_t count = in->Byte() % 4;
         std::vector<std::string> targets;
         for (size_t i = 0; i < count; i++) {
            uint8_t b = in->Byte();
            targets.push_back(b < 0xC0 ? "\\Device\\Serial" + std::to_string(b % 6) : in->Bytes());
         }
         if (targets.empty()) {
            winsim::RemoveDevice(name);
         } else {
            winsim::SetDevice(name, targets);
         }
         return;
      }
      case 6: {
         uint8_t b = in->Byte();
         const char *program = kPrograms[(b >> 1) % (sizeof kPrograms / sizeof kPrograms[0])];
         if ((b & 1) != 0) {
            winsim::AddProgram(program);
         } else {
            winsim::RemoveProgram(program);
         }
         return;
      }
      default: {
         winsim::System system = winsim::GetSystem();
         switch (in->Byte() % 10) {
            case 0:
               system.majorVersion = in->Byte() % 12;
               break;
            case 1:
               system.defaultLangId = in->Word();
               break;
            case 2:
               system.uiLangId = in->Byte() % 4 == 0 ? std::nullopt : std::optional(in->Word());
               break;
            case 3:
               system.ansiCodePage = in->Pick(kCodePages);
               break;
            case 4:
               system.wow64 = static_cast<winsim::System::Wow64>(in->Byte() % 4);
               break;
            case 5:
               system.kernel32Found = !system.kernel32Found;
               break;
            case 6:
               system.scManagerAccess = !system.scManagerAccess;
               break;
            default: {
               size_t which = in->Byte() % kFolderKinds;
               namedFolders[which].reset();
               if (in->Byte() < 0xC0) {
                  *FolderOf(&system, which) = in->Pick(kFolders);
               } else {
                  namedFolders[which] = in->Bytes();
               }
               break;
            }
         }
         winsim::SetSystem(system);
         return;
      }
   }
}

/* The default guest on a fresh machine in memory, made once: each input begins from it. */
winsim::MachineSnapshot defaultGuest;

/* The machine and configuration the input makes, from the default guest. */
void Build(const uint8_t *data, size_t size) {
   FUZZ_CHECK(winsim::RestoreMachine(defaultGuest));
   Orvokit_ClearVmConfig();
   Orvokit_SetVmConfig(SCRIBANT_BACKEND_KEY, "serial1");
   for (std::optional<std::string> &folder : namedFolders) {
      folder.reset();
   }
   Reader in(data, size);
   while (!in.Empty()) {
      Apply(&in);
   }
   winsim::System system = winsim::GetSystem();
   for (size_t i = 0; i < kFolderKinds; i++) {
      if (namedFolders[i]) {
         *FolderOf(&system, i) = FolderName(*namedFolders[i]);
      }
   }
   winsim::SetSystem(system);
}

/* --- Telling a difference ---------------------------------------------------------- */

[[noreturn]] void Differ(const char *what, const std::string &planned, const std::string &real) {
   fprintf(stderr, "the plan and the run differ in %s\nplanned:\n%s\nreal:\n%s\n", what,
           planned.c_str(), real.c_str());
   abort();
}

std::string Hex(const std::vector<uint8_t> &bytes) {
   std::string text;
   for (uint8_t b : bytes) {
      text += fuzz::Format("%02x", b);
   }
   return text;
}

std::string RegistryText(const std::vector<winsim::RegistryEntry> &entries) {
   std::string text;
   for (const winsim::RegistryEntry &e : entries) {
      text += e.key;
      if (e.name) {
         text += " \"" + *e.name + "\" " + std::to_string(e.value.type) + " " + Hex(e.value.data);
      }
      text += "\n";
   }
   return text;
}

std::string LinesText(const std::vector<std::string> &lines) {
   std::string text;
   for (const std::string &line : lines) {
      text += "[" + line + "]\n";
   }
   return text;
}

/* UTF-16 as the machine records a wide command line: UTF-8, an unpaired surrogate as its code. */
std::string Utf8Of(const overlay::Wide &wide) {
   std::string utf8;
   for (size_t i = 0; i < wide.size(); i++) {
      uint32_t c = wide[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
          wide[i + 1] < 0xE000) {
         c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
      }
      char buffer[6];
      utf8.append(buffer, g_unichar_to_utf8(c, buffer));
   }
   return utf8;
}

/* Whether the machine's record of a started command line is the planned one. */
bool SameProcess(const overlay::Process &planned, const std::string &recorded) {
   return overlay::WideOfAnsi(recorded) == planned.commandLine ||
          Utf8Of(planned.commandLine) == recorded;
}

/* --- The plan ------------------------------------------------------------------------ */

const char *const kContainers[] = {SCRIBANT_SVC_CONTAINER, SCRIBANT_USER_CONTAINER};

/* The machine's own table of calls, below any layer. */
const win::Calls &Machine() {
   static const win::Calls machine = win::current;
   return machine;
}

/*
 * The context every container runs on, the check's and the real ones, one
 * after another: made once, and left by each with nothing attached, as a
 * new one would be.
 */
GMainContext *context = nullptr;
GMainLoop *loop = nullptr;

/* Whether no source is attached to the context: none ready, none timed, none polled. */
bool NothingAttached() {
   FUZZ_CHECK(g_main_context_acquire(context));
   gint priority = 0;
   gboolean ready = g_main_context_prepare(context, &priority);
   gint timeout = 0;
   GPollFD fds[4];
   gint count = g_main_context_query(context, G_MAXINT, &timeout, fds, 4);
   g_main_context_check(context, priority, fds, std::min(count, 4));
   g_main_context_release(context);
   return !ready && timeout == -1 && count == 1; /* the one descriptor: the context's own */
}

std::vector<ContainerReport> Check() {
   overlay::Reset();
   win::current = overlay::Over(Machine());
   std::vector<ContainerReport> reports;
   for (const char *name : kContainers) {
      reports.push_back(CheckContainer(name, context));
      FUZZ_CHECK(NothingAttached());
   }
   FUZZ_CHECK(overlay::OpenHandles() == 0);
   win::current = Machine();
   overlay::Reset();
   return reports;
}

/* A value as the machine's calls answer it through view, or none. */
std::optional<overlay::Value> Query(const std::string &path, const overlay::Wide &name,
                                    win::REGSAM view) {
   win::HKEY key = nullptr;
   if (win::RegOpenKeyExA(win::LocalMachine(), path.c_str(), 0, win::KEY_QUERY_VALUE | view,
                          &key) != win::ERROR_SUCCESS) {
      return std::nullopt;
   }
   std::optional<overlay::Value> value;
   win::DWORD type = 0;
   win::DWORD size = 0;
   if (win::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) ==
       win::ERROR_SUCCESS) {
      std::string data(size, '\0');
      if (win::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                reinterpret_cast<win::BYTE *>(&data[0]),
                                &size) == win::ERROR_SUCCESS) {
         data.resize(size);
         value = overlay::Value{type, data};
      }
   }
   win::RegCloseKey(key);
   return value;
}

std::string ValueText(const std::optional<overlay::Value> &value) {
   return value ? std::to_string(value->type) + " " +
                      Hex(std::vector<uint8_t>(value->data.begin(), value->data.end()))
                : "none";
}

/*
 * The planned values set on the machine by its own calls, through the view
 * the road used: each found before as the plan says (an earlier
 * container's values included).
 */
void SetPlanned(const std::vector<ContainerReport> &reports) {
   const std::string root = "HKEY_LOCAL_MACHINE\\";
   for (const ContainerReport &report : reports) {
      for (const overlay::RegistryChange &change : report.plan.registry) {
         FUZZ_CHECK(change.key.compare(0, root.size(), root) == 0);
         std::string path = change.key.substr(root.size());
         std::optional<overlay::Value> before = Query(path, change.name, change.view);
         bool same = before.has_value() == change.before.has_value() &&
                     (!before ||
                      (before->type == change.before->type && before->data == change.before->data));
         if (!same) {
            Differ("a value before", path + ": " + ValueText(change.before),
                   path + ": " + ValueText(before));
         }
         win::HKEY key = nullptr;
         FUZZ_CHECK(win::RegCreateKeyExA(win::LocalMachine(), path.c_str(), 0, nullptr, 0,
                                         win::KEY_SET_VALUE | change.view, nullptr, &key,
                                         nullptr) == win::ERROR_SUCCESS);
         FUZZ_CHECK(win::RegSetValueExW(
                        key, change.name.c_str(), 0, change.after.type,
                        reinterpret_cast<const win::BYTE *>(change.after.data.data()),
                        static_cast<win::DWORD>(change.after.data.size())) == win::ERROR_SUCCESS);
         win::RegCloseKey(key);
      }
   }
}

/* --- The real run ---------------------------------------------------------------- */

struct Run {
   std::vector<std::string> log; /* each message without its final line end */
   bool registered = false;
   bool waited = false; /* the load left its poll timer on the context */
};

/* A few ticks of the poll timer: each made due at once and dispatched by the context. */
constexpr int kTicks = 2;

/* The messages logged since the log was last taken, each without its final line end. */
std::vector<std::string> TakeLog() {
   std::vector<std::string> lines;
   lines.swap(fuzz::Log());
   for (std::string &line : lines) {
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
   }
   return lines;
}

/* One container as the host runs it: loaded, its loop run, shut down. */
Run RunContainer(const char *name) {
   Run run;
   fuzz::Log().clear();
   HostAppContext ctx = {name, 1, loop};
   win::SetLastError(0); /* as the host's process begins */
   PluginRegistration *registration = OrvoOnLoad(&ctx);
   run.registered = registration != nullptr;
   run.waited = g_main_context_find_source_by_user_data(context, &ctx) != nullptr;
   FUZZ_CHECK(run.waited == (pollTimer != nullptr));
   run.log = TakeLog();

   /* What the load found of the service, after its mode was read: each tick finds the same. */
   std::vector<std::string> found;
   for (size_t i = run.log.size(); i > 0; i--) {
      if (run.log[i - 1].rfind("SBIsAuto: ", 0) == 0) {
         found.assign(run.log.begin() + static_cast<long>(i), run.log.end());
         break;
      }
   }
   for (int tick = 0; tick < kTicks && pollTimer != nullptr; tick++) {
      size_t processes = winsim::Processes().size();
      g_source_set_ready_time(pollTimer, 0);
      FUZZ_CHECK(g_main_context_iteration(context, FALSE));
      std::vector<std::string> ticked = TakeLog();
      if (ticked != found || winsim::Processes().size() != processes) {
         Differ("a tick of the poll timer", LinesText(found), LinesText(ticked));
      }
      FUZZ_CHECK(pollTimer != nullptr);
   }

   if (registration != nullptr) {
      Orvokit_EmitSignal(registration, ORVOKIT_SIG_SHUTDOWN, &ctx);
   }
   FUZZ_CHECK(g_main_context_find_source_by_user_data(context, &ctx) == nullptr);
   std::vector<std::string> shutdown = TakeLog();
   run.log.insert(run.log.end(), std::make_move_iterator(shutdown.begin()),
                  std::make_move_iterator(shutdown.end()));
   Orvokit_ReleaseRegistration(&scribantRegistration);
   SBResetModuleState();
   FUZZ_CHECK(NothingAttached());
   return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
   (void)argc;
   (void)argv;
   Machine();
   context = g_main_context_new();
   loop = g_main_loop_new(context, FALSE);
   FUZZ_CHECK(NothingAttached());
   winsim::UseMemory();
   DefaultGuest();
   defaultGuest = winsim::SnapshotMachine();
   FUZZ_CHECK(defaultGuest != nullptr);
   winsim::UseMemory();
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   Build(data, size);
   /* The machine as built, for the real run: the check leaves it as it is. */
   winsim::MachineSnapshot built = winsim::SnapshotMachine();
   winsim::RegistrySnapshot before = winsim::RegistryOf(built);
   std::optional<win::DWORD> serviceBefore = winsim::ServiceState(SCRIBANT_SERVICE_NAME);

   std::vector<ContainerReport> reports = Check();
   /* CHECKRUN_SHOW=1: the check's report of each input, to see what a seed reaches. */
   static const bool show = getenv("CHECKRUN_SHOW") != nullptr;
   if (show) {
      winsim::System system = winsim::GetSystem();
      fprintf(stderr, "code page %u, system folder '%s', application folder '%s', current '%s'\n",
              system.ansiCodePage, system.systemDirectory.c_str(),
              system.applicationDirectory.c_str(), system.currentDirectory.c_str());
      fputs(TextReport("fuzz", reports).c_str(), stderr);
   }
   Orvokit_SetLogSink(&fuzz::CaptureLog, nullptr);
   /* The check changed nothing. */
   FUZZ_CHECK(winsim::RegistryIs(before));
   FUZZ_CHECK(winsim::Processes().empty());
   FUZZ_CHECK(winsim::ServiceState(SCRIBANT_SERVICE_NAME) == serviceBefore);
   FUZZ_CHECK(winsim::OpenHandles().empty());

   before.reset(); /* the copy as built is the machine's again next, handed over, not copied */

   SetPlanned(reports);
   FUZZ_CHECK(winsim::OpenHandles().empty());
   /* The machine as built again for the run, and the planned one kept: neither copied. */
   winsim::RegistrySnapshot planned = winsim::RegistryOf(winsim::ExchangeMachine(std::move(built)));
   FUZZ_CHECK(planned != nullptr);
   std::vector<Run> runs;
   for (const char *name : kContainers) {
      runs.push_back(RunContainer(name));
   }
   FUZZ_CHECK(winsim::OpenHandles().empty());

   if (show) {
      for (const Run &r : runs) {
         fputs(LinesText(r.log).c_str(), stderr);
      }
   }
   if (!winsim::RegistryIs(planned)) {
      /* The listings to show: the run's, then the plan's set again on the machine built anew. */
      std::vector<winsim::RegistryEntry> real = winsim::Registry();
      Build(data, size);
      SetPlanned(reports);
      Differ("the registry", RegistryText(winsim::Registry()), RegistryText(real));
   }

   std::vector<overlay::Process> plannedProcesses;
   bool started = false;
   for (const ContainerReport &report : reports) {
      plannedProcesses.insert(plannedProcesses.end(), report.plan.processes.begin(),
                              report.plan.processes.end());
      started = started || !report.plan.services.empty();
   }
   std::vector<std::string> realProcesses = winsim::Processes();
   bool sameProcesses = realProcesses.size() == plannedProcesses.size();
   for (size_t i = 0; sameProcesses && i < realProcesses.size(); i++) {
      sameProcesses = SameProcess(plannedProcesses[i], realProcesses[i]);
   }
   if (!sameProcesses) {
      std::vector<std::string> shown;
      for (const overlay::Process &p : plannedProcesses) {
         shown.push_back(Utf8Of(p.commandLine));
      }
      Differ("the processes", LinesText(shown), LinesText(realProcesses));
   }

   std::optional<win::DWORD> service = winsim::ServiceState(SCRIBANT_SERVICE_NAME);
   std::optional<win::DWORD> plannedService =
       started ? std::optional<win::DWORD>(win::SERVICE_RUNNING) : serviceBefore;
   if (service != plannedService) {
      Differ("the service's state", std::to_string(plannedService.value_or(0)),
             std::to_string(service.value_or(0)));
   }

   for (size_t i = 0; i < runs.size(); i++) {
      const ContainerReport &report = reports[i];
      if (report.log != runs[i].log) {
         Differ(kContainers[i], LinesText(report.log), LinesText(runs[i].log));
      }
      FUZZ_CHECK((report.verdict == Verdict::Declined) == !runs[i].registered);
      FUZZ_CHECK((report.verdict == Verdict::WaitService) == runs[i].waited);
   }
   return 0;
}
