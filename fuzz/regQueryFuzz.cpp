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

#include <algorithm>

#include "fuzzSupport.h"

namespace {

const char kProgram[] = "C:\\S\\c.exe";
/* The three values' names, made once. */
const std::string &NameOf(size_t i) {
   static const std::string *names[] = {new std::string("ListenToWTS"),
                                        new std::string("ListenToWTSCreatCmd"),
                                        new std::string("ListenToWTSDeleteCmd")};
   return *names[i];
}

struct Stored {
   winsim::Value value;
   /* The bytes RegQueryValueExA answers; of a string type only for a REG_SZ that is present,
    * the only one whose text is looked at. */
   std::string answer;
   bool present = false;
};

/*
 * The text FuzzedDataProvider::ConsumeRandomLengthString(max) answers, and
 * the bytes it takes, found a run at a time rather than byte by byte: the
 * bytes up to a backslash that is not doubled (which ends the text and is
 * taken with the byte after it; a doubled one is one backslash), at most
 * max. *front is where the provider's next byte from the front is.
 */
std::string RandomLengthString(FuzzedDataProvider *input, const uint8_t **front, size_t max) {
   const uint8_t *p = *front;
   size_t available = input->remaining_bytes();
   size_t used = 0;
   std::string text;
   text.reserve(std::min(max, available));
   while (text.size() < max && used < available) {
      size_t run = std::min(available - used, max - text.size());
      const void *slash = memchr(p + used, '\\', run);
      if (slash != nullptr) {
         run = static_cast<size_t>(static_cast<const uint8_t *>(slash) - (p + used));
      }
      text.append(reinterpret_cast<const char *>(p + used), run);
      used += run;
      if (slash == nullptr) {
         break; /* at max, or at the end */
      }
      used++; /* the backslash */
      if (used == available) {
         text += '\\';
         break;
      }
      if (p[used++] != '\\') {
         break;
      }
      text += '\\';
   }
   uint8_t skipped[256];
   for (size_t left = used; left > 0;) {
      size_t chunk = std::min(left, sizeof skipped);
      FUZZ_CHECK(input->ConsumeData(skipped, chunk) == chunk);
      left -= chunk;
   }
   *front += used;
   return text;
}

/* Reads one value of the input into stored. */
void Consume(FuzzedDataProvider *input, const uint8_t **front, Stored *stored) {
   static const uint32_t kTypes[] = {win::REG_SZ,    win::REG_SZ,        win::REG_DWORD,
                                     win::REG_DWORD, win::REG_EXPAND_SZ, win::REG_BINARY,
                                     win::REG_QWORD, win::REG_NONE,      win::REG_MULTI_SZ};
   stored->present = input->ConsumeBool();
   uint32_t type = input->PickValueInArray(kTypes);
   std::string bytes = RandomLengthString(input, front, 2 * SCRIBANT_COMMAND_SIZE + 8);
   bool isString = type == win::REG_SZ || type == win::REG_EXPAND_SZ || type == win::REG_MULTI_SZ;
   stored->value.type = type;
   stored->value.data.clear();
   if (isString) {
      /* A command names the program when it starts with a blank: "C:\S\c.exe" + the rest. */
      if (!bytes.empty() && bytes[0] == ' ') {
         bytes.insert(0, kProgram);
      }
      stored->value.data.resize(2 * bytes.size());
      fuzz::WidenBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                       stored->value.data.data());
      if (stored->present && type == win::REG_SZ) {
         stored->answer = winsim::AnsiOf(stored->value);
      }
   } else {
      stored->value.data.assign(bytes.begin(), bytes.end());
      stored->answer.swap(bytes);
   }
}

/*
 * The command line as the machine records it: the ANSI text when it
 * converts back to the stored text; otherwise the stored text (up to its
 * first NUL) was run, which the machine records in UTF-8.
 */
std::string StartedAs(const winsim::Value &stored, const std::string &text) {
   std::vector<gunichar2> units(stored.data.size() / 2);
   size_t count = 0;
   while (count < units.size() &&
          (units[count] = static_cast<gunichar2>(stored.data[2 * count] |
                                                 (stored.data[2 * count + 1] << 8))) != 0) {
      count++;
   }
   units.resize(count);
   /* As the ANSI text converts, but for its NUL: the same bytes as the stored units. */
   std::vector<uint8_t> bytes = winsim::StringValue(text).data;
   if (bytes.size() == 2 * count + 2 && memcmp(bytes.data(), stored.data.data(), 2 * count) == 0) {
      return text;
   }
   gchar *utf8 =
       g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, nullptr, nullptr);
   std::string started = utf8 != nullptr ? utf8 : "";
   g_free(utf8);
   return started;
}

/* The machine of an input before its values: the component's key, the program, the view known. */
void MakeMachine() {
   fuzz::Fresh();
   winsim::CreateKey(SCRIBANT_AUTOCONN_KEY);
   winsim::AddProgram(kProgram);
   RegistryRedirectFlag();
}

/*
 * The machine every input starts from, made once and made again after an
 * input that started a process (the processes started are the machine's
 * to forget). An input sets its values on it and takes them away again
 * afterwards, having found them unchanged; the whole registry must then be
 * the fixture's, so that nothing else changed either.
 */
const winsim::RegistrySnapshot &Fixture() {
   static const winsim::RegistrySnapshot fixture = [] {
      MakeMachine();
      return winsim::SnapshotRegistry();
   }();
   return fixture;
}

/* Whether a log line is prefix, text and suffix. */
bool LineIs(const std::string &line, const char *prefix, const std::string &text,
            const char *suffix) {
   size_t head = strlen(prefix);
   size_t tail = strlen(suffix);
   return line.size() == head + text.size() + tail && line.compare(0, head, prefix) == 0 &&
          line.compare(head, text.size(), text) == 0 &&
          line.compare(head + text.size(), tail, suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   const winsim::RegistrySnapshot &fixture = Fixture();
   fuzz::InputOnFixture scope;
   FuzzedDataProvider input(data, size);
   Stored stored[3];
   Stored &mode = stored[0];
   Stored &create = stored[1];
   Stored &remove = stored[2];
   const uint8_t *front =
       data; /* the provider takes the texts from the front, the rest from the end */
   for (Stored &value : stored) {
      Consume(&input, &front, &value);
   }
   for (size_t i = 0; i < 3; i++) {
      if (stored[i].present) {
         winsim::SetValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), NameOf(i), stored[i].value);
      }
   }

   bool isAuto = SBIsAuto();
   uint32_t flag = 0;
   bool readable = mode.present && mode.value.type == win::REG_DWORD && mode.answer.size() <= 4;
   for (size_t i = 0; readable && i < mode.answer.size(); i++) {
      flag |= static_cast<uint32_t>(static_cast<unsigned char>(mode.answer[i])) << (8 * i);
   }
   FUZZ_CHECK(isAuto == (readable && flag != 0));
   FUZZ_CHECK(fuzz::Log().size() == 1);
   char line[64];
   snprintf(line, sizeof line, "SBIsAuto: Read ListenToWTS: %d\n", static_cast<int>(flag));
   FUZZ_CHECK(fuzz::Log()[0] == (readable ? line : "SBIsAuto: failed to read\n"));

   size_t started = 0;
   for (const Stored *command : {&create, &remove}) {
      fuzz::Log().clear();
      bool ran = SBSync(command == &create);
      bool runnable = command->present && command->value.type == win::REG_SZ &&
                      command->answer.size() < SCRIBANT_COMMAND_SIZE;
      std::vector<std::string> processes = winsim::Processes();
      FUZZ_CHECK(processes.size() == started + (ran ? 1 : 0));
      started = processes.size();
      if (ran) {
         FUZZ_CHECK(runnable);
         std::string text = command->answer.substr(0, command->answer.find('\0'));
         FUZZ_CHECK(processes.back() == StartedAs(command->value, text));
         FUZZ_CHECK(fuzz::Log().size() == 1 &&
                    LineIs(fuzz::Log()[0], "SBSync: invoking '", text, "'\n"));
      } else {
         FUZZ_CHECK(fuzz::Log().back() == "Failed to invoke autoconnect helper\n");
         FUZZ_CHECK(fuzz::Log().size() == (runnable ? 2u : 1u));
      }
   }
   FUZZ_CHECK(winsim::OpenHandles().empty());
   /* The values as the input stored them, and once they are gone, the fixture's registry. */
   for (size_t i = 0; i < 3; i++) {
      std::optional<winsim::Value> now =
          winsim::GetValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), NameOf(i));
      FUZZ_CHECK(now.has_value() == stored[i].present);
      FUZZ_CHECK(!now || fuzz::SameValue(*now, stored[i].value));
      if (now) {
         winsim::DeleteValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), NameOf(i));
      }
   }
   FUZZ_CHECK(winsim::RegistryIs(fixture));
   if (started != 0) {
      MakeMachine();
      FUZZ_CHECK(winsim::RegistryIs(fixture));
   }
   return 0;
}
