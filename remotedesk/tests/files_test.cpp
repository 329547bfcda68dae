/*
 * Checks how a received file gets a usable name and a place on disk, and how file messages are
 * encoded, parsed and streamed. An incoming name is first reduced to a plain file name, then
 * numbered if the folder already has it, and only then opened for writing; the disk tests do this
 * in a temporary folder. The message tests work in memory, and the last one reads back the bytes
 * it wrote, so its writes and reads must stay in the same order.
 */
#include "remotedesk/files.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "remotedesk/proto.hpp"
#include "testing/session.hpp"
#include "testing/streams.hpp"

namespace remotedesk {
namespace {

using qvtest::TempDir;

TEST(Files, SafeFileName) {
  // With .pdf this makes 200 bytes. The limit is 150 and the extension is kept, so the stem is cut
  // to 146.
  const std::string longStem(196, 'n');
  // An extension of 30 bytes is not preserved: the 226-byte name is simply cut at 150, inside the
  // stem.
  const std::string ext30 = "." + std::string(29, 'e');
  // 2-byte letters: a cut at 146 bytes falls inside the 74th of them.
  std::string cyrillic;
  // Each letter takes two bytes, so 73 letters and .pdf fill the 150 bytes exactly. In the last
  // row, 151 bytes are 75 letters and half of another, and only the 75 whole letters may remain.
  for (int i = 0; i < 100; ++i) cyrillic += "\xd0\x96";  // Ж
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"a/b/c.txt", "c.txt"},
      {" . . ", "file"},
      {"...", "file"},
      {"", "file"},
      {"CON.txt", "_CON.txt"},
      {"aux", "_aux"},
      {"lpt9.log", "_lpt9.log"},
      {"COM1.tar.gz", "_COM1.tar.gz"},
      {"nul .tar.gz", "_nul .tar.gz"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM0.txt", "COM0.txt"},
      // Windows also takes the superscript digits one to three as device numbers.
      {"COM\u00b9.txt", "_COM\u00b9.txt"},
      {"com\u00b2", "_com\u00b2"},
      {"LPT\u00b3.tar.gz", "_LPT\u00b3.tar.gz"},
      {"lpt\u00b9 .log", "_lpt\u00b9 .log"},
      {"COM\u2074.txt", "COM\u2074.txt"},
      {"COM\u00b9\u00b9.txt", "COM\u00b9\u00b9.txt"},
      {"CON\u00b9.txt", "CON\u00b9.txt"},
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"evil\u202Etxt.exe", "evil_txt.exe"},
      {"iso\u2066late\u2069.txt", "iso_late_.txt"},
      {"bad\xff.txt", "bad_.txt"},
      {"del\x7f.txt", "del\x7f.txt"},
      {"\u3000 name.txt . ", "name.txt"},
      {longStem + ".pdf", std::string(146, 'n') + ".pdf"},
      {longStem + ext30, (longStem + ext30).substr(0, 150)},
      {cyrillic + ".pdf", cyrillic.substr(0, 146) + ".pdf"},
      {cyrillic.substr(0, 151) + "x", cyrillic.substr(0, 150)},
  };
  for (const Case& c : cases) {
    std::string got = SafeFileName(c.in);
    EXPECT_EQ(got, c.want) << "for " << c.in;
    // These two hold for each row whatever the expected text: the limit counts bytes, and neither
    // a cut nor bad input may leave broken UTF-8.
    EXPECT_LE(got.size(), 150u);
    EXPECT_TRUE(base::validUTF8(got));
  }
}

TEST(Files, UniquePathAndDirSink) {
  TempDir dir;
  qvtest::writeFile(dir.path / "report.pdf", "1");
  qvtest::writeFile(dir.path / "report (2).pdf", "2");
  // Numbering starts at 2 and goes before the extension. The plain name and (2) are both on disk,
  // so 3 is the first free number.
  EXPECT_EQ(UniquePath(dir.str(), "report.pdf"), utf8Path(dir.path / "report (3).pdf"));
  EXPECT_EQ(UniquePath(dir.str(), "notes"), utf8Path(dir.path / "notes"));
  // UniquePath goes by the files that exist and reserves nothing: the same call gives another
  // answer only once this file is there.
  qvtest::writeFile(dir.path / "notes", "");
  EXPECT_EQ(UniquePath(dir.str(), "notes"), utf8Path(dir.path / "notes (2)"));

  DirSink sink;
  // Neither folder exists yet, so Create has to make both.
  sink.Dir = utf8Path(dir.path / "Downloads" / "Qavira");
  std::vector<std::string> done;
  sink.OnDone = [&](std::string_view peer, std::string_view path,
                    const std::optional<base::Error>& err) {
    done.push_back(std::string(peer) + "|" + std::string(path) + "|" + (err ? err->text() : ""));
  };
  // The same incoming name is sent twice. Its folder part is dropped both times, and the second
  // file gets a number instead of overwriting the first.
  for (std::string want : {"Ж.txt", "Ж (2).txt"}) {
    auto f = sink.Create("..\\Ж.txt", 3);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Path, utf8Path(pathOf(sink.Dir) / pathOf(want)));
    ASSERT_TRUE(f->W->write(base::asBytes("abc")));
    ASSERT_TRUE(f->W->close());
    EXPECT_EQ(qvtest::readFile(pathOf(f->Path)), "abc");
#ifndef _WIN32
    namespace fs = std::filesystem;
    const auto perms = fs::status(pathOf(f->Path)).permissions() & fs::perms::all;
    const auto rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
    // An upper bound and not an equality, because the process umask may take away the read bits of
    // group and others. The owner's bits are compared exactly, which also rules out execute.
    EXPECT_EQ(perms & ~rw_r_r, fs::perms::none) << "rw-r--r-- at most";
    EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  sink.Done("Vic", "p", std::nullopt);
  sink.Done("Vic", "q", base::Error("why"));
  // Just these two entries: creating, writing and closing the files above reported nothing by
  // itself. A missing error gives the empty last field.
  EXPECT_EQ(done, (std::vector<std::string>{"Vic|p|", "Vic|q|why"}));
}

TEST(Files, MessagePayloads) {
  EXPECT_EQ(encodeFileBegin({7, "a.txt", 12}), R"({"id":7,"name":"a.txt","size":12})");
  EXPECT_EQ(encodeFileAck({7, "a.txt", true, ""}), R"({"id":7,"name":"a.txt","ok":true})");
  // The msg key appears only when there is a message; the successful reply above leaves it out.
  EXPECT_EQ(encodeFileAck({7, "a", false, "no"}), R"({"id":7,"name":"a","ok":false,"msg":"no"})");
  // The ID goes first as four bytes, highest byte first, whatever the machine's own byte order.
  EXPECT_EQ(fileDataPayload(0x01020304, base::asBytes("xy")), (base::Bytes{1, 2, 3, 4, 'x', 'y'}));
  EXPECT_EQ(fileEndPayload(4294967295u), (base::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  // Keys may come in any order, unknown ones are ignored and a missing name reads as empty. A
  // negative size passes the parser, so code that uses Size cannot assume it is at least 0.
  auto b = parseFileBegin(R"({"size":-1,"extra":[1],"id":4294967295})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, 4294967295u);
  EXPECT_EQ(b->Name, "");
  EXPECT_EQ(b->Size, -1);
  // The ID must fit 32 unsigned bits: 4294967295 is accepted above, one more is refused. A value
  // of the wrong type fails the whole message.
  for (const char* bad :
       {R"({"id":4294967296})", R"({"id":-1})", R"({"name":1})", R"({"size":"1"})", "[]", "{"}) {
    EXPECT_FALSE(parseFileBegin(bad)) << bad;
  }
  auto a = parseFileAck(R"({"ok":true,"id":3})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->OK);
  EXPECT_EQ(a->ID, 3u);
  EXPECT_FALSE(parseFileAck(R"({"ok":"yes"})"));
}

// A data message fills one 64 KiB write, and the reader of many of them keeps one buffer.
TEST(Files, DataMessagesInPlaceAndReadIntoOneBuffer) {
  qvtest::StringWriter dst;
  base::BufWriter w(dst, 16 * 1024);
  // The caller leaves msgHeaderLen bytes free at the front for the header, so the payload need not
  // be copied. After them come the 4-byte ID and the chunk.
  base::Bytes buf(msgHeaderLen + 4 + fileChunk, 0xAB);
  ASSERT_TRUE(writeMsgInPlace(w, kindFileData, buf));
  // Nothing has been flushed here, so the full count shows that the message did not stay behind in
  // the 16 KiB buffer.
  EXPECT_EQ(dst.out.size(), 64u * 1024);
  ASSERT_TRUE(writeMsg(w, kindFileEnd, fileEndPayload(1)));
  // The same buffer serves again: only its header part was overwritten, so five payload bytes of
  // 0xAB follow.
  ASSERT_TRUE(writeMsgInPlace(w, kindFileData, base::MutableBytes(buf.data(), msgHeaderLen + 5)));
  base::Bytes tooShort(3);
  EXPECT_FALSE(writeMsgInPlace(w, kindFileData, tooShort));

  qvtest::ChunkReader src(dst.out, 1000);
  base::BufReader r(src, 64 * 1024);
  msg m;
  ASSERT_TRUE(readMsgInto(r, m));
  EXPECT_EQ(m.kind, kindFileData);
  EXPECT_EQ(m.payload.size(), 4 + fileChunk);
  EXPECT_EQ(m.payload.back(), 0xAB);
  // The first payload is the largest, so its storage can hold the later ones. The address is
  // compared after two more reads to show that m keeps it.
  const std::uint8_t* storage = m.payload.data();
  ASSERT_TRUE(readMsgInto(r, m));
  EXPECT_EQ(m.kind, kindFileEnd);
  EXPECT_EQ(m.payload, fileEndPayload(1));
  ASSERT_TRUE(readMsgInto(r, m));
  EXPECT_EQ(m.payload, (base::Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  EXPECT_EQ(m.payload.data(), storage) << "no new allocation";
  // The stream ends right after the third message, which also shows that the refused short buffer
  // wrote nothing.
  auto end = readMsgInto(r, m);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(base::errEOF));
}

}  // namespace
}  // namespace remotedesk
