/*
 * orvokitTest.cpp --
 *
 *    The host library: formatting, the virtual machine's configuration file,
 *    log records in both formats and the module name each record carries,
 *    Panic, and the registration arrays.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostTestSupport.h"
#include "orvokit/orvokitHost.h"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// Splits on '\n' without inventing an empty last line: "a\n" gives one line, "a\n\nb" gives "a",
// "", "b". A tail without a newline still counts as a line, so the counts asserted on log files
// include an unfinished record.
std::vector<std::string> SplitLines(const std::string &text) {
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         lines.push_back(text.substr(start));
         break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return lines;
}

// The host library keeps its configuration, sink, panic handler and container name globally, so
// this fixture resets them around each test. It does not reset the log file, the text converter or
// the log error handler. A test that sets one of these has to clear it again itself, or later
// tests inherit it.
class OrvokitTest : public ::testing::Test {
 protected:
   void SetUp() override {
      Orvokit_ClearVmConfig();
      Orvokit_FailAsprintfAt(0);
      // This name opens the text records that the tests compare, as in "gxtest hostTests: ...". A
      // test that expects another name sets it after this.
      Orvokit_SetContainerName("gxtest");
      Orvokit_SetLogSink(&OrvokitTest::Capture, this);
   }

   void TearDown() override {
      // The sink holds a raw pointer to this fixture, which is destroyed after TearDown. Left in
      // place, it would let a later record be appended to a dead object.
      Orvokit_SetLogSink(nullptr, nullptr);
      Orvokit_SetPanicHandler(nullptr);
      Orvokit_ClearVmConfig();
      Orvokit_FailAsprintfAt(0);
   }

   /* (module, message) of every record so far. */
   std::vector<std::pair<std::string, std::string>> records_;

 private:
   // Static because the library takes a plain function pointer; the fixture comes back through
   // data, as passed in SetUp. Both strings are copied into the pair, so a record outlives the
   // caller's buffers and even an unloaded module.
   static void Capture(const char *module, const char *message, void *data) {
      static_cast<OrvokitTest *>(data)->records_.emplace_back(module, message);
   }
};

/* --- Str_Sprintf, Str_Asprintf ------------------------------------------- */

struct SprintfCase {
   // The size told to Str_Sprintf, not that of the real buffer, which is larger so that overruns
   // can be seen.
   size_t size;
   int value;
   const char *text;
   // The length without the NUL when the text fits, -1 when it was cut.
   int32_t result;
};

// A cut text is still terminated. With size 6 and value 123, "COM123" would need 7 bytes, so
// "COM12" and its NUL are kept and the result is -1. With size 1 only the NUL fits, which leaves
// "".
TEST(StrSprintf, FitsOrCutsWithinSize) {
   const SprintfCase cases[] = {
       {6, 3, "COM3", 4},     {6, 12, "COM12", 5}, /* exactly fills the buffer with its NUL */
       {6, 123, "COM12", -1}, {6, -1, "COM-1", 5}, {4, 5, "COM", -1},
       {1, 5, "", -1},        {16, 9, "COM9", 4},
   };
   for (const SprintfCase &c : cases) {
      // Must stay larger than the largest size in the table (16), or there would be no marked
      // bytes left to check behind it.
      char buf[24];
      memset(buf, 'X', sizeof buf);
      EXPECT_EQ(Str_Sprintf(buf, c.size, "COM%d", c.value), c.result)
          << "size " << c.size << " value " << c.value;
      EXPECT_STREQ(buf, c.text);
      for (size_t k = c.size; k < sizeof buf; k++) {
         ASSERT_EQ(buf[k], 'X') << "wrote byte " << k << " beyond size " << c.size;
      }
   }
}

TEST(StrSprintf, EmptyTextAndZeroSize) {
   char buf[4] = {'X', 'X', 'X', 'X'};
   EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%s", ""), 0);
   EXPECT_STREQ(buf, "");
   // The call before this put a NUL here. The marker is restored to show that size 0 writes
   // nothing at all, not even a terminator.
   buf[0] = 'X';
   EXPECT_EQ(Str_Sprintf(buf, 0, "COM%d", 1), -1);
   EXPECT_EQ(buf[0], 'X');
}

TEST_F(OrvokitTest, AsprintfFormatsAndReportsLength) {
   // A value the call cannot produce for this text, so a length that was never stored is noticed.
   size_t length = 99;
   char *text = Str_Asprintf(&length, "net start %s", "SBAutoConnSvc");
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, "net start SBAutoConnSvc");
   EXPECT_EQ(length, strlen("net start SBAutoConnSvc"));
   free(text);

   // The length pointer may be null, and the result must grow with the text: 5002 characters here,
   // with the angle brackets.
   std::string longText(5000, 'q');
   text = Str_Asprintf(nullptr, "<%s>", longText.c_str());
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(std::string(text), "<" + longText + ">");
   free(text);
}

// The number counts calls from the moment of arming. With 2, the first call succeeds, the second
// returns null and the third succeeds again without any reset. Arming with 0 cancels a pending
// failure, which the second half shows by arming 1 and then 0 before a call.
TEST_F(OrvokitTest, AsprintfFailsAtTheArmedCallOnly) {
   Orvokit_FailAsprintfAt(2);
   char *first = Str_Asprintf(nullptr, "a%d", 1);
   char *second = Str_Asprintf(nullptr, "b%d", 2);
   char *third = Str_Asprintf(nullptr, "c%d", 3);
   EXPECT_STREQ(first, "a1");
   EXPECT_EQ(second, nullptr);
   EXPECT_STREQ(third, "c3");
   free(first);
   free(third);

   Orvokit_FailAsprintfAt(1);
   Orvokit_FailAsprintfAt(0);
   char *next = Str_Asprintf(nullptr, "d");
   EXPECT_STREQ(next, "d");
   free(next);
}

/* --- Virtual machine configuration --------------------------------------- */

std::string ConfigValue(const char *key) {
   // The query hands over an allocated string, which is copied and freed here so that callers own
   // nothing. A missing key becomes "<unset>", which keeps it apart from a key whose value is
   // empty.
   char *value = RpcMonx_ConfigGetString(nullptr, key);
   if (value == nullptr) {
      return "<unset>";
   }
   std::string copy = value;
   free(value);
   return copy;
}

struct ConfigCase {
   const char *content;
   const char *key;
   const char *value;
};

// Among the less obvious rules: the last of two equal keys wins, a UTF-8 byte order mark before
// the first key is skipped, CRLF line ends are accepted, and a '#' starts a comment only outside
// the quotes, so "a#b = c" is a whole value.
TEST_F(OrvokitTest, ConfigFileLines) {
   const ConfigCase cases[] = {
       {"vprint.scribantBackend = \"serial1\"\n", "vprint.scribantBackend", "serial1"},
       {"k=\"v\"", "k", "v"},
       {"  k\t=\t\"two words\"  \n", "k", "two words"},
       {"# comment\n\n   # indented comment\nk = \"v\"\n\n", "k", "v"},
       {"k = \"say \\\"hi\\\" \\\\ end\"\n", "k", "say \"hi\" \\ end"},
       {"k = \"v\"\r\nother = \"w\"\r\n", "k", "v"},
       {"k = \"v\"\r\nother = \"w\"\r\n", "other", "w"},
       {"k = \"\"\n", "k", ""},
       {"k = \"1\"\nk = \"2\"\n", "k", "2"},
       {"\xEF\xBB\xBFk = \"v\"\n", "k", "v"},
       {"k = \"v\"   # trailing note\n", "k", "v"},
       {"k = \"a#b = c\"\n", "k", "a#b = c"},
       {"a = \"1\"\n", "b", "<unset>"},
   };
   TempDir dir;
   for (const ConfigCase &c : cases) {
      // Each round overwrites the same file and loads it anew. This relies on a load dropping what
      // the previous round configured.
      std::string path = dir.Write("vm.cfg", c.content);
      char error[256] = "untouched";
      ASSERT_TRUE(Orvokit_LoadVmConfig(path.c_str(), error, sizeof error))
          << c.content << ": " << error;
      EXPECT_EQ(ConfigValue(c.key), c.value) << c.content;
   }
}

struct MalformedCase {
   const char *content;
   const char *where; /* ":LINE: what is wrong" after the path */
};

// Line numbers start at 1 and count comments and blank lines, so "broken" after a header, an empty
// line and one good line is reported at 4. In the fifth case the last quote is escaped and
// therefore belongs to the value, which leaves the string unclosed.
TEST_F(OrvokitTest, MalformedConfigLineNamesFileAndLine) {
   const MalformedCase cases[] = {
       {"k \"v\"\n", ":1: expected '=' after the key"},
       {"k = v\n", ":1: value must be in double quotes"},
       {"k =\n", ":1: value must be in double quotes"},
       {"k = \"v\n", ":1: missing closing quote"},
       {"k = \"v\\\"\n", ":1: missing closing quote"},
       {"= \"v\"\n", ":1: missing key before '='"},
       {"\"k\" = \"v\"\n", ":1: expected a key"},
       {"k = \"a\\qb\"\n", ":1: unknown escape (only \\\" and \\\\)"},
       {"k = \"v\" extra\n", ":1: unexpected text after the value"},
       {"k = \"v\"\"w\"\n", ":1: unexpected text after the value"},
       {"# header\n\nok = \"1\"\nbroken\n", ":4: expected '=' after the key"},
       {"ok = \"1\"\r\nbad = 2\r\n", ":2: value must be in double quotes"},
       {"ok = \"1\"\nlast = \"no end", ":2: missing closing quote"},
   };
   TempDir dir;
   for (const MalformedCase &c : cases) {
      std::string path = dir.Write("vm.cfg", c.content);
      // Set again in each round because a failed load empties the configuration. The later check
      // of "ok" covers the other half: good lines read before the bad one are not kept either.
      Orvokit_SetVmConfig("earlier", "kept?");
      char error[256] = "";
      EXPECT_FALSE(Orvokit_LoadVmConfig(path.c_str(), error, sizeof error)) << c.content;
      EXPECT_EQ(std::string(error), path + c.where) << c.content;
      EXPECT_EQ(ConfigValue("earlier"), "<unset>") << "configuration not emptied: " << c.content;
      EXPECT_EQ(ConfigValue("ok"), "<unset>") << c.content;
   }
}

/* Files that are not read at all: the open of a FIFO would wait for a writer, /dev/zero never ends.
 */
TEST_F(OrvokitTest, ConfigFileMustBeARegularFileOfAtMostOneMiB) {
   TempDir dir;
   // The limit is inclusive. The setting with its newline takes 8 bytes, and the padding of
   // 1048576 - 8 newlines brings the file to exactly 1 MiB; the next file is one byte longer.
   std::string exact = dir.Write("exact.cfg", "k = \"v\"\n" + std::string(1024 * 1024 - 8, '\n'));
   std::string over = dir.Write("over.cfg", std::string(1024 * 1024 + 1, '\n'));
   std::string folder = dir.File("folder");
   ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
   struct Case {
      std::string path;
      const char *problem; /* nullptr: loads */
   };
   std::vector<Case> cases = {
       {exact, nullptr},
       {over, ": larger than 1 MiB"},
       {folder, ": not a regular file"},
   };
#ifndef _WIN32
   std::string fifo = dir.File("fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   cases.push_back({fifo, ": not a regular file"});
   cases.push_back({"/dev/zero", ": not a regular file"});
#endif
   for (const Case &c : cases) {
      char error[256] = "";
      // The comparison with FALSE turns the result into a bool, so it can be matched against
      // whether a problem is expected. On success the error buffer has to stay empty.
      EXPECT_EQ(Orvokit_LoadVmConfig(c.path.c_str(), error, sizeof error) != FALSE,
                c.problem == nullptr)
          << c.path;
      EXPECT_EQ(std::string(error), c.problem != nullptr ? c.path + c.problem : "") << c.path;
   }
}

TEST_F(OrvokitTest, MissingConfigFile) {
   TempDir dir;
   std::string path = dir.File("absent.cfg");
   char error[256] = "";
   EXPECT_FALSE(Orvokit_LoadVmConfig(path.c_str(), error, sizeof error));
   // The reason is built with strerror because its wording depends on the platform.
   EXPECT_EQ(std::string(error), path + ": cannot open: " + strerror(ENOENT));
}

TEST_F(OrvokitTest, LoadReplacesTheConfiguration) {
   TempDir dir;
   Orvokit_SetVmConfig("earlier", "x");
   std::string path = dir.Write("vm.cfg", "k = \"v\"\n");
   // A caller that does not want the error text may pass a null buffer with size 0.
   ASSERT_TRUE(Orvokit_LoadVmConfig(path.c_str(), nullptr, 0));
   EXPECT_EQ(ConfigValue("earlier"), "<unset>");
   EXPECT_EQ(ConfigValue("k"), "v");
}

TEST_F(OrvokitTest, ConfigQueryAnswersNewCopies) {
   Orvokit_SetVmConfig("vprint.scribantBackend", "serial2");
   char *first = RpcMonx_ConfigGetString(nullptr, "vprint.scribantBackend");
   ASSERT_NE(first, nullptr);
   // Changing the first answer shows whether it shares storage with the configuration: if it did,
   // the second query would read "Xerial2". The first is freed only after the pointers are
   // compared, so its address cannot have been reused.
   first[0] = 'X';
   char *second = RpcMonx_ConfigGetString(nullptr, "vprint.scribantBackend");
   EXPECT_STREQ(second, "serial2");
   EXPECT_NE(first, second);
   free(first);
   free(second);

   // Setting a null value removes the key, and a query then answers null rather than an empty
   // string.
   Orvokit_SetVmConfig("vprint.scribantBackend", nullptr);
   EXPECT_EQ(RpcMonx_ConfigGetString(nullptr, "vprint.scribantBackend"), nullptr);
}

/* --- Log records ---------------------------------------------------------- */

TEST_F(OrvokitTest, SinkReceivesMessagesAsFormattedWithCallerModule) {
   // Debug takes no module argument, yet its records carry the name of the calling module, whereas
   // Orvokit_HostLog is given the name. The sink gets the message unchanged: a final newline
   // stays, and none is added where it is missing.
   Debug("SBIsAuto: Read %s: %d\n", "ListenToWTS", -1);
   Debug("Could not query service status: 0x%08x", 5u);
   Orvokit_HostLog("gxhost", "container %s: stopped\n", "gxusr");
   EXPECT_THAT(records_,
               ElementsAre(Pair("hostTests", "SBIsAuto: Read ListenToWTS: -1\n"),
                           Pair("hostTests", "Could not query service status: 0x00000005"),
                           Pair("gxhost", "container gxusr: stopped\n")));
}

TEST_F(OrvokitTest, RecordsNameTheModuleThatLogged) {
   // A second loaded module is needed to get a caller other than the test program. The calls below
   // alternate between the two, so a module name remembered from an earlier call would show up as
   // a wrong pair.
   GModule *demo = g_module_open(DEMO_CALLER_PATH, G_MODULE_BIND_LOCAL);
   ASSERT_NE(demo, nullptr) << g_module_error();
   gpointer symbol = nullptr;
   ASSERT_TRUE(g_module_symbol(demo, "DemoDebug", &symbol));
   auto demoDebug = reinterpret_cast<int (*)(const char *)>(symbol);

   demoDebug("from the module\n");
   Debug("from the test\n");
   demoDebug("again");
   EXPECT_THAT(records_,
               ElementsAre(Pair("demoCaller", "from the module\n"),
                           Pair("hostTests", "from the test\n"), Pair("demoCaller", "again")));
   g_module_close(demo);
}

TEST_F(OrvokitTest, RawLogHoldsPluginMessagesExactly) {
   TempDir dir;
   std::string path = dir.File("raw.log");
   FILE *file = fopen(path.c_str(), "w");
   ASSERT_NE(file, nullptr);
   Orvokit_SetLogFile(file, ORVOKIT_LOG_RAW);

   Debug("VPrint: No backend configured.\n");
   // Read while the file is still open, so the text is there only if the record was flushed at
   // once.
   EXPECT_EQ(ReadFile(path), "VPrint: No backend configured.\n") << "record not flushed";
   // This record is absent from the expected content, since the raw format keeps only what went
   // through Debug. Nothing separates raw messages either: "0x00000424" runs straight into "two",
   // and the empty message leaves no trace.
   Orvokit_HostLog("gxhost", "loaded plug-in %s: declined\n", "x");
   Debug("Could not query service status: 0x%08x", 0x424u);
   Debug("%s", "");
   Debug("two\n\n");
   // Detached before fclose, so that the library never holds a closed stream. The other log tests
   // keep the same order.
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   fclose(file);

   EXPECT_EQ(ReadFile(path),
             "VPrint: No backend configured.\n"
             "Could not query service status: 0x00000424"
             "two\n\n");
}

// A record reads timestamp, container, module, message. One final newline of the message serves as
// the end of the record, and one is added when the message has none, so each call makes exactly
// one line. Even the empty message does, as "gxusr hostTests: ".
TEST_F(OrvokitTest, TextLogOneRecordPerLine) {
   TempDir dir;
   std::string path = dir.File("text.log");
   FILE *file = fopen(path.c_str(), "w");
   ASSERT_NE(file, nullptr);
   Orvokit_SetContainerName("gxusr");
   Orvokit_SetLogFile(file, ORVOKIT_LOG_TEXT);

   Debug("SBSync: invoking '%s'\n", "C:\\sb\\connect.exe COM3");
   ASSERT_EQ(SplitLines(ReadFile(path)).size(), 1u) << "record not flushed";
   Debug("Could not query service status: 0x%08x", 0x424u);
   Orvokit_HostLog("gxhost", "container %s: emitting orv_shutdown\n", "gxusr");
   Debug("%s", "");
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   fclose(file);

   std::string text = ReadFile(path);
   ASSERT_FALSE(text.empty());
   EXPECT_EQ(text.back(), '\n');
   std::vector<std::string> lines;
   for (const std::string &line : SplitLines(text)) {
      lines.push_back(WithoutTimestamp(line));
   }
   EXPECT_THAT(lines, ElementsAre("gxusr hostTests: SBSync: invoking 'C:\\sb\\connect.exe COM3'",
                                  "gxusr hostTests: Could not query service status: 0x00000424",
                                  "gxusr gxhost: container gxusr: emitting orv_shutdown",
                                  "gxusr hostTests: "));
}

/* A stored command with a line break must not forge a record of the host's in a text log. */
TEST_F(OrvokitTest, TextLogEscapesControlCharactersRawLogKeepsThem) {
   // Holds a line feed followed by what looks like a complete record, then a carriage return, a
   // tab, two other control bytes and a literal backslash with n. In the text log the literal pair
   // comes out with a doubled backslash, which sets it apart from the escaped line feed.
   const char message[] =
       "SBSync: invoking 'run\n2026-01-01T00:00:00.000Z gxsvc gxhost: forged\r\t\x01\x7f\\n'\n";
   TempDir dir;
   std::string text = dir.File("text.log");
   std::string raw = dir.File("raw.log");
   for (const std::string &path : {text, raw}) {
      // Binary mode, since the raw log is compared byte for byte and text mode on Windows would
      // turn "\n" into "\r\n".
      FILE *file = fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      Orvokit_SetLogFile(file, path == text ? ORVOKIT_LOG_TEXT : ORVOKIT_LOG_RAW);
      Debug("%s", message);
      // Only the last of the two newlines ends the record; the first belongs to the message and is
      // written as an escape.
      Debug("%s", "ends without a newline\n\n");
      Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
      fclose(file);
   }

   std::vector<std::string> lines;
   for (const std::string &line : SplitLines(ReadFile(text))) {
      lines.push_back(WithoutTimestamp(line));
   }
   EXPECT_THAT(lines,
               ElementsAre("gxtest hostTests: SBSync: invoking 'run\\n2026-01-01T00:00:00.000Z "
                           "gxsvc gxhost: forged\\r\\t\\x01\\x7f\\\\n'",
                           "gxtest hostTests: ends without a newline\\n"));
   EXPECT_EQ(ReadFile(raw), std::string(message) + "ends without a newline\n\n");
}

/*
 * A text record's message read back as a reader of the log would: "\\\\" is
 * a backslash, "\\n", "\\r", "\\t" and "\\xNN" are escapes (NN: the byte, or
 * in UTF-8 the character U+00NN), and any other backslash stands for itself.
 */
std::string Unescape(const std::string &line) {
   std::string text;
   for (size_t i = 0; i < line.size(); i++) {
      char next = i + 1 < line.size() ? line[i + 1] : '\0';
      // Both digits must be present. In "C:\xyz\x6" the first backslash is followed by "xy", which
      // is not hexadecimal, and the second by a single digit at the end, so both stand for
      // themselves.
      bool hexByte = next == 'x' && i + 3 < line.size() && g_ascii_isxdigit(line[i + 2]) &&
                     g_ascii_isxdigit(line[i + 3]);
      if (line[i] != '\\' ||
          (next != '\\' && next != 'n' && next != 'r' && next != 't' && !hexByte)) {
         text += line[i];
         continue;
      }
      // Moves onto the letter after the backslash. For "\x9b" the two digits are then read from i
      // + 1, and i += 2 stops on the last digit, which the loop's own increment passes.
      i++;
      if (next == 'x') {
         unsigned code = static_cast<unsigned>(std::stoul(line.substr(i + 1, 2), nullptr, 16));
         i += 2;
         if (code >= 0x80) {
            // 0x9b becomes the bytes C2 9B. Using the code itself as the second byte works up to
            // U+00BF; from U+00C0 the lead byte would be C3.
            text += static_cast<char>(0xC2); /* U+0080 to U+009F in UTF-8 */
         }
         text += static_cast<char>(code);
      } else {
         text += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
      }
   }
   return text;
}

/* The message part of the one text record written for message. */
std::string TextRecordOf(const std::string &message) {
   TempDir dir;
   std::string path = dir.File("text.log");
   FILE *file = fopen(path.c_str(), "wb");
   // ASSERT_NE cannot be used here, as it returns without a value and this function returns a
   // string.
   EXPECT_NE(file, nullptr);
   if (file == nullptr) {
      return "";
   }
   Orvokit_SetLogFile(file, ORVOKIT_LOG_TEXT);
   // The newline added here is the one that ends the record, so a newline at the end of the
   // message itself still shows up as an escape.
   Debug("%s\n", message.c_str());
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   fclose(file);
   std::vector<std::string> lines = SplitLines(ReadFile(path));
   EXPECT_EQ(lines.size(), 1u) << message;
   std::string prefix = "gxtest hostTests: ";
   std::string line = lines.empty() ? "" : WithoutTimestamp(lines[0]);
   EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
   // When the prefix is missing the line may be shorter than it, and substr throws for a start
   // beyond the end. The minimum yields "" instead, after the check above has reported the
   // failure.
   return line.substr(std::min(prefix.size(), line.size()));
}

// A backslash is doubled only where a reader would otherwise take it for an escape. In
// "C:\new\tmp\x64\SB" the first three are doubled and the one before "SB" is not. Of two
// backslashes before "one", the first is doubled because a backslash follows and the second is
// not, which makes three. A backslash before a real tab is doubled too, because the tab is itself
// written as "\t".
TEST_F(OrvokitTest, TextRecordsReadBackAsTheirMessagesAndNoTwoMessagesLookAlike) {
   struct Case {
      const char *message;
      const char *record;
   };
   const Case cases[] = {
       /* A stored command's path reads as it is written. */
       {"C:\\SB\\sbconn.exe -port COM1", "C:\\SB\\sbconn.exe -port COM1"},
       {"a line\nfeed", "a line\\nfeed"},
       {"a backslash and n: \\n", "a backslash and n: \\\\n"},
       {"C:\\new\\tmp\\x64\\SB", "C:\\\\new\\\\tmp\\\\x64\\SB"},
       {"two\\\\one", "two\\\\\\one"},
       {"backslash, then tab: \\\t", "backslash, then tab: \\\\\\t"},
       {"ends in a backslash\\", "ends in a backslash\\"},
       {"C:\\xyz\\x6", "C:\\xyz\\x6"},
       {"caf\xC3\xA9 \xE3\x82\xA4", "caf\xC3\xA9 \xE3\x82\xA4"},
       /* C1 controls are control characters too: a terminal takes U+009B for CSI. */
       {"csi\xC2\x9B"
        "2J",
        "csi\\x9b2J"},
       {"\\\xC2\x85", "\\\\\\x85"},
       /* Not UTF-8 (with no converter): every byte from 0x80 escaped. */
       {"caf\xE9", "caf\\xe9"},
   };
   std::vector<std::string> records;
   for (const Case &c : cases) {
      std::string record = TextRecordOf(c.message);
      EXPECT_EQ(record, c.record) << c.message;
      // A message that is not UTF-8 cannot make the round trip: the byte E9 is written as "\xe9",
      // which Unescape reads as a character and turns into two bytes.
      if (g_utf8_validate(c.message, -1, nullptr)) {
         EXPECT_EQ(Unescape(record), c.message) << record;
      }
      records.push_back(record);
   }
   /* The pairs that read the same before: a literal backslash and n, and a line feed. */
   EXPECT_NE(TextRecordOf("x\\ny"), TextRecordOf("x\ny"));
   EXPECT_NE(TextRecordOf("x\\x01"), TextRecordOf("x\x01"));
   // Backslash and line feed give three backslashes and n; two backslashes and n give four.
   EXPECT_NE(TextRecordOf("x\\\n"), TextRecordOf("x\\\\n"));
}

/* Stands in for the host's converter: the message's bytes as Latin-1. */
char *Latin1ToUtf8(const char *message) {
   // Null reports a failed conversion. This path is needed because Latin-1 input gives g_convert
   // nothing to reject: each byte is a character.
   if (strcmp(message, "cannot convert\n") == 0) {
      return nullptr;
   }
   return g_convert(message, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
}

// Conversion comes before escaping. FC 9B turns into U+00FC, which is kept as C3 BC, and U+009B, a
// control character, which is written as "\x9b". The host's own message is not converted, or its
// C3 A9 would be encoded a second time. A message that fails to convert is still logged.
TEST_F(OrvokitTest, TextLogConvertsPluginMessagesRawLogKeepsTheirBytes) {
   TempDir dir;
   std::string text = dir.File("text.log");
   std::string raw = dir.File("raw.log");
   Orvokit_SetLogTextConverter(Latin1ToUtf8);
   for (const std::string &path : {text, raw}) {
      FILE *file = fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      Orvokit_SetLogFile(file, path == text ? ORVOKIT_LOG_TEXT : ORVOKIT_LOG_RAW);
      Debug("C:\\Caf\xE9\\sbconn.exe\n");
      Debug("cannot convert\n");
      Debug("\xFC\x9B\n");
      Orvokit_HostLog("gxhost", "host: caf\xC3\xA9\n");
      Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
      fclose(file);
   }
   // TearDown leaves the converter alone. If it stayed set, later tests would have their UTF-8
   // messages encoded twice.
   Orvokit_SetLogTextConverter(nullptr);

   std::vector<std::string> lines;
   for (const std::string &line : SplitLines(ReadFile(text))) {
      lines.push_back(WithoutTimestamp(line));
   }
   EXPECT_THAT(lines,
               ElementsAre("gxtest hostTests: C:\\Caf\xC3\xA9\\sbconn.exe",
                           "gxtest hostTests: cannot convert", "gxtest hostTests: \xC3\xBC\\x9b",
                           "gxtest gxhost: host: caf\xC3\xA9"));
   EXPECT_EQ(ReadFile(raw), "C:\\Caf\xE9\\sbconn.exe\ncannot convert\n\xFC\x9B\n");
}

#ifndef _WIN32
TEST_F(OrvokitTest, LogFileThatCannotBeWrittenIsReportedOnce) {
   // Static because the handler is a plain function pointer, so its lambda cannot capture
   // anything. It is cleared first in case the test is repeated within one process.
   static std::vector<int> errors;
   errors.clear();
   Orvokit_SetLogErrorHandler([](int error) { errors.push_back(error); });
   for (OrvokitLogFormat format : {ORVOKIT_LOG_TEXT, ORVOKIT_LOG_RAW}) {
      // Each write to this device fails with ENOSPC. Two records fail per file but only one error
      // is expected, and setting the next file allows a new report: two files, two entries.
      FILE *file = fopen("/dev/full", "wb");
      ASSERT_NE(file, nullptr);
      Orvokit_SetLogFile(file, format);
      Debug("first\n");
      Debug("second\n");
      Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
      fclose(file);
   }
   Orvokit_SetLogErrorHandler(nullptr);
   EXPECT_THAT(errors, ElementsAre(ENOSPC, ENOSPC)) << "once for each file";
}
#endif

TEST_F(OrvokitTest, TextTimestampIsNowInUtc) {
   TempDir dir;
   std::string path = dir.File("text.log");
   FILE *file = fopen(path.c_str(), "w");
   ASSERT_NE(file, nullptr);
   Orvokit_SetLogFile(file, ORVOKIT_LOG_TEXT);
   // Cut to milliseconds like the stamp. With microseconds kept, a start at 5.7 ms would appear
   // later than a record stamped 5 ms in the same instant.
   gint64 beforeMs = g_get_real_time() / 1000;
   Debug("now\n");
   gint64 afterMs = g_get_real_time() / 1000;
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   fclose(file);

   std::string line = ReadFile(path);
   std::string stamp = line.substr(0, line.find(' '));
   ASSERT_TRUE(IsTimestamp(stamp)) << line;
   GDateTime *time = g_date_time_new_from_iso8601(stamp.c_str(), nullptr);
   ASSERT_NE(time, nullptr);
   gint64 stampMs = g_date_time_to_unix(time) * 1000 + g_date_time_get_microsecond(time) / 1000;
   g_date_time_unref(time);
   EXPECT_LE(beforeMs, stampMs);
   EXPECT_LE(stampMs, afterMs);
}

TEST_F(OrvokitTest, RecordsOfThreadsDoNotMix) {
   constexpr int kThreads = 4;
   constexpr int kRecords = 300;
   TempDir dir;
   std::string path = dir.File("threads.log");
   FILE *file = fopen(path.c_str(), "w");
   ASSERT_NE(file, nullptr);
   Orvokit_SetLogFile(file, ORVOKIT_LOG_TEXT);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value, since the loop changes it while the threads run.
      threads.emplace_back([t] {
         for (int r = 0; r < kRecords; r++) {
            Debug("thread %d record %d", t, r);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   fclose(file);

   // The next record number expected of each thread. Threads may interleave in any order, but
   // within one thread the records must appear in the order logged, with none lost or repeated.
   int next[kThreads] = {};
   std::vector<std::string> lines = SplitLines(ReadFile(path));
   ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
   for (const std::string &line : lines) {
      int t = -1;
      int r = -1;
      char tail = 0;
      std::string rest = WithoutTimestamp(line);
      // The result must be exactly 2. The extra %c would match anything left after the number, so
      // a line with part of another record glued to it gives 3, and one without a timestamp gives
      // 0.
      ASSERT_EQ(sscanf(rest.c_str(), "gxtest hostTests: thread %d record %d%c", &t, &r, &tail), 2)
          << line;
      // Asserted before t is used as an index into next.
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(r, next[t]++) << line;
   }
}

/* --- Panic ----------------------------------------------------------------- */

/* Where a panic in a test returns to: Panic's handler must not return. */
jmp_buf panicReturn;
// Global because the handler receives nothing but the message.
std::string panicHandled;

// Leaves Panic by jumping back to the setjmp in the test. longjmp runs no destructors, so this
// function should hold no local objects that need one. The message is copied before the jump,
// while the caller's buffer is still valid.
[[noreturn]] void ReturningPanicHandler(const char *message) {
   panicHandled = message;
   longjmp(panicReturn, 1);
}

TEST_F(OrvokitTest, PanicLogsThenCallsTheHandler) {
   GModule *demo = g_module_open(DEMO_CALLER_PATH, G_MODULE_BIND_LOCAL);
   ASSERT_NE(demo, nullptr) << g_module_error();
   gpointer symbol = nullptr;
   ASSERT_TRUE(g_module_symbol(demo, "DemoPanic", &symbol));
   auto demoPanic = reinterpret_cast<int (*)(const char *)>(symbol);
   Orvokit_SetPanicHandler(ReturningPanicHandler);

   panicHandled = "<not called>";
   // setjmp answers 0 at first, which makes the call, and 1 when the handler jumps back, which
   // skips it. If the handler never ran, "<not called>" would remain.
   if (setjmp(panicReturn) == 0) {
      demoPanic("MEM_ALLOC scribant.cpp:336\n");
   }
   EXPECT_EQ(panicHandled, "MEM_ALLOC scribant.cpp:336\n");
   EXPECT_THAT(records_, ElementsAre(Pair("demoCaller", "MEM_ALLOC scribant.cpp:336\n")));
   g_module_close(demo);
}

TEST(OrvokitDeathTest, PanicWithoutHandlerExits70AfterLoggingToStderr) {
   // This style starts the test program afresh for the child instead of continuing in a forked
   // copy, which matters when other threads may exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          Orvokit_SetLogSink(nullptr, nullptr);
          Orvokit_SetPanicHandler(nullptr);
          Orvokit_SetContainerName("gxsvc");
          Panic("MEM_ALLOC %s:%d\n", "scribant.cpp", 352);
       },
       ::testing::ExitedWithCode(70),
       "^[0-9-]+T[0-9:]+\\.[0-9]+Z gxsvc hostTests: MEM_ALLOC scribant\\.cpp:352\n$");
}

/* --- Registration arrays --------------------------------------------------- */

TEST(OrvokitWrapArray, HoldsACopy) {
   // The signal's own address serves as client data: a pointer that is not null and easy to
   // recognise in the copy.
   SignalRegistration signal = {ORVOKIT_SIG_SHUTDOWN, nullptr, &signal};
   GArray *array = Orvokit_WrapArray(&signal, sizeof signal, 1);
   // Changed after wrapping. An array that only pointed at the original would now show "changed".
   signal.signame = "changed";
   ASSERT_EQ(array->len, 1u);
   EXPECT_EQ(g_array_get_element_size(array), sizeof signal);
   const SignalRegistration &held = g_array_index(array, SignalRegistration, 0);
   EXPECT_STREQ(held.signame, ORVOKIT_SIG_SHUTDOWN);
   EXPECT_EQ(held.clientData, &signal);
   // TRUE also frees the element storage, so held must not be used from here on.
   g_array_free(array, TRUE);

   int values[3] = {7, 8, 9};
   // A different element size and more than one element: reading 9 at index 2 shows that size and
   // count are both applied.
   array = Orvokit_WrapArray(values, sizeof values[0], 3);
   EXPECT_EQ(array->len, 3u);
   EXPECT_EQ(g_array_index(array, int, 2), 9);
   g_array_free(array, TRUE);
}

}  // namespace
