/*
 * regQueryFuzz.cpp --
 *
 *    What RegQueryValueExA can answer to the mode read and the command
 *    reads: "ListenToWTS" and both session commands of any type and bytes.
 *    The mode is on only for a nonzero REG_DWORD of at most four bytes; a
 *    command runs only as a REG_SZ shorter than the buffer, exactly as its
 *    stored text up to the first NUL (logged in its ANSI form); no handle
 *    stays open.
 */

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzSupport.h"

namespace {

const char kProgram[] = "C:\\S\\c.exe";

struct Stored {
   winsim::Value value;
   std::string answer; /* the bytes RegQueryValueExA answers */
   bool present = false;
};

Stored Consume(FuzzedDataProvider *input) {
   static const uint32_t kTypes[] = {win::REG_SZ,    win::REG_SZ,        win::REG_DWORD,
                                     win::REG_DWORD, win::REG_EXPAND_SZ, win::REG_BINARY,
                                     win::REG_QWORD, win::REG_NONE,      win::REG_MULTI_SZ};
   Stored stored;
   stored.present = input->ConsumeBool();
   uint32_t type = input->PickValueInArray(kTypes);
   std::string bytes = input->ConsumeRandomLengthString(2 * SCRIBANT_COMMAND_SIZE + 8);
   bool isString = type == win::REG_SZ || type == win::REG_EXPAND_SZ || type == win::REG_MULTI_SZ;
   stored.value.type = type;
   if (isString) {
      /* A command names the program when it starts with a blank: "C:\S\c.exe" + the rest. */
      if (!bytes.empty() && bytes[0] == ' ') {
         bytes = kProgram + bytes;
      }
      for (unsigned char c : bytes) {
         stored.value.data.push_back(c);
         stored.value.data.push_back(0);
      }
      stored.answer = winsim::AnsiOf(stored.value);
   } else {
      stored.value.data.assign(bytes.begin(), bytes.end());
      stored.answer = bytes;
   }
   return stored;
}

/*
 * The command line as the machine records it: the ANSI text when it
 * converts back to the stored text; otherwise the stored text (up to its
 * first NUL) was run, which the machine records in UTF-8.
 */
std::string StartedAs(const winsim::Value &stored, const std::string &text) {
   std::vector<gunichar2> units;
   for (size_t i = 0; i + 1 < stored.data.size(); i += 2) {
      gunichar2 unit = static_cast<gunichar2>(stored.data[i] | (stored.data[i + 1] << 8));
      if (unit == 0) {
         break;
      }
      units.push_back(unit);
   }
   std::vector<uint8_t> bytes = winsim::StringValue(text).data; /* as the ANSI text converts */
   std::vector<gunichar2> back;
   for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      back.push_back(static_cast<gunichar2>(bytes[i] | (bytes[i + 1] << 8)));
   }
   back.pop_back(); /* its NUL */
   if (back == units) {
      return text;
   }
   gchar *utf8 =
       g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, nullptr, nullptr);
   std::string started = utf8 != nullptr ? utf8 : "";
   g_free(utf8);
   return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   FuzzedDataProvider input(data, size);
   Stored mode = Consume(&input);
   Stored create = Consume(&input);
   Stored remove = Consume(&input);
   winsim::CreateKey(SCRIBANT_AUTOCONN_KEY);
   winsim::AddProgram(kProgram);
   if (mode.present) {
      winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTS", mode.value);
   }
   if (create.present) {
      winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd", create.value);
   }
   if (remove.present) {
      winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSDeleteCmd", remove.value);
   }
   RegistryRedirectFlag();
   winsim::RegistrySnapshot before = winsim::SnapshotRegistry();

   fuzz::Log().clear();
   bool isAuto = SBIsAuto();
   uint32_t flag = 0;
   bool readable = mode.present && mode.value.type == win::REG_DWORD && mode.answer.size() <= 4;
   for (size_t i = 0; readable && i < mode.answer.size(); i++) {
      flag |= static_cast<uint32_t>(static_cast<unsigned char>(mode.answer[i])) << (8 * i);
   }
   FUZZ_CHECK(isAuto == (readable && flag != 0));
   FUZZ_CHECK(fuzz::Log().size() == 1);
   FUZZ_CHECK(fuzz::Log()[0] ==
              (readable ? fuzz::Format("SBIsAuto: Read ListenToWTS: %d\n", static_cast<int>(flag))
                        : std::string("SBIsAuto: failed to read\n")));

   for (const Stored *command : {&create, &remove}) {
      fuzz::Log().clear();
      size_t started = winsim::Processes().size();
      bool ran = SBSync(command == &create);
      bool runnable = command->present && command->value.type == win::REG_SZ &&
                      command->answer.size() < SCRIBANT_COMMAND_SIZE;
      std::string text = command->answer.substr(0, command->answer.find('\0'));
      std::vector<std::string> processes = winsim::Processes();
      FUZZ_CHECK(processes.size() == started + (ran ? 1 : 0));
      if (ran) {
         FUZZ_CHECK(runnable);
         FUZZ_CHECK(processes.back() == StartedAs(command->value, text));
         FUZZ_CHECK(fuzz::Log().size() == 1 &&
                    fuzz::Log()[0] == "SBSync: invoking '" + text + "'\n");
      } else {
         FUZZ_CHECK(fuzz::Log().back() == "Failed to invoke autoconnect helper\n");
         FUZZ_CHECK(fuzz::Log().size() == (runnable ? 2u : 1u));
      }
   }
   FUZZ_CHECK(winsim::OpenHandles().empty());
   FUZZ_CHECK(winsim::RegistryIs(before));
   return 0;
}
