/*
 * reportTest.cpp --
 *
 *    The check's two report forms for texts beyond ASCII: the text report
 *    shows each character as itself in UTF-8, escaping only what would
 *    break a line or hide a unit; the JSON is ASCII with \uXXXX escapes.
 */

#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "checkReport.h"
#include "overlay.h"
#include "win/winapi.h"

namespace {

struct ShownCase {
   const char *name;
   std::u16string commandLine;
   std::string text; /* as the text report shows it (UTF-8) */
   std::string json; /* as the JSON holds it, quotes included */
};

void PrintTo(const ShownCase &c, std::ostream *out) {
   *out << c.name;
}

/* The report of one container whose plan is one process with the command line. */
std::vector<ContainerReport> OneProcess(const std::u16string &commandLine) {
   ContainerReport report;
   report.container = "gxusr";
   report.verdict = Verdict::RunCreateNow;
   report.ok = true;
   report.plan.processes.push_back({std::nullopt, commandLine});
   return {report};
}

class ReportShownTest : public ::testing::TestWithParam<ShownCase> {
 protected:
   /* The report converts texts through the overlay, as the machine below it does. */
   void SetUp() override {
      overlay::Over(win::current);
   }
};

TEST_P(ReportShownTest, TextIsUtf8AndJsonIsEscapedAscii) {
   const ShownCase &c = GetParam();
   std::vector<ContainerReport> reports = OneProcess(c.commandLine);
   std::string text = TextReport("1.0.0", reports);
   EXPECT_NE(text.find("    command line: " + c.text + "\n"), std::string::npos) << text;
   EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
   std::string json = JsonReport("1.0.0", reports);
   EXPECT_NE(json.find("\"commandLine\": " + c.json + "}"), std::string::npos) << json;
   for (unsigned char byte : json) {
      ASSERT_LT(byte, 0x80) << json;
   }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReportShownTest,
    ::testing::Values(
        ShownCase{"Ascii", u"net start SBAutoConnSvc", "net start SBAutoConnSvc",
                  "\"net start SBAutoConnSvc\""},
        ShownCase{"Umlauts", u"C:\\Protokolle\\Drucker f\u00fcr B\u00fcro.txt",
                  "C:\\Protokolle\\Drucker f\u00fcr B\u00fcro.txt",
                  "\"C:\\\\Protokolle\\\\Drucker f\\u00fcr B\\u00fcro.txt\""},
        ShownCase{"Japanese", u"C:\\SB\\sbconn.exe -label \u30a4OM1 -port COM2",
                  "C:\\SB\\sbconn.exe -label \xe3\x82\xa4OM1 -port COM2",
                  "\"C:\\\\SB\\\\sbconn.exe -label \\u30a4OM1 -port COM2\""},
        /* A backslash before a character beyond ASCII is no escape: it stays. */
        ShownCase{"BackslashBeforeCyrillic", u"C:\\\u0416", "C:\\\xd0\x96", "\"C:\\\\\\u0416\""},
        ShownCase{"SurrogatePair", u"print \U0001F5A8", "print \xf0\x9f\x96\xa8",
                  "\"print \\ud83d\\udda8\""},
        ShownCase{"UnpairedHigh", std::u16string(u"a") + char16_t(0xD83D) + u"b", "a\\ud83db",
                  "\"a\\ud83db\""},
        ShownCase{"UnpairedLowAfterBackslash", std::u16string(u"\\") + char16_t(0xDDA8),
                  "\\x5c\\udda8", "\"\\\\\\udda8\""},
        ShownCase{"Controls", u"a\tb\u009bc\u007f", "a\\x09b\\x9bc\\x7f",
                  "\"a\\tb\\u009bc\\u007f\""},
        ShownCase{"BackslashBeforeEscapeLetters", u"C:\\x\\u", "C:\\x5cx\\x5cu",
                  "\"C:\\\\x\\\\u\""}),
    [](const ::testing::TestParamInfo<ShownCase> &info) { return std::string(info.param.name); });

}  // namespace
