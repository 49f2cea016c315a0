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
   Value value;
   value.type = simValue->type;
   value.data = simValue->data;
   return value;
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   winsim::SetValue(path, name, ToSim(value));
}

void SetDevice(const std::string &name, const std::string &target) {
   winsim::SetDevice(name, {target});
}

void RemoveDevice(const std::string &name) {
   winsim::RemoveDevice(name);
}

std::vector<std::string> OpenHandles() {
   return winsim::OpenHandles();
}

}  // namespace testbed
