#include <gtest/gtest.h>
#include <build_settings.hpp>

#include <string>

#include "messenger/notify.hpp"
#include "messenger/texts.hpp"
#include "qvsound/sound.hpp"

namespace messenger {
namespace {

const std::string kOrigin(settings::siteOrigin);
const std::string kWWW(settings::siteWWWHost);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Notice, IDs) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"call-1_2.3:x", true},
      {"ABCxyz0189", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"<script>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validNoticeID(c.id), c.ok) << c.id;
}

TEST(Notice, CleanLine) {
  const std::string l60 = repeat("x", 60);
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"Anna", 60, "Anna"},
      {"", 60, ""},
      {l60, 60, l60},
      {l60 + "y", 60, l60 + "\u2026"},
      {l60 + " ", 60, l60 + "\u2026"},
      {l60 + "   ", 60, l60 + "\u2026"},
      // Only one more kept character cuts the text: a space counts, a dropped one does not.
      {repeat("x", 58) + "  y", 60, repeat("x", 58) + " y"},
      {repeat("x", 58) + "  yz", 60, repeat("x", 58) + " y\u2026"},
      {repeat("x", 59) + " y", 60, repeat("x", 59) + "\u2026"},
      {"\t\n Anna\r\n\t\u202EBerg\u2066 \u2069", 60, "Anna Berg"},
      {"a\u200E\u200Fb", 60, "a b"},
      {"a\x7F\xC2\x85\xC2\x9F b", 60, "a b"},
      {"a\u00A0\u2003\u3000b", 60, "a b"},
      {"a\xFF\xFE b", 60, "a b"},
      {"\xF0\x9F\x98\x80 smile", 60, "\xF0\x9F\x98\x80 smile"},
      {"\u0424\u0424\u0424\u0424", 3, "\u0424\u0424\u0424\u2026"},
      {"   ", 60, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLine(c.in, c.limit), c.want) << c.in;
}

TEST(Notice, Parse) {
  auto n = parseNotice("voice", "c1", "  Anna\tBerg ", repeat("t", 121), kOrigin + "/call/1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (notice{notifyKind::voice, "c1", "Anna Berg", repeat("t", 120) + "\u2026",
                        kOrigin + "/call/1", false}));
  for (auto [name, kind] : {std::pair{"voice", notifyKind::voice},
                            {"video", notifyKind::video},
                            {"class", notifyKind::class_},
                            {"chat", notifyKind::chat},
                            {"mail", notifyKind::mail},
                            {"missed", notifyKind::missed}}) {
    auto k = parseNotice(name, "id", "", "", "");
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(k->kind, kind);
    EXPECT_EQ(rings(kind), k->kind <= notifyKind::class_);
  }
  EXPECT_TRUE(parseNotice("chat", "id", "", "", "https://" + kWWW + "/m/1"));
  const std::string foreign[] = {"https://evil.example/x", "http://" + kWWW + "/x",
                                 kOrigin + ":8443/x", "javascript:alert(1)", "/relative"};
  for (const std::string& url : foreign) {
    EXPECT_FALSE(parseNotice("chat", "id", "", "", url)) << url;
  }
  EXPECT_FALSE(parseNotice("Voice", "id", "", "", ""));
  EXPECT_FALSE(parseNotice("voice ", "id", "", "", ""));
  EXPECT_FALSE(parseNotice("", "id", "", "", ""));
  EXPECT_FALSE(parseNotice("voice", "", "", "", ""));
}

TEST(Notice, JsString) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a\nb\rc\td\x01\x1F", R"("a\u000ab\u000dc\u0009d\u0001\u001f")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\u00E9\u0424\xF0\x9F\x98\x80", "\"\u00E9\u0424\xF0\x9F\x98\x80\""},
      {"'single' `back`", R"("'single' `back`")"},
      {"bad\xFF"
       "byte",
       "\"bad\uFFFDbyte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.in), c.want) << c.in;
}

TEST(Notice, DispatchScript) {
  EXPECT_EQ(dispatchScript("qv-desktop-answer", "c1", kOrigin + "/call/1"),
            "window.dispatchEvent(new CustomEvent(\"qv-desktop-answer\",{detail:{id:\"c1\",url:\"" +
                kOrigin + "/call/1\"}}))");
  EXPECT_EQ(dispatchScript("qv-desktop-decline", "c1", ""),
            R"(window.dispatchEvent(new CustomEvent("qv-desktop-decline",{detail:{id:"c1"}})))");
}

TEST(Notice, Plans) {
  const notifyWords& en = wordsFor("en");
  const notice voice{notifyKind::voice, "c1", "Anna", "", "", false};
  const notice video2{notifyKind::video, "c2", "", "", "", false};
  const notice chat{notifyKind::chat, "m1", "Anna", "Hello", "", false};
  const notice mail{notifyKind::mail, "m2", "", "Invoice", "", false};
  const notice missed{notifyKind::missed, "m3", "Bob", "", "", false};
  const std::optional<std::string> none, ringing = "c1";
  const struct {
    const char* name;
    notice n;
    std::optional<std::string> ringingID;
    bool inFront;
    noticePlan want;
  } cases[] = {
      {"a call rings", voice, none, false, {{}, false, "", "", true}},
      {"a call rings in front too", voice, none, true, {{}, false, "", "", true}},
      {"the same call again", voice, ringing, false, {}},
      {"another call while one rings",
       video2,
       ringing,
       false,
       {{}, true, "Video call", "Someone is calling", false}},
      {"chat in front", chat, none, true, {qvsound::Message, false, "", "", false}},
      {"chat behind",
       chat,
       none,
       false,
       {qvsound::Message, true, "New message", "Anna: Hello", false}},
      {"mail without a sender",
       mail,
       none,
       false,
       {qvsound::Mail, true, "New mail", "Someone: Invoice", false}},
      {"missed without a title",
       missed,
       ringing,
       false,
       {qvsound::Message, true, "Missed call", "Bob", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planNotice(c.n, c.ringingID, c.inFront, en), c.want) << c.name;
  }
  const noticePlan ru = planNotice(video2, ringing, false, wordsFor("ru"));
  EXPECT_EQ(ru.title, "Видеозвонок");
  EXPECT_EQ(ru.text, "Кто-то звонит");
}

TEST(Notice, WordsOfEveryLanguage) {
  const struct {
    std::string locale;
    std::string_view voice, video, class_, chat, mail, missed, answer, decline, calling, someone;
  } cases[] = {
      {"en", "Voice call", "Video call", "Video class", "New message", "New mail", "Missed call",
       "Answer", "Decline", "is calling", "Someone"},
      {"hy", "Ձայնային զանգ", "Վիդեոզանգ", "Վիդեոդաս", "Նոր հաղորդագրություն", "Նոր նամակ",
       "Բաց թողնված զանգ", "Պատասխանել", "Մերժել", "զանգում է", "Ինչ-որ մեկը"},
      {"ru", "Голосовой звонок", "Видеозвонок", "Видеоурок", "Новое сообщение", "Новое письмо",
       "Пропущенный звонок", "Ответить", "Отклонить", "звонит", "Кто-то"},
      {"cs", "Hlasový hovor", "Videohovor", "Video lekce", "Nová zpráva", "Nový e-mail",
       "Zmeškaný hovor", "Přijmout", "Odmítnout", "volá", "Někdo"},
  };
  for (const auto& c : cases) {
    const notifyWords& w = wordsFor(c.locale);
    EXPECT_EQ(kindWord(w, notifyKind::voice), c.voice) << c.locale;
    EXPECT_EQ(kindWord(w, notifyKind::video), c.video) << c.locale;
    EXPECT_EQ(kindWord(w, notifyKind::class_), c.class_) << c.locale;
    EXPECT_EQ(kindWord(w, notifyKind::chat), c.chat) << c.locale;
    EXPECT_EQ(kindWord(w, notifyKind::mail), c.mail) << c.locale;
    EXPECT_EQ(kindWord(w, notifyKind::missed), c.missed) << c.locale;
    EXPECT_EQ(w.answer, c.answer) << c.locale;
    EXPECT_EQ(w.decline, c.decline) << c.locale;
    EXPECT_EQ(w.calling, c.calling) << c.locale;
    EXPECT_EQ(w.someone, c.someone) << c.locale;
  }
}

}  // namespace
}  // namespace messenger
