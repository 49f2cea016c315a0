/*
 * testbedWin32.cpp --
 *
 *    The tests' machine on Windows: the real registry (the 64-bit view,
 *    where the printing components keep their values) and the real DOS
 *    device table. Meant for a test machine or a Wine prefix of the tests'
 *    own: Fresh() deletes the printing components' keys.
 */

#include "testbed.h"

#include <windows.h>

#include <set>
#include <vector>

namespace testbed {

namespace {

const char *const kRoots[] = {
    "SOFTWARE\\Scribant",
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For Corvane",
};

/* Device names defined by the tests, and their targets, so that Fresh() can undo them. */
std::set<std::pair<std::string, std::string>> &Defined() {
   static std::set<std::pair<std::string, std::string>> defined;
   return defined;
}

std::wstring Wide(const std::string &text) {
   return std::wstring(text.begin(), text.end());
}

/*
 * Deletes path and everything below it, in the 64-bit view. Not with
 * RegDeleteTreeA: it opens the subkeys without view bits, so that a 32-bit
 * build (under WOW64) would look for them in the 32-bit view and leave the
 * 64-bit keys in place.
 */
void DeleteTree(const std::string &path) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return;
   }
   std::vector<std::string> subkeys;
   for (DWORD i = 0;; i++) {
      char name[256];
      DWORD length = sizeof name;
      if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
         break;
      }
      subkeys.emplace_back(name, length);
   }
   RegCloseKey(key);
   for (const std::string &subkey : subkeys) {
      DeleteTree(path + "\\" + subkey);
   }
   RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}

}  // namespace

void Fresh() {
   for (const char *root : kRoots) {
      DeleteTree(root);
   }
   for (const auto &device : Defined()) {
      DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                       device.first.c_str(), device.second.c_str());
   }
   Defined().clear();
}

bool KeyExists(const std::string &path) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return false;
   }
   RegCloseKey(key);
   return true;
}

void CreateKey(const std::string &path) {
   HKEY key;
   if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
   }
}

void DeleteKey(const std::string &path) {
   DeleteTree(path);
}

std::optional<Value> GetValue(const std::string &path, const std::string &name) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return std::nullopt;
   }
   std::wstring wideName = Wide(name);
   DWORD type = 0;
   DWORD size = 0;
   std::optional<Value> result;
   if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      Value value;
      value.type = type;
      value.data.resize(size);
      if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type,
                           size > 0 ? value.data.data() : nullptr, &size) == ERROR_SUCCESS) {
         value.data.resize(size);
         result = value;
      }
   }
   RegCloseKey(key);
   return result;
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   HKEY key;
   if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return;
   }
   std::wstring wideName = Wide(name);
   /*
    * Windows counts a terminating NUL that the caller left out of the count
    * when one follows the data; a string meant to be stored without its NUL
    * is therefore followed by other bytes.
    */
   std::vector<uint8_t> data = value.data;
   data.push_back(0xFF);
   data.push_back(0xFF);
   RegSetValueExW(key, wideName.c_str(), 0, value.type, data.data(),
                  static_cast<DWORD>(value.data.size()));
   RegCloseKey(key);
}

void SetDevice(const std::string &name, const std::string &target) {
   if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, name.c_str(), target.c_str())) {
      Defined().insert({name, target});
   }
}

void RemoveDevice(const std::string &name) {
   for (auto it = Defined().begin(); it != Defined().end();) {
      if (it->first == name) {
         DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                          it->first.c_str(), it->second.c_str());
         it = Defined().erase(it);
      } else {
         ++it;
      }
   }
}

std::vector<std::string> OpenHandles() {
   return {};
}

}  // namespace testbed
