// Writes, as one JSON object, what the browser tests of the page scripts check: the scripts the
// Messenger installs in their order, hostile texts with the script literals and event scripts
// that the Messenger makes of them, the sign-in texts of each locale, and the browser handoff's
// scripts for one probe address, the status panel also with hostile texts.
#include <build_settings.hpp>

#include <iostream>
#include <string>

#include "base/json.hpp"
#include "messenger/desktop_signin.hpp"
#include "messenger/launch.hpp"
#include "messenger/notify.hpp"
#include "messenger/page_scripts.hpp"
#include "messenger/texts.hpp"
#include "webview/external_script.hpp"

int main() {
  using base::Json;
  const std::string hostile[] = {
      "",
      "plain",
      "</script><script>alert(1)</script>",
      "<!-- --> <![CDATA[ ]]>",
      "\"quoted\" 'single' `back` ${x}",
      "back\\slash \\u0041 \\\\",
      "line\nbreak\rreturn\ttab\x0B\x0C",
      std::string("nul\0byte", 8),
      "\x01\x02\x1F\x7F",
      "sep\u2028line\u2029para",
      "\u00E9\u0424\u0531 \xF0\x9F\x98\x80 \u202E\u200F",
      "\"); alert(1); (\"",
      "\\\"}))});alert(1)//",
  };
  Json strings = Json::array();
  for (const auto& text : hostile) {
    strings.push_back({{"text", text}, {"literal", messenger::jsString(text)}});
  }
  Json events = Json::array();
  for (const auto& text : hostile) {
    events.push_back({{"name", "qv-desktop-answer"},
                      {"id", text},
                      {"url", text},
                      {"script", messenger::dispatchScript("qv-desktop-answer", text, text)}});
  }
  events.push_back({{"name", "qv-desktop-decline"},
                    {"id", "c1"},
                    {"script", messenger::dispatchScript("qv-desktop-decline", "c1", "")}});
  Json texts = Json::object();
  for (std::string_view locale : messenger::siteLocales) {
    const messenger::signInTexts& t = messenger::signInTextsFor(locale);
    texts[std::string(locale)] = {
        {"callbackDone", t.callbackDone},
        {"heading", t.heading},
        {"codeMessage", t.codeMessage},
        {"failure", t.failure},
        {"button", t.button},
        {"choicesHeading", t.choicesHeading},
        {"choicesText", t.choicesText},
        {"signInHere", t.signInHere},
    };
  }
  // A handoff that the site never issued: its probe page has no sign-in marker.
  const std::string probe = messenger::probeURL({1, 2, std::string(64, 'e')});
  const messenger::signInTexts& ru = messenger::signInTextsFor("ru");
  Json panels = Json::array();
  auto panel = [&](std::string_view heading, std::string_view message, std::string_view code) {
    panels.push_back(
        {{"heading", heading},
         {"message", message},
         {"code", code},
         {"script", messenger::browserHandoffStatusScript(probe, heading, message, code)}});
  };
  panel(ru.heading, ru.codeMessage, "A1B2C3");
  panel("", ru.failure, "");
  for (const auto& text : hostile) panel(text, text, text);
  const Json handoff = {
      {"probe", probe},
      {"probeScript", messenger::browserHandoffProbeScript(probe)},
      {"panels", panels},
  };
  const Json out = {
      {"origin", std::string(settings::siteOrigin)},
      {"wwwHost", std::string(settings::siteWWWHost)},
      {"version", std::string(settings::messengerVersion)},
      {"scripts",
       {std::string(externalScript), messenger::pageBridgeScript(settings::messengerVersion),
        messenger::signInChoicesScript()}},
      {"strings", strings},
      {"events", events},
      {"signInTexts", texts},
      {"handoff", handoff},
  };
  std::cout << base::encode(out) << "\n";
  return 0;
}
