#include "launcher/launch.hpp"

#include <array>

namespace launcher {
namespace {

const uiCopy kEnglish{
    "Messenger",
    "Remote Support",
    "Check for updates",
    "Open Qavira website",
    "Open a Qavira app",
    "This app could not open. Run Qavira Desktop Setup again.",
    "The Qavira Apps page could not open in your browser.",
    "The Qavira website could not open in your browser.",
};
const uiCopy kArmenian{
    "Messenger",
    "Հեռավար աջակցություն",
    "Ստուգել թարմացումները",
    "Բացել Qavira-ի կայքը",
    "Բացեք Qavira-ի հավելվածը",
    "Չհաջողվեց բացել հավելվածը։ Կրկին գործարկեք Qavira Desktop-ի տեղադրիչը։",
    "Չհաջողվեց զննարկիչում բացել Qavira-ի հավելվածների էջը։",
    "Չհաջողվեց զննարկիչում բացել Qavira-ի կայքը։",
};
const uiCopy kRussian{
    "Мессенджер",
    "Удалённая поддержка",
    "Проверить обновления",
    "Открыть сайт Qavira",
    "Откройте приложение Qavira",
    "Не удалось открыть приложение. Запустите установщик Qavira Desktop ещё раз.",
    "Не удалось открыть страницу приложений Qavira в браузере.",
    "Не удалось открыть сайт Qavira в браузере.",
};
const uiCopy kCzech{
    "Messenger",
    "Vzdálená podpora",
    "Zkontrolovat aktualizace",
    "Otevřít web Qavira",
    "Otevřete aplikaci Qavira",
    "Aplikaci se nepodařilo otevřít. Spusťte znovu instalátor Qavira Desktop.",
    "Stránku aplikací Qavira se v prohlížeči nepodařilo otevřít.",
    "Web Qavira se v prohlížeči nepodařilo otevřít.",
};

constexpr std::array<std::string_view, 4> kLocales = {"en", "hy", "ru", "cs"};

bool knownLocale(std::string_view s) {
  for (auto l : kLocales) {
    if (l == s) return true;
  }
  return false;
}

}  // namespace

const uiCopy& copyFor(std::string_view locale) {
  if (locale == "hy") return kArmenian;
  if (locale == "ru") return kRussian;
  if (locale == "cs") return kCzech;
  return kEnglish;
}

Launch parseLaunch(const std::vector<std::string>& args) {
  if (args.empty()) return Launch{true, std::nullopt, {}};
  if (args.size() != 2 || args[0] != "--open-uri") return {};
  std::string_view link = args[1];
  for (std::string_view prefix : {"qavira-suite://open/", "qavira-suite:open/"}) {
    if (!link.starts_with(prefix)) continue;
    std::string_view rest = link.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view target = rest.substr(0, slash), locale = rest.substr(slash + 1);
    if (!knownLocale(locale)) return {};
    if (target == "messenger") return Launch{true, Command::Messenger, std::string(locale)};
    if (target == "support") return Launch{true, Command::Support, std::string(locale)};
    return {};
  }
  return {};
}

std::string addressFor(Command command, std::string_view origin, std::string_view locale) {
  std::string out(origin);
  if (command == Command::Apps) {
    return out + (locale == "hy" || locale == "ru" || locale == "cs"
                      ? "/qavira-apps-" + std::string(locale) + "/"
                      : std::string("/qavira-apps/"));
  }
  if (locale == "hy") return out + "/academy-preview/";
  if (locale == "ru") return out + "/academy-preview-ru/";
  if (locale == "cs") return out + "/academy-preview-cs/";
  return out + "/";
}

std::string_view programFor(Command command) {
  switch (command) {
    case Command::Messenger:
      return "Qavira-Messenger.exe";
    case Command::Support:
      return "Qavira-Support.exe";
    default:
      return {};
  }
}

}  // namespace launcher
