#include "messenger/texts.hpp"

#include <cstddef>

namespace messenger {
namespace {

const notifyWords en{
    "Voice call",
    "Video call",
    "Video class",
    "New message",
    "New mail",
    "Missed call",
    "Answer",
    "Decline",
    "is calling",
    "Someone",
    "Qavira \u2014 calls and messages reach you here",
    "Qavira keeps running in the tray so calls and messages reach you. To quit, right-click the "
    "Qavira icon and choose Quit.",
    "Sign in to Qavira Desktop to receive calls and messages. Click here.",
    "Open Qavira",
    "Remote support",
    "Start with Windows",
    "Quit",
    "Start Qavira Desktop when Windows starts?\n\nIt waits quietly in the tray (next to the "
    "clock), so incoming calls ring and messages reach you even when the window is closed. You "
    "can change this any time from the tray icon.",
    "Messages",
};

const notifyWords hy{
    "Ձայնային զանգ",
    "Վիդեոզանգ",
    "Վիդեոդաս",
    "Նոր հաղորդագրություն",
    "Նոր նամակ",
    "Բաց թողնված զանգ",
    "Պատասխանել",
    "Մերժել",
    "զանգում է",
    "Ինչ-որ մեկը",
    "Qavira — զանգերն ու հաղորդագրությունները կհասնեն այստեղ",
    "Qavira-ն շարունակում է աշխատել ժամացույցի մոտ, որպեսզի զանգերն ու հաղորդագրությունները "
    "հասնեն ձեզ։ Փակելու համար սեղմեք Qavira-ի պատկերակի վրա աջ կոճակով և ընտրեք «Դուրս գալ»։",
    "Մուտք գործեք Qavira Desktop, որպեսզի զանգեր և հաղորդագրություններ ստանաք։ Սեղմեք այստեղ։",
    "Բացել Qavira-ն",
    "Հեռակա օգնություն",
    "Բացել Windows-ի հետ",
    "Դուրս գալ",
    "Բացե՞լ Qavira Desktop-ը Windows-ի հետ միասին։\n\nԱյն կսպասի ժամացույցի մոտ, և զանգերն ու "
    "հաղորդագրությունները կհասնեն ձեզ նույնիսկ փակ պատուհանի դեպքում։ Կարող եք ցանկացած պահի "
    "փոխել դա պատկերակի ընտրացանկից։",
    "Հաղորդագրություններ",
};

const notifyWords ru{
    "Голосовой звонок",
    "Видеозвонок",
    "Видеоурок",
    "Новое сообщение",
    "Новое письмо",
    "Пропущенный звонок",
    "Ответить",
    "Отклонить",
    "звонит",
    "Кто-то",
    "Qavira — звонки и сообщения приходят сюда",
    "Qavira продолжает работать в области уведомлений, чтобы звонки и сообщения доходили до "
    "вас. Чтобы выйти, щёлкните значок Qavira правой кнопкой и выберите «Выход».",
    "Войдите в Qavira Desktop, чтобы получать звонки и сообщения. Нажмите здесь.",
    "Открыть Qavira",
    "Удалённая помощь",
    "Запускать вместе с Windows",
    "Выход",
    "Запускать Qavira Desktop вместе с Windows?\n\nПрограмма будет ждать в области уведомлений "
    "(рядом с часами), и входящие звонки и сообщения дойдут до вас, даже когда окно закрыто. Это "
    "можно изменить в любой момент в меню значка.",
    "Сообщения",
};

const notifyWords cs{
    "Hlasový hovor",
    "Videohovor",
    "Video lekce",
    "Nová zpráva",
    "Nový e-mail",
    "Zmeškaný hovor",
    "Přijmout",
    "Odmítnout",
    "volá",
    "Někdo",
    "Qavira — hovory a zprávy přijdou sem",
    "Qavira dál běží v oznamovací oblasti, aby k vám hovory a zprávy dorazily. Ukončíte ji "
    "pravým kliknutím na ikonu Qavira a volbou Ukončit.",
    "Přihlaste se do Qavira Desktop, abyste dostávali hovory a zprávy. Klikněte sem.",
    "Otevřít Qavira",
    "Vzdálená pomoc",
    "Spouštět s Windows",
    "Ukončit",
    "Spouštět Qavira Desktop se systémem Windows?\n\nBude čekat v oznamovací oblasti (u hodin), "
    "takže příchozí hovory zazvoní a zprávy dorazí, i když je okno zavřené. Změnit to můžete "
    "kdykoli v nabídce ikony.",
    "Zprávy",
};

const updateTexts updateEn{
    "Qavira Desktop %s is ready. Choose Yes to download and open the update. The previous "
    "Desktop window will close, ending any active call.",
    "Close the previous Qavira Desktop and open this release? This will end any active call.",
    "Close the previous Qavira Desktop window, then open the shortcut again.",
    "The update could not be verified or opened. Qavira Desktop will continue with the installed "
    "version.",
};

const updateTexts updateHy{
    "Qavira Desktop-ի %s տարբերակը պատրաստ է։ Ընտրեք «Այո»՝ այն ներբեռնելու և բացելու համար։ "
    "Նախորդ պատուհանը կփակվի, և ընթացիկ զանգը կավարտվի։",
    "Փակե՞լ Qavira Desktop-ի նախորդ պատուհանը և բացել այս թողարկումը։ Ընթացիկ զանգը կավարտվի։",
    "Փակեք Qavira Desktop-ի նախորդ պատուհանը և կրկին սեղմեք կայքի կոճակը։",
    "Չհաջողվեց ստուգել կամ բացել թարմացումը։ Qavira Desktop-ը կշարունակի աշխատել տեղադրված "
    "տարբերակով։",
};

const updateTexts updateRu{
    "Доступна версия Qavira Desktop %s. Выберите «Да», чтобы скачать и открыть обновление. "
    "Предыдущее окно закроется, и текущий звонок завершится.",
    "Закрыть предыдущее окно Qavira Desktop и открыть этот выпуск? Текущий звонок завершится.",
    "Закройте предыдущее окно Qavira Desktop и ещё раз нажмите кнопку на сайте.",
    "Не удалось проверить или открыть обновление. Qavira Desktop продолжит работу на "
    "установленной версии.",
};

const updateTexts updateCs{
    "Je dostupná verze Qavira Desktop %s. Volbou Ano aktualizaci stáhnete a otevřete. Předchozí "
    "okno se zavře a probíhající hovor se ukončí.",
    "Zavřít předchozí okno Qavira Desktop a otevřít tuto verzi? Probíhající hovor se ukončí.",
    "Zavřete předchozí okno Qavira Desktop a znovu klikněte na tlačítko na webu.",
    "Aktualizaci se nepodařilo ověřit nebo otevřít. Qavira Desktop bude pokračovat v "
    "nainstalované verzi.",
};

const signInTexts signInEn{
    "Return to Qavira Desktop to finish signing in.",
    "Confirm in the browser",
    "Compare this code with the code in the Qavira tab you came from. Continue there only if they "
    "match.",
    "Sign-in did not finish. Return to the same signed-in browser and open the section again.",
    "Continue with browser account",
    "Sign in to Qavira",
    "Continue in your browser, or sign in directly in this window.",
    "Sign in here",
};

const signInTexts signInHy{
    "Մուտքն ավարտելու համար վերադարձեք Qavira Desktop հավելված։",
    "Հաստատեք զննարկիչում",
    "Համեմատեք այս կոդը Qavira-ի այն ներդիրում նշված կոդի հետ, որտեղից բացեցիք հավելվածը։ "
    "Շարունակեք այնտեղ, եթե կոդերը համընկնում են։",
    "Մուտքը չավարտվեց։ Վերադարձեք այն զննարկիչը, որտեղ մուտք եք գործել, և կրկին բացեք բաժինը։",
    "Շարունակել զննարկիչի հաշվով",
    "Մուտք գործել Qavira",
    "Շարունակեք զննարկիչում կամ մուտք գործեք այս պատուհանում։",
    "Մուտք գործել այստեղ",
};

const signInTexts signInRu{
    "Вернитесь в Qavira Desktop, чтобы завершить вход.",
    "Подтвердите вход в браузере",
    "Сравните этот код с кодом на вкладке Qavira, из которой вы открыли приложение. Продолжайте "
    "там, если коды совпадают.",
    "Вход не завершён. Вернитесь в браузер, где вы вошли в аккаунт, и снова откройте раздел.",
    "Продолжить с аккаунтом браузера",
    "Вход в Qavira",
    "Продолжите в браузере или войдите прямо в этом окне.",
    "Войти здесь",
};

const signInTexts signInCs{
    "Vraťte se do Qavira Desktop a dokončete přihlášení.",
    "Potvrďte přihlášení v prohlížeči",
    "Porovnejte tento kód s kódem na kartě Qavira, ze které jste aplikaci otevřeli. Pokračujte na "
    "kartě, pokud se oba kódy shodují.",
    "Přihlášení se nedokončilo. Vraťte se do prohlížeče, ve kterém jste přihlášeni, a otevřete "
    "tuto část znovu.",
    "Pokračovat s účtem v prohlížeči",
    "Přihlášení do Qavira",
    "Pokračujte v prohlížeči nebo se přihlaste přímo v tomto okně.",
    "Přihlásit se zde",
};

template <typename T>
const T& byLocale(std::string_view locale, const T& e, const T& h, const T& r, const T& c) {
  if (locale == "hy") return h;
  if (locale == "ru") return r;
  if (locale == "cs") return c;
  return e;
}

}  // namespace

const notifyWords& wordsFor(std::string_view locale) {
  return byLocale(locale, en, hy, ru, cs);
}

const updateTexts& updateTextsFor(std::string_view locale) {
  return byLocale(locale, updateEn, updateHy, updateRu, updateCs);
}

const signInTexts& signInTextsFor(std::string_view locale) {
  return byLocale(locale, signInEn, signInHy, signInRu, signInCs);
}

std::string readyQuestion(std::string_view locale, std::string_view version) {
  std::string text(updateTextsFor(locale).ready);
  const std::size_t at = text.find("%s");
  return text.replace(at, 2, version);
}

std::string missingWebViewText(std::string_view downloadLink) {
  return "The website window needs Microsoft Edge WebView2 Runtime.\n\nInstall it from " +
         std::string(downloadLink) +
         " and open Qavira Desktop again.\n\nRemote support works without it (gold button).";
}

std::string_view lessonsPath(std::string_view locale) {
  if (locale == "hy") return "/my-lessons/";
  if (locale == "ru") return "/my-lessons-ru/";
  if (locale == "cs") return "/my-lessons-cs/";
  return "/my-lessons-en/";
}

}  // namespace messenger
