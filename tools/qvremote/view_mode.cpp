// qvremote view: a headless viewer.
#include <chrono>
#include <fstream>
#include <thread>

#include "base/net.hpp"
#include "modes.hpp"
#include "remotedesk/files.hpp"
#include "remotedesk/viewer.hpp"

namespace qvremote {

namespace {

using namespace std::chrono_literals;
using namespace remotedesk;

base::Status writeSnapshot(Viewer& v, const std::string& path) {
  base::Result<base::Bytes> jpeg = base::fail("no picture");
  v.Screen([&](const Frame& f) { jpeg = EncodeRect(f, {0, 0, f.W, f.H}, 90); });
  if (!jpeg) return base::fail(jpeg.error());
  std::ofstream out(pathOf(path), std::ios::binary);
  // The rectangle's 8-byte header comes off; the rest is a JPEG file.
  out.write(reinterpret_cast<const char*>(jpeg->data() + 8),
            static_cast<std::streamsize>(jpeg->size() - 8));
  out.close();
  if (!out) return base::fail("cannot write " + path);
  return {};
}

int run(const Mode& mode, const Args& a) {
  std::optional<double> seconds;
  if (a.has("--seconds")) {
    auto s = secondsValue("--seconds", a.get("--seconds"));
    if (!s) return usageError(mode, s.error().text());
    seconds = *s;
  }
  std::optional<int> monitor;
  if (a.has("--monitor")) {
    auto m = intValue("--monitor", a.get("--monitor"), 0, 65535);
    if (!m) return usageError(mode, m.error().text());
    monitor = *m;
  }
  std::vector<Input> moves;
  for (const std::string& text : a.all("--move")) {
    auto p = pointValue("--move", text);
    if (!p) return usageError(mode, p.error().text());
    moves.push_back({inputMove, p->first, p->second});
  }

  const auto start = std::chrono::steady_clock::now();
  auto counts = std::make_shared<countingConn::Counts>();
  auto dialled = base::dialTCP(a.positional[0], ViewerLimits{}.dial);
  base::Result<std::unique_ptr<Viewer>> connected = base::fail("not connected");
  if (dialled) {
    connected = Viewer::ConnectConn(std::make_unique<countingConn>(std::move(*dialled), counts),
                                    a.get("--name", "qvremote viewer"));
  } else {
    connected = base::fail(dialled.error());
  }
  if (!connected) {
    emit("error", {{"error", connected.error().text()}});
    return 1;
  }
  Viewer& v = **connected;
  base::Json mons = base::Json::array();
  for (const Rect& r : v.Monitors)
    mons.push_back({{"x", r.X0}, {"y", r.Y0}, {"w", r.Dx()}, {"h", r.Dy()}});
  int w = 0, h = 0;
  v.Screen([&](const Frame& f) { w = f.W, h = f.H; });
  emit("hello", {{"name", v.HostName},
                 {"w", w},
                 {"h", h},
                 {"caps", std::vector<std::string>(v.Caps.begin(), v.Caps.end())},
                 {"mons", mons}});

  std::atomic<std::uint64_t> updates{0};
  base::Stop ended;
  std::optional<base::Error> endErr;
  v.OnUpdate = [&] { ++updates; };
  v.OnClipboard = [](const std::string& t) { emit("clipboard", {{"text", t}}); };
  v.OnClosed = [&](const std::optional<base::Error>& e) {
    endErr = e;
    ended.raise();
  };
  std::thread reader([&] { v.Run(); });

  if (a.has("--clip")) v.SendClipboard(a.get("--clip"));
  if (monitor) v.SetMonitor(*monitor);
  for (const Input& m : moves) v.Send(m);
  base::Stop filesDone;
  std::thread sender([&] {
    for (const std::string& path : a.all("--send-file")) {
      auto s = v.SendFile(path);
      emit("file", {{"path", path}, {"error", s ? "" : s.error().text()}});
    }
    filesDone.raise();
  });

  // Stay for the time asked, but never leave files half sent; without a time, until the host
  // ends the session or we are interrupted.
  for (;;) {
    if (ended.raised() || interrupted) break;
    const bool timeUp = seconds && std::chrono::steady_clock::now() - start >=
                                       std::chrono::duration<double>(*seconds);
    if (timeUp && filesDone.raised()) break;
    ended.wait(20ms);
  }
  const bool byUs = !ended.raised();
  v.Close();
  reader.join();
  sender.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (a.has("--snapshot")) {
    auto s = writeSnapshot(v, a.get("--snapshot"));
    emit("snapshot", {{"path", a.get("--snapshot")}, {"error", s ? "" : s.error().text()}});
  }
  const std::string err = byUs || !endErr ? "" : endErr->text();
  emit("closed", {{"error", err},
                  {"updates", updates.load()},
                  {"bytes", counts->in.load()},
                  {"seconds", took}});
  return err.empty() ? 0 : 1;
}

}  // namespace

Mode viewMode() {
  Mode m{"view",
         "ADDR",
         1,
         {
             {"--name", "NAME", false, "the viewer user's display name"},
             {"--seconds", "S", false, "stay this long (default: until the host ends)"},
             {"--snapshot", "FILE.jpg", false, "write the last picture as JPEG"},
             {"--send-file", "PATH", true, "send a file to the host"},
             {"--clip", "TEXT", false, "send this clipboard text"},
             {"--monitor", "N", false, "show monitor N (0 all)"},
             {"--move", "X,Y", true, "move the pointer there"},
         },
         "Connects to a host at ADDR (host:port) and keeps its picture.",
         nullptr};
  m.run = [m](const Args& a) { return run(m, a); };
  return m;
}

}  // namespace qvremote
