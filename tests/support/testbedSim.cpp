/*
 * testbedSim.cpp --
 *
 *    The tests' machine on Linux: the simulated machine in memory.
 */

#include "testbed.h"

#include "winsim/winsim.h"

namespace testbed {

namespace {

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
   if (!simValue) {
      return std::nullopt;
   }
   return Raw(simValue->type, simValue->data);
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   winsim::SetValue(path, name, ToSim(value));
}

void SetDevice(const std::string &name, const std::string &target) {
   std::vector<std::string> targets = {target};
   char buffer[4096];
   win::DWORD length = win::QueryDosDeviceA(name.c_str(), buffer, sizeof buffer);
   for (win::DWORD i = 0; i < length && buffer[i] != '\0';) {
      std::string older(&buffer[i]);
      targets.push_back(older);
      i += static_cast<win::DWORD>(older.size()) + 1;
   }
   winsim::SetDevice(name, targets);
}

void RemoveDevice(const std::string &name) {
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

std::string ImageOf(win::HANDLE process) {
   (void)process;
   /* The tests hold one process handle at a time. */
   for (const std::string &handle : winsim::OpenHandles()) {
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
   return winsim::GetSystem().wow64 == winsim::System::Wow64::Yes;
}

bool SetWow64(std::optional<bool> wow64) {
   winsim::System system = winsim::GetSystem();
   system.wow64 = !wow64    ? winsim::System::Wow64::Absent
                  : *wow64 ? winsim::System::Wow64::Yes
                           : winsim::System::Wow64::No;
   winsim::SetSystem(system);
   return true;
}

std::vector<std::string> OpenHandles() {
   return winsim::OpenHandles();
}

bool CountsHandles() {
   return true;
}

}  // namespace testbed
