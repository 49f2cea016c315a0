/*
 * logicFixture.h --
 *
 *    The machine fixture with, for every test, an empty virtual machine
 *    configuration and a fresh module; every log record the logic writes is
 *    kept in order.
 */

#ifndef SCRIBANT_TESTS_LOGICFIXTURE_H
#define SCRIBANT_TESTS_LOGICFIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvokit/orvokitHost.h"
#include "machineFixture.h"
#include "scribant.h"
#include "textFormat.h"

/* The registry paths of the printing components. */
extern const char kPortKey[];
extern const char kLangKey[];
extern const char kAutoKey[];
/* The autoconnect component's helper program, and net by its full path. */
extern const char kConnector[];
extern const char kNet[];

class LogicTest : public MachineTest {
 protected:
   void SetUp() override;
   void TearDown() override;

   /* The log so far, and forgets it. */
   std::vector<std::string> TakeLog();

   /*
    * The three lines of the first registry view determination as this
    * machine answers it (the pointers as the process sees them).
    */
   static std::vector<std::string> ViewLines();

   /* Determines the view now and forgets its lines. */
   void KnowView();

   /*
    * The view determined once, as expected, with lines logged in order:
    * asked twice, kernel32 looked for once.
    */
   void ExpectViewDeterminedOnce(win::DWORD expected, const std::vector<std::string> &lines);

   std::vector<std::string> log_;

   /* The log sink that fills log_ (data: the test). */
   static void Capture(const char *module, const char *message, void *data);
};

using runsupport::Format;

/* a followed by b. */
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b);

#endif /* SCRIBANT_TESTS_LOGICFIXTURE_H */
