/*
 * checkPlan.h --
 *
 *    What the tests of scribant-check need to hold its plan against a real
 *    run: its --json report read back, and the plan applied to a registry
 *    held by the simulated machine in memory (winsim::UseMemory), so that
 *    "the registry before with the planned values" can be compared with the
 *    registry a real run left, whichever machine that run had: the simulated
 *    one (tests/check) or Windows under Wine (tests/e2e); and the text
 *    report held against the JSON.
 */

#ifndef SCRIBANT_TESTS_CHECKPLAN_H
#define SCRIBANT_TESTS_CHECKPLAN_H

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winsim/winsim.h"

namespace checkplan {

/* --- A small JSON reader ------------------------------------------------- */

struct Json {
   enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
   bool boolean = false;
   double number = 0;
   std::string text; /* String: in UTF-8 */
   std::vector<Json> items;
   std::vector<std::pair<std::string, Json>> members;

   const Json &operator[](const std::string &name) const {
      static const Json missing;
      for (const auto &member : members) {
         if (member.first == name) {
            return member.second;
         }
      }
      return missing;
   }
   bool Has(const std::string &name) const {
      for (const auto &member : members) {
         if (member.first == name) {
            return true;
         }
      }
      return false;
   }
};

class JsonReader {
 public:
   explicit JsonReader(const std::string &text) : text_(text) {}

   /* The one value of the text, nothing but white space after it. */
   bool Read(Json *value, std::string *error) {
      if (!Value(value) || (Skip(), pos_ != text_.size())) {
         *error = "bad JSON at byte " + std::to_string(pos_);
         return false;
      }
      return true;
   }

 private:
   void Skip() {
      while (pos_ < text_.size() && strchr(" \t\r\n", text_[pos_]) != nullptr) {
         pos_++;
      }
   }
   bool Literal(const char *word) {
      size_t length = strlen(word);
      if (text_.compare(pos_, length, word) != 0) {
         return false;
      }
      pos_ += length;
      return true;
   }
   bool String(std::string *out) {
      if (pos_ >= text_.size() || text_[pos_] != '"') {
         return false;
      }
      pos_++;
      out->clear();
      while (pos_ < text_.size() && text_[pos_] != '"') {
         char c = text_[pos_++];
         if (static_cast<unsigned char>(c) < 0x20) {
            return false;
         }
         if (c != '\\') {
            *out += c;
            continue;
         }
         if (pos_ >= text_.size()) {
            return false;
         }
         char e = text_[pos_++];
         const char *simple = strchr("\"\\/bfnrt", e);
         if (simple != nullptr && e != '\0') {
            *out += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
         } else if (e == 'u' && pos_ + 4 <= text_.size()) {
            unsigned code = std::stoul(text_.substr(pos_, 4), nullptr, 16);
            pos_ += 4;
            if (code >= 0xD800 && code < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
               unsigned low = std::stoul(text_.substr(pos_ + 2, 4), nullptr, 16);
               pos_ += 6;
               code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            gchar utf8[8];
            *out += std::string(utf8, g_unichar_to_utf8(code, utf8));
         } else {
            return false;
         }
      }
      if (pos_ >= text_.size()) {
         return false;
      }
      pos_++;
      return true;
   }
   bool Value(Json *value) {
      Skip();
      if (pos_ >= text_.size()) {
         return false;
      }
      char c = text_[pos_];
      if (c == '{') {
         value->kind = Json::Kind::Object;
         pos_++;
         Skip();
         if (pos_ < text_.size() && text_[pos_] == '}') {
            pos_++;
            return true;
         }
         for (;;) {
            std::string name;
            Json member;
            Skip();
            if (!String(&name) || (Skip(), !Literal(":")) || !Value(&member)) {
               return false;
            }
            value->members.emplace_back(name, member);
            Skip();
            if (Literal("}")) {
               return true;
            }
            if (!Literal(",")) {
               return false;
            }
         }
      }
      if (c == '[') {
         value->kind = Json::Kind::Array;
         pos_++;
         Skip();
         if (Literal("]")) {
            return true;
         }
         for (;;) {
            Json item;
            if (!Value(&item)) {
               return false;
            }
            value->items.push_back(item);
            Skip();
            if (Literal("]")) {
               return true;
            }
            if (!Literal(",")) {
               return false;
            }
         }
      }
      if (c == '"') {
         value->kind = Json::Kind::String;
         return String(&value->text);
      }
      if (Literal("null")) {
         value->kind = Json::Kind::Null;
         return true;
      }
      if (Literal("true") || Literal("false")) {
         value->kind = Json::Kind::Bool;
         value->boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 4] == 't';
         return true;
      }
      size_t end = text_.find_first_not_of("+-0123456789.eE", pos_);
      if (end == pos_) {
         return false;
      }
      value->kind = Json::Kind::Number;
      value->number = g_ascii_strtod(text_.substr(pos_, end - pos_).c_str(), nullptr);
      pos_ = end;
      return true;
   }

   const std::string &text_;
   size_t pos_ = 0;
};

/* A registry value's text as the report gives it, in UTF-8. */
inline std::string ReportText(const winsim::Value &value) {
   if (value.type == win::REG_SZ || value.type == win::REG_EXPAND_SZ) {
      std::vector<gunichar2> units;
      for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
         units.push_back(static_cast<gunichar2>(value.data[i] | value.data[i + 1] << 8));
      }
      if (!units.empty() && units.back() == 0) {
         units.pop_back();
      }
      gchar *utf8 = g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr,
                                    nullptr, nullptr);
      std::string text = utf8 != nullptr ? utf8 : "(not UTF-16)";
      g_free(utf8);
      return text;
   }
   if (value.type == win::REG_DWORD && value.data.size() == 4) {
      uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                   static_cast<uint32_t>(value.data[3]) << 24;
      char buffer[20];
      snprintf(buffer, sizeof buffer, "dword:%08x", v);
      return buffer;
   }
   return "(another type)";
}

/* A REG_SZ of UTF-8 text, with its NUL, as the registry stores it. */
inline winsim::Value StringOf(const std::string &utf8) {
   winsim::Value value;
   value.type = win::REG_SZ;
   glong count = 0;
   gunichar2 *units = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, &count, nullptr);
   for (glong i = 0; units != nullptr && i <= count; i++) {
      value.data.push_back(static_cast<uint8_t>(units[i] & 0xFF));
      value.data.push_back(static_cast<uint8_t>(units[i] >> 8));
   }
   g_free(units);
   return value;
}

/* --- The plan -------------------------------------------------------------- */

const char kLocalMachine[] = "HKEY_LOCAL_MACHINE\\";

/* What the report plans, over all its containers. */
struct Plan {
   /* Each container's log, a line each, in the report's order of containers. */
   std::vector<std::vector<std::string>> logs;
   /* The keys it would set values in, below HKEY_LOCAL_MACHINE. */
   std::vector<std::string> keys;
   /* The command lines it would start, in order. */
   std::vector<std::string> processes;
   /* The services it would start. */
   std::vector<std::string> services;
   /* Whether every container would do its work: exit status 0. */
   bool allOk = true;
};

/*
 * Applies the report's containers (names: the containers checked, in
 * order) to the registry of the machine in use, which holds the registry
 * before the check: each planned value must have the value before that the
 * report shows (an earlier container's plan included), and is then set, its
 * key created as needed.
 */
inline void ApplyPlan(const Json &report, const std::vector<std::string> &names, Plan *plan) {
   ASSERT_EQ(report["version"].kind, Json::Kind::String);
   const Json &containers = report["containers"];
   ASSERT_EQ(containers.items.size(), names.size());
   for (size_t i = 0; i < containers.items.size(); i++) {
      const Json &c = containers.items[i];
      EXPECT_EQ(c["container"].text, names[i]);
      for (const char *member :
           {"container", "log", "registry", "processes", "services", "verdict", "reason"}) {
         EXPECT_TRUE(c.Has(member)) << member;
      }
      std::vector<std::string> log;
      for (const Json &line : c["log"].items) {
         log.push_back(line.text);
      }
      plan->logs.push_back(log);
      for (const Json &change : c["registry"].items) {
         const std::string &key = change["key"].text;
         ASSERT_EQ(key.compare(0, strlen(kLocalMachine), kLocalMachine), 0) << key;
         std::string path = key.substr(strlen(kLocalMachine));
         plan->keys.push_back(path);
         std::optional<winsim::Value> current = winsim::GetValue(path, change["name"].text);
         if (change["before"].kind == Json::Kind::Null) {
            EXPECT_FALSE(current.has_value()) << key << " " << change["name"].text;
         } else {
            ASSERT_TRUE(current.has_value()) << key << " " << change["name"].text;
            EXPECT_EQ(ReportText(*current), change["before"].text);
         }
         /* The plug-in writes text with its NUL only. */
         ASSERT_EQ(change["type"].text, "REG_SZ");
         winsim::CreateKey(path);
         winsim::SetValue(path, change["name"].text, StringOf(change["after"].text));
      }
      for (const Json &process : c["processes"].items) {
         plan->processes.push_back(process["commandLine"].text);
      }
      for (const Json &service : c["services"].items) {
         plan->services.push_back(service.text);
      }
      plan->allOk = plan->allOk && (c["verdict"].text == "would configure" ||
                                    c["verdict"].text == "would run the create command now" ||
                                    (c["verdict"].text == "would wait for the service" &&
                                     c["reason"].kind == Json::Kind::Null));
   }
}

/* The state the plan leaves a service in ("stopped", "running", "absent", ...). */
inline std::string PlannedState(const Plan &plan, const std::string &service,
                                const std::string &before) {
   bool started = false;
   for (const std::string &name : plan.services) {
      started = started || name == service;
   }
   return started && before == "stopped" ? "running" : before;
}

/* --- The text report -------------------------------------------------- */

/*
 * UTF-8 text as the text report shows it: UTF-8, but a control character
 * (C0, DEL, C1) as \xNN, and a backslash before 'x', 'u' or such an escape
 * as \x5c. (Valid UTF-8 holds no unpaired surrogate, which the report shows
 * as \uXXXX.)
 */
inline std::string AsShown(const std::string &utf8) {
   std::string shown;
   for (const char *p = utf8.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      const char *after = g_utf8_next_char(p);
      gunichar next = *after != '\0' ? g_utf8_get_char(after) : 'a';
      bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
      bool nextControl = next < 0x20 || (next >= 0x7F && next <= 0x9F);
      if (control || (c == '\\' && (next == 'x' || next == 'u' || nextControl))) {
         char buffer[8];
         snprintf(buffer, sizeof buffer, "\\x%02x", c);
         shown += buffer;
      } else {
         shown.append(p, after);
      }
   }
   return shown;
}

/*
 * The text report (UTF-8, carriage returns left out) holds every item of the
 * JSON report in the same order, each as AsShown; normalize makes what may
 * differ between the two runs (pointers) alike in both.
 */
inline void ExpectTextHolds(const Json &report, const std::string &text,
                            std::string (*normalize)(const std::string &)) {
   std::vector<std::string> items = {report["version"].text};
   for (const Json &c : report["containers"].items) {
      items.push_back(c["container"].text);
      items.push_back(c["verdict"].text);
      if (c["reason"].kind == Json::Kind::String) {
         items.push_back(c["reason"].text);
      }
      for (const Json &line : c["log"].items) {
         items.push_back(line.text);
      }
      for (const Json &change : c["registry"].items) {
         for (const char *member : {"key", "name", "type", "before", "after"}) {
            if (change[member].kind == Json::Kind::String) {
               items.push_back(change[member].text);
            }
         }
      }
      for (const Json &process : c["processes"].items) {
         if (process["application"].kind == Json::Kind::String) {
            items.push_back(process["application"].text);
         }
         items.push_back(process["commandLine"].text);
      }
      for (const Json &service : c["services"].items) {
         items.push_back(service.text);
      }
   }
   size_t at = 0;
   std::string textReport = normalize(text);
   for (const std::string &entry : items) {
      std::string item = normalize(AsShown(entry));
      size_t found = textReport.find(item, at);
      ASSERT_NE(found, std::string::npos) << "'" << item << "' not in order in:\n" << text;
      at = found + item.size();
   }
}

}  // namespace checkplan

#endif /* SCRIBANT_TESTS_CHECKPLAN_H */
