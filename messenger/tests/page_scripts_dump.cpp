// Writes, as one JSON object, what the browser tests of the page scripts check: the scripts the
// Messenger installs in their order, and hostile texts with the script literals and event
// scripts that the Messenger makes of them.
#include <build_settings.hpp>

#include <iostream>
#include <string>

#include "base/json.hpp"
#include "messenger/notify.hpp"
#include "messenger/page_scripts.hpp"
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
  const Json out = {
      {"origin", std::string(settings::siteOrigin)},
      {"wwwHost", std::string(settings::siteWWWHost)},
      {"version", std::string(settings::messengerVersion)},
      {"scripts",
       {std::string(externalScript), messenger::pageBridgeScript(settings::messengerVersion)}},
      {"strings", strings},
      {"events", events},
  };
  std::cout << base::encode(out) << "\n";
  return 0;
}
