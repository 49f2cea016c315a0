/*
 * testbedSim.cpp --
 *
 *    The tests' machine on Linux: the simulated machine in memory.
 */

#include "testbed.h"
#include "win/faults.h"

#include <cctype>
#include <map>

#include "winsim/winsim.h"

namespace testbed {

namespace {

/* The targets the tests defined, by upper-case name, newest first (not asked of the machine, whose
 * calls are counted). */
std::map<std::string, std::vector<std::string>> &Defined() {
   // Built on first use and shared by SetDevice, RemoveDevice and Fresh, which must keep it in
   // step with the machine's own device table.
   static std::map<std::string, std::vector<std::string>> defined;
   return defined;
}

std::string Upper(std::string text) {
   for (char &c : text) {
      // The cast matters: toupper is undefined for negative values other than EOF, which a plain
      // char above 0x7F can be.
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
   }
   return text;
}

/* The UTF-16 units of a name as the machine holds it: UTF-8, an unpaired surrogate as its code's
 * three bytes. */
std::u16string UnitsOf(const std::string &utf8) {
   std::u16string units;
   for (size_t i = 0; i < utf8.size();) {
      unsigned char lead = static_cast<unsigned char>(utf8[i]);
      // The lead byte tells how many continuation bytes follow: 0x41 none, 0xC3 one, 0xE2 two,
      // 0xF0 three.
      int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
      // The mask drops the length bits of the lead byte: 0x1F for one more byte, 0x0F for two,
      // 0x07 for three.
      uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
      // The bound on i + k keeps a sequence cut off at the end of the string from reading past it;
      // the bits gathered so far are then used as they are.
      for (int k = 1; k <= extra && i + k < utf8.size(); k++) {
         c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
      i += extra + 1;
      // A code above 0xFFFF needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
      // bits give 0xD83D and lower ten bits 0xDE00.
      if (c >= 0x10000) {
         units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
         units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
         // A lone surrogate passes through here unchanged: ED A0 80 decodes to 0xD800 and stays
         // one unit, where a strict UTF-8 converter would refuse it.
         units += static_cast<char16_t>(c);
      }
   }
   return units;
}

winsim::Value ToSim(const Value &value) {
   winsim::Value simValue;
   simValue.type = value.type;
   simValue.data = value.data;
   return simValue;
}

}  // namespace

bool Simulated() {
   return true;
}

void Fresh() {
   winsim::UseMemory();
   faults::Reset();
   // Must go along with the machine's reset: targets left here would be handed back to the machine
   // by the next SetDevice of the same name.
   Defined().clear();
}

bool KeyExists(const std::string &path) {
   return winsim::KeyExists(path);
}

void CreateKey(const std::string &path) {
   winsim::CreateKey(path);
}

void DeleteKey(const std::string &path) {
   winsim::DeleteKey(path);
}

std::optional<Value> GetValue(const std::string &path, const std::string &name) {
   std::optional<winsim::Value> simValue = winsim::GetValue(path, name);
   // None means there is no such value; a value with no data still comes back, with its type and
   // empty bytes.
   if (!simValue) {
      return std::nullopt;
   }
   return Raw(simValue->type, simValue->data);
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   winsim::SetValue(path, name, ToSim(value));
}

void SetDevice(const std::string &name, const std::string &target) {
   // The upper-case key lets "com3" and "COM3" share one list, which is created empty on first
   // use.
   std::vector<std::string> &targets = Defined()[Upper(name)];
   // The newest target goes first and the whole list is handed over again: after A and then B, the
   // machine is given {B, A}.
   targets.insert(targets.begin(), target);
   winsim::SetDevice(name, targets);
}

void RemoveDevice(const std::string &name) {
   // Forgets all the targets of the name at once, so a later SetDevice starts a new list. A name
   // that was not defined is no error here.
   Defined().erase(Upper(name));
   winsim::RemoveDevice(name);
}

bool SetService(const std::string &name, win::DWORD state) {
   winsim::SetService(name, state);
   return true;
}

std::optional<win::DWORD> ServiceState(const std::string &name) {
   return winsim::ServiceState(name);
}

void AddProgram(const std::string &fullPath) {
   winsim::AddProgram(fullPath);
}

std::string RunFrom(const std::string &fullPath) {
   return fullPath;
}

std::string ImageOf(win::HANDLE process) {
   (void)process;
   /* The tests hold one process handle at a time. */
   for (const std::string &handle : winsim::OpenHandles()) {
      // The handle itself is not looked at: the first open handle listed as "process " plus a path
      // answers, and the eight characters of that prefix are cut off. With none open the result is
      // "".
      if (handle.compare(0, 8, "process ") == 0) {
         return handle.substr(8);
      }
   }
   return std::string();
}

void AwaitExit(win::HANDLE process) {
   (void)process;
}

std::vector<std::string> Processes() {
   return winsim::Processes();
}

std::string ApplicationDirectory() {
   return winsim::GetSystem().applicationDirectory;
}

std::string SystemDirectory() {
   return winsim::GetSystem().systemDirectory;
}

std::string WindowsDirectory() {
   return winsim::GetSystem().windowsDirectory;
}

bool Wow64() {
   // Absent answers false just as No does, so this cannot tell a system without IsWow64Process
   // from one that is not WOW64.
   return winsim::GetSystem().wow64 == winsim::System::Wow64::Yes;
}

bool SetWow64(std::optional<bool> wow64) {
   winsim::System system = winsim::GetSystem();
   // The empty case has to be tested first, since *wow64 may be read only when it holds a value:
   // none gives Absent, true Yes and false No.
   system.wow64 = !wow64   ? winsim::System::Wow64::Absent
                  : *wow64 ? winsim::System::Wow64::Yes
                           : winsim::System::Wow64::No;
   winsim::SetSystem(system);
   return true;
}

bool SetUiLanguage(win::LANGID langId) {
   // Changes a copy of the current settings, so that the code page, folders and other fields keep
   // their values; the result is whatever SetSystem answers.
   winsim::System system = winsim::GetSystem();
   system.uiLangId = langId;
   return winsim::SetSystem(system);
}

bool Records(const std::string &fullPath) {
   (void)fullPath;
   return true;
}

std::string RegistryText() {
   return winsim::ExportReg();
}

bool UseCodePage(win::UINT codePage) {
   winsim::System system = winsim::GetSystem();
   system.ansiCodePage = codePage;
   return winsim::SetSystem(system);
}

bool UseLocale(win::UINT codePage, win::LANGID langId, win::LANGID uiLangId) {
   // All three settings go over in a single SetSystem call, so the machine is not given the new
   // code page together with the old languages in between.
   winsim::System system = winsim::GetSystem();
   system.ansiCodePage = codePage;
   system.defaultLangId = langId;
   system.uiLangId = uiLangId;
   return winsim::SetSystem(system);
}

std::vector<std::string> OpenHandles() {
   return winsim::OpenHandles();
}

bool CountsHandles() {
   return true;
}

void DeleteValue(const std::string &path, const std::string &name) {
   winsim::DeleteValue(path, name);
}

std::vector<std::u16string> ValueNames(const std::string &path) {
   std::vector<std::u16string> names;
   for (const winsim::RegistryEntry &entry : winsim::Registry()) {
      // Entries without a name are passed over, while a value whose name is empty still counts.
      // Whole keys are compared without regard to case, as the registry does, so values of subkeys
      // do not match.
      if (entry.name.has_value() && Upper(entry.key) == Upper(path)) {
         names.push_back(UnitsOf(*entry.name));
      }
   }
   return names;
}

}  // namespace testbed
